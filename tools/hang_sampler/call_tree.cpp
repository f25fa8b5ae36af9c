/*
 * Merges stack samples into a tree of call paths and prints it as indented text. Each sample walks
 * down from the root, adding one to every node on its path, so main>a, main>b, main>a gives main
 * 3, a 2, b 1. Rendering leaves the tree unchanged and sorts only a temporary list of children.
 */
#include "tools/hang_sampler/call_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

// libiberty's demangler (its own header clashes with glibc's basename()).
extern "C" char* cplus_demangle(const char* mangled, int options);

namespace qova_hang_sampler {

std::string readable(const char* symbol) {
  if (!symbol || !*symbol) return "???";
  if (std::strncmp(symbol, "_Z", 2) == 0) {
    // The demangler returns a malloc'd string, or null for a name it cannot read, which then falls
    // through unchanged.
    if (char* d = cplus_demangle(symbol, 0)) {
      std::string s(d);
      std::free(d);
      return s;
    }
  }
  // Versioned dynamic symbols ("clock_nanosleep@GLIBC_2.2.5"): the name only.
  std::string s(symbol);
  if (auto at = s.find('@'); at != std::string::npos && at > 0) s.resize(at);
  return s;
}

void CallTree::add(const std::vector<FrameInfo>& stack) {
  ++samples_;
  Node* node = &root_;
  node->count++;
  for (const auto& f : stack) {
    // Addresses are not in the key: samples at different offsets of one function share a node,
    // which keeps the first one's offset and address.
    auto key = std::make_pair(f.function, f.library);
    auto it = node->index.find(key);
    Node* child;
    if (it == node->index.end()) {
      node->children.push_back(std::make_unique<Node>());
      child = node->children.back().get();
      child->frame = f;
      node->index.emplace(std::move(key), child);
    } else {
      child = it->second;
    }
    child->count++;
    node = child;
  }
}

void CallTree::render_node(const Node& node, std::size_t level, std::string& out) {
  std::vector<const Node*> kids;
  for (const auto& c : node.children) kids.push_back(c.get());
  // Stable, so children with equal counts stay in order of first sight.
  std::stable_sort(kids.begin(), kids.end(), [](const Node* a, const Node* b) { return a->count > b->count; });
  for (const Node* k : kids) {
    out += "    + ";
    out.append(level * 2, ' ');
    out += fmt::format("{} {}  (in {}) + {}  [0x{:x}]\n", k->count, k->frame.function, k->frame.library,
                       k->frame.offset, k->frame.address);
    render_node(*k, level + 1, out);
  }
}

std::string CallTree::render(std::uint64_t thread_id, const std::string& thread_name) const {
  std::string out = fmt::format("    {} Thread_{}   {}\n", samples_, thread_id, thread_name);
  render_node(root_, 0, out);
  return out;
}

}  // namespace qova_hang_sampler
