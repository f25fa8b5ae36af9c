#include "platform/shell/plugins/plist.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>
#include <vector>

namespace qova::shell::plugins::plist {
namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, BAD_CAST name) == 0;
}

bool blank_text(const xmlNode* node) {
  return (node->type == XML_TEXT_NODE && xmlIsBlankNode(const_cast<xmlNode*>(node))) ||
         node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE;
}

// The element children of `parent`, which may hold nothing else but
// white space, comments and processing instructions.
std::optional<std::vector<const xmlNode*>> elements_of(const xmlNode* parent) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = parent->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) {
      out.push_back(c);
    } else if (!blank_text(c)) {
      return std::nullopt;
    }
  }
  return out;
}

// The text of a <string>: its text and CDATA children; anything else
// (an element, an unexpanded entity) makes it unreadable.
std::optional<std::string> text_of(const xmlNode* element) {
  std::string out;
  for (const xmlNode* c = element->children; c; c = c->next) {
    if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
      if (c->content) out += reinterpret_cast<const char*>(c->content);
    } else if (c->type != XML_COMMENT_NODE && c->type != XML_PI_NODE) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> top_level_string(std::string_view document, std::string_view key) {
  if (document.size() > INT_MAX) return std::nullopt;
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
  // No network, no DTD loading, entities left as references, no error
  // printing on standard error.
  constexpr int kOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(document.data(), static_cast<int>(document.size()), "Info.plist", nullptr, kOptions));
  if (!doc) return std::nullopt;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root || !named(root, "plist")) return std::nullopt;
  auto top = elements_of(root);
  if (!top || top->size() != 1 || !named(top->front(), "dict")) return std::nullopt;
  auto entries = elements_of(top->front());
  if (!entries || entries->size() % 2 != 0) return std::nullopt;

  std::optional<std::string> found;
  for (std::size_t i = 0; i < entries->size(); i += 2) {
    const xmlNode* k = (*entries)[i];
    if (!named(k, "key")) return std::nullopt;
    auto name = text_of(k);
    if (!name) return std::nullopt;
    if (*name != key) continue;
    if (found) return std::nullopt;  // a second entry: neither decides
    const xmlNode* value = (*entries)[i + 1];
    if (!named(value, "string")) return std::nullopt;
    found = text_of(value);
    if (!found || found->empty()) return std::nullopt;
  }
  return found;
}

}  // namespace qova::shell::plugins::plist
