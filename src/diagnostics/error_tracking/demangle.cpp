/*
 * Turns a mangled symbol into a short name and cuts the ABI tags out of it; the tag cutter also
 * works alone, in place.
 */
#include "src/diagnostics/error_tracking/demangle.h"

#include <cstdlib>

// From libiberty (libiberty-dev); its own header clashes with glibc's
// basename(), so the one function is declared here.
extern "C" char* cplus_demangle(const char* mangled, int options);

namespace qova_desktop_app_lib::error_tracking {

std::optional<std::string> demangle_short(std::string_view symbol) {
  if (symbol.size() < 3 || symbol.substr(0, 2) != "_Z") return std::nullopt;
  // The view need not end in a NUL, which the C function relies on.
  std::string copy(symbol);
  char* d = cplus_demangle(copy.c_str(), 0);  // DMGL_NO_OPTS: no parameters
  if (!d) return std::nullopt;
  std::string out(d);
  std::free(d);
  strip_abi_tags(out);
  return out;
}

void strip_abi_tags(std::string& name) {
  constexpr std::string_view kOpen = "[abi:";
  auto tag_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  // `at` stays put after an erase, so a tag directly behind the erased one is found too.
  for (auto at = name.find(kOpen); at != std::string::npos; at = name.find(kOpen, at)) {
    auto end = at + kOpen.size();
    while (end < name.size() && tag_char(name[end])) ++end;
    if (end > at + kOpen.size() && end < name.size() && name[end] == ']') {
      name.erase(at, end - at + 1);
    } else {
      // An empty or unclosed tag stays in the name; stepping past its opening keeps the loop
      // moving.
      at += kOpen.size();
    }
  }
}

}  // namespace qova_desktop_app_lib::error_tracking
