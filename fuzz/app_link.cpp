// Deep links: the URL parser, and the route and token rules on what it
// gives. A parsed URL's serialisation parses to the same serialisation.
#include "src/shell/app_link/app_link.h"
#include "fuzz/target.h"
#include "src/shell/app_link/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace link = qova_desktop_app_lib::app_link;
  auto text = qova::fuzz::as_text(data, size);
  auto url = link::parse_link(text);
  if (url) {
    auto href = url->href();
    auto again = link::parse_link(href);
    QOVA_FUZZ_CHECK(again.has_value() && again->href() == href);
    auto route = link::route(*url);
    if (route) QOVA_FUZZ_CHECK(route->starts_with("/apps/"));
    (void)link::magic_link_token(*url);
    if (url->query) (void)link::form_pairs(*url->query);
  }
  (void)link::form_pairs(text);
  return 0;
}
