#pragma once
// Readable names for compiled C++ symbols.
#include <optional>
#include <string>
#include <string_view>

namespace qova_desktop_app_lib::error_tracking {

// The symbol demangled in its short form: no parameter lists and no return
// types ("_ZN20qova_desktop_app_lib3runEv" gives "qova_desktop_app_lib::run");
// a clone suffix such as ".cold" is dropped with them. Nothing for text that
// is not a mangled C++ name.
// ABI tags ("[abi:cxx11]") are dropped from what it gives, so that a name
// reads, and groups, the same whatever the library's ABI.
std::optional<std::string> demangle_short(std::string_view symbol);

// Removes every ABI tag ("[abi:" + letters, digits or "_" + "]") from a
// demangled name, such as one a sampler printed already demangled.
void strip_abi_tags(std::string& name);

}  // namespace qova_desktop_app_lib::error_tracking
