#pragma once
// Reading an XML property list (an application's Info.plist).
#include <optional>
#include <string>
#include <string_view>

namespace qova::shell::plugins::plist {

// The <string> value of `key` in the top-level <dict> of the property list
// `document`. None when the document is not well-formed XML (text after
// </plist> included), its root is not <plist> holding one <dict>, the
// top-level dict has no such key, holds it twice, or gives it a value that
// is not a non-empty <string>. Keys of nested dicts, comments and CDATA
// sections never count as keys; an entity reference inside the value makes
// it unreadable. No DTD or external entity is loaded.
std::optional<std::string> top_level_string(std::string_view document, std::string_view key);

}  // namespace qova::shell::plugins::plist
