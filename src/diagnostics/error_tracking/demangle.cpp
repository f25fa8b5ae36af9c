#include "src/diagnostics/error_tracking/demangle.h"

#include <cstdlib>

// From libiberty (libiberty-dev); its own header clashes with glibc's
// basename(), so the one function is declared here.
extern "C" char* cplus_demangle(const char* mangled, int options);

namespace qova_desktop_app_lib::error_tracking {

std::optional<std::string> demangle_short(std::string_view symbol) {
  if (symbol.size() < 3 || symbol.substr(0, 2) != "_Z") return std::nullopt;
  std::string copy(symbol);
  char* d = cplus_demangle(copy.c_str(), 0);  // DMGL_NO_OPTS: no parameters
  if (!d) return std::nullopt;
  std::string out(d);
  std::free(d);
  // ABI tags ("[abi:cxx11]") are dropped: a name reads, and groups, the same
  // whatever the library's ABI.
  for (auto at = out.find("[abi:"); at != std::string::npos; at = out.find("[abi:", at)) {
    auto end = out.find(']', at);
    if (end == std::string::npos) break;
    out.erase(at, end - at + 1);
  }
  return out;
}

}  // namespace qova_desktop_app_lib::error_tracking
