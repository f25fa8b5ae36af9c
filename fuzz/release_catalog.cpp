// The release catalog: any body gives a catalog or a refusal; for a catalog
// read, the release each channel offers and its manifest address are
// checked, and an address accepted is the immutable one on the release host.
#include "fuzz/target.h"
#include "src/releases/release_channel/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rc = qova_desktop_app_lib::release_channel;
  auto catalog = rc::parse_catalog(qova::fuzz::as_text(data, size));
  if (!catalog) {
    QOVA_FUZZ_CHECK(!catalog.error().message.empty());
    return 0;
  }
  static const rc::Settings settings = [] {
    rc::Settings s;
    s.release_host = "downloads.example.com";
    return s;
  }();
  for (auto channel : {rc::Channel::Stable, rc::Channel::Alpha}) {
    auto reference = rc::reference_for(*catalog, channel);
    if (!reference) continue;
    auto url = rc::manifest_url(settings, *reference);
    if (!url) continue;
    QOVA_FUZZ_CHECK(url->scheme == "https" && url->host == settings.release_host);
    QOVA_FUZZ_CHECK(url->path == "/qova-desktop/releases/" + reference->version + "/latest.json");
    QOVA_FUZZ_CHECK(!url->query && !url->fragment);
    (void)url->to_string();
  }
  return 0;
}
