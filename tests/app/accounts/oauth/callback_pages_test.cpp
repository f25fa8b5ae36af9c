/*
 * Checks the HTML pages a browser is shown at the end of a sign-in, working from the raw templates
 * up to the full HTTP message. The placeholder counts are pinned first, then the filled pages, the
 * embedded font, the escaping of error text and the response framing. The tests share no state and
 * open no sockets, since each one compares strings in memory.
 */
#include "src/accounts/oauth/callback_pages.h"

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::oauth {
namespace {

// Counts matches that do not overlap, resuming just past each hit. The text searched for must not
// be empty, or the search would never advance.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(CallbackPages, TemplatesHoldTheirPlaceholders) {
  for (auto page : {CallbackPage::Success, CallbackPage::Failure}) {
    auto t = callback_template(page);
    EXPECT_EQ(count(t, "{{TITLE}}"), 2u);
    EXPECT_EQ(count(t, "{{SUBTITLE}}"), 1u);
    EXPECT_EQ(count(t, "{{FONT}}"), 1u);
    // Only the failure template has an error slot, which is why the success page can be given an
    // error text and show none of it.
    EXPECT_EQ(count(t, "{{ERROR}}"), page == CallbackPage::Failure ? 1u : 0u);
  }
}

TEST(CallbackPages, FilledPagesCarryTheirTextsTheFontAndFetchNothing) {
  const std::string ok = render_callback_html(true, "ignored");
  const std::string failed = render_callback_html(false, "access_denied");
  for (const std::string& page : {ok, failed}) {
    EXPECT_EQ(page.find("{{"), std::string::npos);
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("http:"), std::string::npos);
    EXPECT_EQ(page.find("https:"), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_NE(page.find("href=\"qova://open\">Open Qova Desktop</a>"), std::string::npos);
    // The whole font CSS must sit inside the page, because the page may not load anything by URL.
    EXPECT_NE(page.find(callback_font_css()), std::string::npos);
  }
  EXPECT_NE(ok.find("<title>Signed in \u2014 Qova</title>"), std::string::npos);
  EXPECT_NE(ok.find("You're all set."), std::string::npos);
  EXPECT_NE(ok.find("Qova Desktop should already be back in front \u2014 you can close this tab."), std::string::npos);
  EXPECT_EQ(ok.find("ignored"), std::string::npos);
  EXPECT_NE(failed.find("<title>Sign-in failed \u2014 Qova</title>"), std::string::npos);
  EXPECT_NE(failed.find("Something went wrong during authorization."), std::string::npos);
  EXPECT_NE(failed.find(">access_denied</div>"), std::string::npos);
  EXPECT_NE(failed.find("Close this tab and try again from Qova Desktop."), std::string::npos);
}

TEST(CallbackPages, TheFontIsTheEmbeddedOnestVariableWoff2) {
  const std::string_view css = callback_font_css();
  EXPECT_EQ(css.find("{{"), std::string_view::npos);
  EXPECT_NE(css.find("font-family:'Onest Variable'"), std::string_view::npos);
  EXPECT_NE(css.find("font-display:block"), std::string_view::npos);
  EXPECT_NE(css.find("font-weight:100 900"), std::string_view::npos);
  EXPECT_NE(css.find("format('woff2-variations')"), std::string_view::npos);
  const auto start = css.find("data:font/woff2;base64,d09GMg");  // "wOF2"
  ASSERT_NE(start, std::string_view::npos);
  // The prefix check alone would pass on a truncated font, so the size proves that a large payload
  // follows it.
  EXPECT_GT(css.size(), 40'000u);
}

TEST(CallbackPages, TheErrorTextIsEscapedAndNeverTakenForAPlaceholder) {
  // The ampersands of the new entities must not be escaped again: "<" gives "&lt;", not
  // "&amp;lt;".
  EXPECT_EQ(html_escape("<b&'\">"), "&lt;b&amp;&#39;&quot;&gt;");
  // The title here is "T", so a fill that rescanned the inserted error text would turn its
  // {{TITLE}} into "T". The literal must survive.
  const std::string page = fill_callback_template(CallbackPage::Failure, "T", "S", "<b&'\" {{TITLE}}{{FONT}}");
  EXPECT_NE(page.find(">&lt;b&amp;&#39;&quot; {{TITLE}}{{FONT}}</div>"), std::string::npos);
  // The integration server's texts go in the same way.
  const std::string custom = fill_callback_template(CallbackPage::Success, "Connected", "Tool ready.");
  EXPECT_NE(custom.find("<title>Connected \u2014 Qova</title>"), std::string::npos);
  EXPECT_NE(custom.find("Tool ready."), std::string::npos);
}

TEST(CallbackPages, TheResponseIsOneHttpMessageWithTheExactLength) {
  const std::string page = render_callback_html(true, "");
  const std::string response = callback_http_response(page);
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
      "\r\nConnection: close\r\n\r\n";
  // Comparing the whole string pins the header order, the blank line and the absence of trailing
  // bytes. The length counts bytes, so an em dash in the page adds three.
  EXPECT_EQ(response, head + page);
  EXPECT_EQ(kNotFoundResponse.size(), 64u);
}

}  // namespace
}  // namespace qova_desktop_app_lib::oauth
