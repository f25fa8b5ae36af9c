/*
 * Keeps the signed-in user's address and profile as private files in one folder and reads them
 * back. Each operation asks data_path for its location, which derives it from the context anew, so
 * no path is cached and a missing context turns the operation into a no-op or an empty read.
 * Writes go through write_private_file, which prepares the folder before replacing the file. Reads
 * check the content before handing it out, and a profile is given only to the user it belongs to.
 */
#include "src/accounts/auth/identity_files.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/base/atomic_file.h"
#include "platform/base/json.h"
#include "platform/base/utf8.h"
#include "platform/base/xdg.h"
#include "src/accounts/auth/context.h"

namespace qova_desktop_app_lib::auth {

namespace base = qova::base;
namespace fs = std::filesystem;

namespace {

// Size limit passed to read_file for both files: 4 << 20 is 4,194,304 bytes.
constexpr std::uint64_t kMaxFileBytes = 4u << 20;

std::optional<fs::path> sign_in_folder() {
  // config_dir() is <config home>/com.tessiro.desktop; the sign-in folder
  // sits beside it under its own name.
  auto ctx = context();
  if (!ctx) return std::nullopt;
  auto app_config = base::config_dir(ctx->env);
  if (!app_config) return std::nullopt;
  return app_config->parent_path() / kSignInFolder;
}

// Creates the folder (and missing parents) and keeps it private to the user.
bool ensure_folder(const fs::path& folder) {
  std::error_code ec;
  // An existing folder is no error, so the chmod below runs on each write and not just on the
  // first.
  fs::create_directories(folder, ec);
  if (ec) return false;
  return ::chmod(folder.c_str(), 0700) == 0 || fs::is_directory(folder, ec);
}

void write_private_file(const fs::path& path, std::string_view bytes) {
  if (!ensure_folder(path.parent_path())) return;
  // Replaced whole (a crash leaves the old file or the new one), private
  // to the user.
  (void)base::write_file_atomic(path, bytes);  // mode 0600
}

void remove_file(std::string_view name) {
  auto path = data_path(name);
  if (!path) return;
  // The error code overload keeps remove from throwing; a file that is already gone isn't an error
  // either.
  std::error_code ec;
  fs::remove(*path, ec);
}

// Unicode White_Space code points as UTF-8, longest first where one is a
// prefix of another.
constexpr std::string_view kWhiteSpace[] = {
    "\u3000", "\u2028", "\u2029", "\u202F", "\u205F", "\u1680", "\u2000", "\u2001", "\u2002",
    "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u0085",
    "\u00A0", " ",      "\t",     "\n",     "\v",     "\f",     "\r",
};

std::string_view trim_white_space(std::string_view v) {
  for (bool again = true; again;) {
    again = false;
    for (auto ws : kWhiteSpace)
      if (v.starts_with(ws)) {
        v.remove_prefix(ws.size());
        again = true;
      }
  }
  for (bool again = true; again;) {
    again = false;
    for (auto ws : kWhiteSpace)
      if (v.ends_with(ws)) {
        v.remove_suffix(ws.size());
        again = true;
      }
  }
  return v;
}

}  // namespace

std::optional<fs::path> data_path(std::string_view file_name) {
  auto folder = sign_in_folder();
  if (!folder) return std::nullopt;
  // The name has to be relative: joining an absolute path would replace the folder.
  return *folder / file_name;
}

std::optional<std::string> read_email() {
  auto path = data_path(kEmailFile);
  if (!path) return std::nullopt;
  auto text = base::read_file(*path, kMaxFileBytes);
  // Validity is tested before trimming, which compares whole UTF-8 sequences.
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  auto v = trim_white_space(*text);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

void save_email(std::string_view address) {
  // The address is written as given; trimming happens only in read_email.
  if (auto path = data_path(kEmailFile)) write_private_file(*path, address);
}

void clear_email() { remove_file(kEmailFile); }

void save_profile(const nlohmann::ordered_json& profile) {
  if (auto path = data_path(kProfileFile)) write_private_file(*path, base::dump(profile));
}

std::optional<nlohmann::ordered_json> read_owned_profile(std::string_view uid) {
  // Without this, a profile whose "ownerUid" is an empty string would match a caller that has no
  // user id.
  if (uid.empty()) return std::nullopt;
  auto path = data_path(kProfileFile);
  if (!path) return std::nullopt;
  auto text = base::read_file(*path, kMaxFileBytes);
  if (!text) return std::nullopt;
  auto value = base::read_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto owner = value->find("ownerUid");
  // The order matters: get_ref throws when the value isn't a string, so the type is tested before
  // the comparison.
  if (owner == value->end() || !owner->is_string() || owner->get_ref<const std::string&>() != uid) return std::nullopt;
  return std::move(*value);
}

void clear_profile() { remove_file(kProfileFile); }

}  // namespace qova_desktop_app_lib::auth
