#pragma once
// The user's sentence for a failed status of the auth host, Firebase or the
// connect broker, shared by the sign-ins and the tool connects: 429 and the
// 5xx statuses have sentences of their own, every other status keeps the
// caller's sentence.
#include <cstdint>
#include <string>
#include <string_view>

namespace qova_desktop_app_lib::oauth {

inline constexpr std::string_view kRateLimitedSentence = "Too many attempts. Wait a minute and try again.";
inline constexpr std::string_view kServerTroubleSentence = "Qova is having trouble right now. Try again in a moment.";

std::string friendly(std::uint16_t status, std::string_view message);

}  // namespace qova_desktop_app_lib::oauth
