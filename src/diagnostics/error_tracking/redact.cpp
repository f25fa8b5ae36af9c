#include "src/diagnostics/error_tracking/redact.h"

#include <array>
#include <memory>

#include <re2/re2.h>

namespace qova_desktop_app_lib::error_tracking {
namespace {

struct Patterns {
  std::array<std::unique_ptr<RE2>, 4> list;
  Patterns() {
    RE2::Options o;
    o.set_log_errors(false);
    list[0] = std::make_unique<RE2>(R"(api_[A-Za-z0-9]{16,})", o);
    list[1] = std::make_unique<RE2>(R"((?i)bearer\s+[A-Za-z0-9._\-]+)", o);
    list[2] = std::make_unique<RE2>(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})", o);
    // The product's bearer keys are JWT ID tokens; one that appears without
    // the word "bearer" in front is caught here.
    list[3] = std::make_unique<RE2>(R"(eyJ[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)", o);
  }
};

const Patterns& patterns() {
  static const Patterns p;  // thread-safe one-time initialisation
  return p;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string out(text);
  for (const auto& re : patterns().list) RE2::GlobalReplace(&out, *re, "[redacted]");
  return out;
}

}  // namespace qova_desktop_app_lib::error_tracking
