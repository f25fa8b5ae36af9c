// The sign-in folder's files: any content of "email" and "profile.json"
// reads as a value or as absent. The input's first line is the email file,
// the rest the profile.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/target.h"
#include "src/accounts/auth/identity_files.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace auth = qova_desktop_app_lib::auth;
  static const fs::path folder = [] {
    fs::path p = fs::temp_directory_path() / ("qova-fuzz-identity-" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p / auth::kSignInFolder);
    setenv("XDG_CONFIG_HOME", p.c_str(), 1);
    return p / auth::kSignInFolder;
  }();
  auto text = qova::fuzz::as_text(data, size);
  auto cut = text.find('\n');
  write(folder / auth::kEmailFile, text.substr(0, cut));
  write(folder / auth::kProfileFile, cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1));
  auto email = auth::read_email();
  if (email) QOVA_FUZZ_CHECK(!email->empty());
  auto profile = auth::read_owned_profile("u1");
  if (profile) QOVA_FUZZ_CHECK(profile->is_object() && profile->value("ownerUid", std::string{}) == "u1");
  return 0;
}
