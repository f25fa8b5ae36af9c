// The update manifest: any body gives a release or a refusal; a release
// read names a version, a package address on HTTPS and a signature.
#include "fuzz/target.h"
#include "platform/net/url.h"
#include "platform/shell/plugins/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace updater = qova::shell::plugins::updater;
  auto release = updater::parse_manifest(qova::fuzz::as_text(data, size), "linux-x86_64");
  if (!release) {
    QOVA_FUZZ_CHECK(!release.error().message.empty());
    return 0;
  }
  QOVA_FUZZ_CHECK(!release->version.empty());
  // As the download will read it (the URL standard's forms, "HTTPS:/x" too).
  auto url = qova::net::parse_url(release->url);
  QOVA_FUZZ_CHECK(url && url->scheme == "https" && !url->host.empty());
  QOVA_FUZZ_CHECK(!release->signature.empty());
  QOVA_FUZZ_CHECK(release->raw.is_object());
  return 0;
}
