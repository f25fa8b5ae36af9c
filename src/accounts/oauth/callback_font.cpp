/*
 * Builds the CSS that replaces {{FONT}} in the callback pages, with the embedded font bytes
 * base64-encoded into a data: URL.
 */
#include <string>

#include "callback_font_data.h"
#include "platform/base/base64.h"
#include "src/accounts/oauth/callback_pages.h"

namespace qova_desktop_app_lib::oauth {

std::string_view callback_font_css() {
  // Built on the first call and kept, so the returned view stays valid after the call.
  static const std::string css = [] {
    std::string out =
        "/* Onest Variable, Latin subset, weights 100 to 900 (SIL Open Font License 1.1). */\n"
        "@font-face{font-family:'Onest Variable';font-style:normal;font-display:block;font-weight:100 900;"
        "src:url(data:font/woff2;base64,";
    out += qova::base::base64_encode(
        std::string_view(reinterpret_cast<const char*>(kOnestLatinWoff2), sizeof kOnestLatinWoff2));
    out += ") format('woff2-variations')}";
    return out;
  }();
  return css;
}

}  // namespace qova_desktop_app_lib::oauth
