#pragma once
// The one redaction routine of the application. Everything that leaves the
// process as text (log lines, error reports, hang samples) goes through it.
#include <string>
#include <string_view>

namespace qova_desktop_app_lib::error_tracking {

// Replaces, in this order, every product API key ("api_" and at least 16
// ASCII letters or digits), every "bearer <token>" (the word in any case,
// the word included), every e-mail address and every bare JWT (three
// base64url segments, the first beginning "eyJ") by "[redacted]". Each
// pattern runs over the output of the one before; a text without matches
// comes back unchanged. Thread-safe; the patterns are compiled once.
std::string redact(std::string_view text);

}  // namespace qova_desktop_app_lib::error_tracking
