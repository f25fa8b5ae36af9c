#pragma once
// The merged call tree of a thread's stack samples and its text form: the
// "Call graph:" report that the hang analysis reads.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qova_hang_sampler {

struct FrameInfo {
  std::string function;      // readable; "???" when unknown
  std::string library;       // image file name; "???" when unknown
  std::uint64_t offset = 0;  // from the symbol's start
  std::uint64_t address = 0;
};

class CallTree {
 public:
  // One sample, outermost caller first.
  void add(const std::vector<FrameInfo>& stack);
  std::uint64_t samples() const { return samples_; }

  // The thread header and the indented frame lines, children by count,
  // heaviest first ("    + 12 main  (in app) + 20  [0x401136]").
  std::string render(std::uint64_t thread_id, const std::string& thread_name) const;

 private:
  struct Node {
    FrameInfo frame;
    std::uint64_t count = 0;
    std::vector<std::unique_ptr<Node>> children;  // in order of first sight
    std::map<std::pair<std::string, std::string>, Node*> index;
  };
  static void render_node(const Node& node, std::size_t level, std::string& out);
  Node root_;
  std::uint64_t samples_ = 0;
};

// Short C++ demangling (no parameters, no return type); other text as is.
std::string readable(const char* symbol);

}  // namespace qova_hang_sampler
