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
std::optional<std::string> demangle_short(std::string_view symbol);

}  // namespace qova_desktop_app_lib::error_tracking
