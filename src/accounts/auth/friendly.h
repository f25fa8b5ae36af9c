#pragma once
// The user's sentence for a failed auth-host or Firebase status: 429 and the
// 5xx statuses have sentences of their own, every other status keeps the
// caller's sentence.
#include <cstdint>
#include <string>
#include <string_view>

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kRateLimitedSentence = "Too many attempts. Wait a minute and try again.";
inline constexpr std::string_view kServerTroubleSentence = "Qova is having trouble right now. Try again in a moment.";

std::string friendly(std::uint16_t status, std::string_view message);

}  // namespace qova_desktop_app_lib::auth
