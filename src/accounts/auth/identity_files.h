#pragma once
// The sign-in folder: the user's config folder ($XDG_CONFIG_HOME, else
// ~/.config) + "ai.tessiro.desktop". It holds two small files that let the
// web client show who is signed in without a network request:
//   "email"         the signed-in user's address, plain UTF-8, no newline
//   "profile.json"  the product profile (compact JSON object) with
//                   "ownerUid" and, when known, "avatarUrl"
// The profile may carry personal data and secrets, so the folder is kept at
// mode 0700 and the files at 0600.
//
// Failures are never reported: a missing or damaged file reads as absent, a
// failed write or delete leaves whatever is on disk. Without a determinable
// config folder every operation does nothing and reads give nothing. No
// operation takes a lock; the writers run under the session lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kSignInFolder = "ai.tessiro.desktop";
inline constexpr std::string_view kEmailFile = "email";
inline constexpr std::string_view kProfileFile = "profile.json";

// The path of a file in the sign-in folder, or none.
std::optional<std::filesystem::path> data_path(std::string_view file_name);

// The trimmed address; none when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_email();
void save_email(std::string_view address);
void clear_email();

void save_profile(const nlohmann::ordered_json& profile);
// The stored profile when its "ownerUid" is a string equal to `uid`
// (byte for byte, `uid` not empty); otherwise none.
std::optional<nlohmann::ordered_json> read_owned_profile(std::string_view uid);
void clear_profile();

}  // namespace qova_desktop_app_lib::auth
