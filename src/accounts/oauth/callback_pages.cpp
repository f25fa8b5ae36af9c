/*
 * Holds the success and failure pages as constant templates and turns them into bytes ready for
 * the browser's socket. Macros carry the parts both pages share and are joined into each template
 * as adjacent string literals. fill_callback_template replaces the placeholders on a copy, and
 * render_callback_html does this with the sign-in texts. callback_http_response then puts the HTTP
 * header in front of a finished page.
 */
#include "src/accounts/oauth/callback_pages.h"

#include <fmt/format.h>

namespace qova_desktop_app_lib::oauth {

namespace {

// What both pages share, before and after the page's own rules.
#define QOVA_CALLBACK_HEAD                                                                             \
  "<!DOCTYPE html>\n"                                                                                  \
  "<html lang=\"en\">\n"                                                                               \
  "<head>\n"                                                                                           \
  "<meta charset=\"utf-8\">\n"                                                                         \
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"                         \
  "<meta name=\"color-scheme\" content=\"dark\">\n"                                                    \
  "<title>{{TITLE}} \u2014 Qova</title>\n"                                                             \
  "<style>{{FONT}}\n"                                                                                  \
  ":root{color-scheme:dark}\n"                                                                         \
  "*{box-sizing:border-box}\n"                                                                         \
  "html,body{margin:0;min-height:100%;background:#0C0E11}\n"                                           \
  "body{color:rgba(255,255,255,0.95);font-family:'Onest Variable',-apple-system,BlinkMacSystemFont,"   \
  "'Segoe UI',system-ui,sans-serif;-webkit-font-smoothing:antialiased}\n"                              \
  "header{display:flex;align-items:center;gap:9px;padding:20px 24px}\n"                                \
  "header svg{width:24px;height:24px;display:block;color:rgba(255,255,255,0.95)}\n"                    \
  ".wordmark{font-size:17px;font-weight:600;letter-spacing:-0.01em}\n"                                 \
  "main{display:flex;flex-direction:column;align-items:flex-start;max-width:620px;"                    \
  "margin:12vh auto 4rem;padding:0 1rem}\n"                                                            \
  "h1{margin:0;font-size:25px;font-weight:400;line-height:1.625;letter-spacing:-0.01em}\n"             \
  ".caption{margin:0;font-size:25px;font-weight:400;line-height:1.625;color:rgba(255,255,255,0.25)}\n" \
  ".button{display:inline-flex;align-items:center;justify-content:center;height:52px;width:208px;"     \
  "margin-top:3.5rem;border-radius:999px;background:#fff;color:#000;font-size:17px;font-weight:500;"   \
  "text-decoration:none}\n"                                                                            \
  ".button:hover{opacity:0.9}\n"                                                                       \
  ".button:focus-visible{outline:2px solid rgba(255,255,255,0.5);outline-offset:3px}\n"                \
  ".fine{margin:1.75rem 0 0;font-size:13px;line-height:1.6;color:rgba(255,255,255,0.18)}\n"            \
  "@keyframes rise{from{opacity:0;transform:translateY(8px);filter:blur(6px)}"                         \
  "to{opacity:1;transform:none;filter:none}}\n"                                                        \
  "@keyframes blurin{from{opacity:0;filter:blur(10px)}to{opacity:1;filter:none}}\n"                    \
  ".rise{opacity:0;animation:rise 0.35s cubic-bezier(0.22,1,0.36,1) forwards}\n"                       \
  ".blurin{opacity:0;animation:blurin 0.3s ease-out forwards}\n"                                       \
  "@media (min-width:640px){header{padding:20px 40px}main{margin:24vh auto 6rem;padding:0 2rem}}\n"

// Must stay after each page's own rules: a media query adds no specificity, so between equal
// selectors the later rule wins. Turning off the animation alone would leave .rise and .blurin at
// opacity 0 and the .sweep title transparent over a fill still at 0%, so opacity and the title's
// colour are set here as well.
#define QOVA_CALLBACK_REDUCED_MOTION                                                                  \
  "@media (prefers-reduced-motion:reduce){.rise,.blurin,.sweep{opacity:1;animation:none;filter:none;" \
  "transform:none}"                                                                                   \
  ".sweep{animation:none;background:none;color:rgba(255,255,255,0.95)}}\n"

// The icon is stroked with currentColor, so its colour comes from the "header svg" rule in the
// shared styles.
#define QOVA_CALLBACK_HEADER                                                                           \
  "<header class=\"rise\" style=\"animation-delay:0.05s\">"                                            \
  "<svg viewBox=\"0 0 24 24\" role=\"img\" aria-label=\"Qova\" fill=\"none\" stroke=\"currentColor\" " \
  "stroke-width=\"2.2\" stroke-linecap=\"round\">"                                                     \
  "<circle cx=\"11\" cy=\"11\" r=\"7.5\"/><path d=\"M15.8 15.8 20.5 20.5\"/></svg>"                    \
  "<span class=\"wordmark\">Qova</span></header>\n"

// Both ends of the sweep put the colour band outside the words. A position in percent applies to
// the 66% that a 34% wide band leaves free: -60% places it from -39.6% to -5.6% of the width, and
// 160% starts it at 105.6%. The sweep ends at 0.15s + 1.4s = 1.55s, so the caption (0.95s) and the
// button (1.25s) start to appear while it still runs.
constexpr std::string_view kSuccessTemplate = QOVA_CALLBACK_HEAD
    // The title is revealed by a band of five colours clipped to its
    // glyphs, swept across while a solid fill grows behind it; the span is
    // only as wide as the words, so the sweep spans only them.
    ".sweep{display:inline-block;color:transparent;"
    "background-image:linear-gradient(90deg,#c679c4,#fa3d1d,#ffb005,#e1e1fe,#0358f7),"
    "linear-gradient(rgba(255,255,255,0.95),rgba(255,255,255,0.95));"
    "background-repeat:no-repeat;background-size:34% 100%,0% 100%;background-position:-60% 0,0 0;"
    "-webkit-background-clip:text;background-clip:text;"
    "animation:sweep 1.4s cubic-bezier(0.65,0,0.35,1) 0.15s forwards}\n"
    "@keyframes sweep{to{background-size:34% 100%,100% 100%;background-position:160% 0,0 "
    "0}}\n" QOVA_CALLBACK_REDUCED_MOTION
    "</style>\n"
    "</head>\n"
    "<body>\n" QOVA_CALLBACK_HEADER
    "<main>\n"
    "<h1><span class=\"sweep\">{{TITLE}}</span></h1>\n"
    "<p class=\"caption blurin\" style=\"animation-delay:0.95s\">{{SUBTITLE}}</p>\n"
    "<a class=\"button rise\" style=\"animation-delay:1.25s\" href=\"qova://open\">Open Qova Desktop</a>\n"
    "<p class=\"fine rise\" style=\"animation-delay:1.5s\">Qova Desktop should already be back in front \u2014 "
    "you can close this tab.</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

// An error text can hold a long run without spaces, so .detail may break it at any character
// instead of letting it widen the page. The delays follow the reading order, from 0.15s for the
// title to 1.3s for the last line.
constexpr std::string_view kFailureTemplate = QOVA_CALLBACK_HEAD
    ".detail{margin:1.75rem 0 0;padding:13px 16px;border-radius:14px;max-width:100%;"
    "background:rgba(255,255,255,0.03);box-shadow:inset 0 0 0 1px rgba(248,113,113,0.18);"
    "font-family:'SF Mono',Menlo,Monaco,Consolas,monospace;font-size:13px;line-height:1.6;"
    "color:rgba(248,113,113,0.85);overflow-wrap:anywhere;word-break:break-word}\n" QOVA_CALLBACK_REDUCED_MOTION
    "</style>\n"
    "</head>\n"
    "<body>\n" QOVA_CALLBACK_HEADER
    "<main>\n"
    "<h1 class=\"blurin\" style=\"animation-delay:0.15s\">{{TITLE}}</h1>\n"
    "<p class=\"caption blurin\" style=\"animation-delay:0.55s\">{{SUBTITLE}}</p>\n"
    "<div class=\"detail rise\" style=\"animation-delay:0.85s\">{{ERROR}}</div>\n"
    "<a class=\"button rise\" style=\"animation-delay:1.05s\" href=\"qova://open\">Open Qova Desktop</a>\n"
    "<p class=\"fine rise\" style=\"animation-delay:1.3s\">Close this tab and try again from Qova Desktop.</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

#undef QOVA_CALLBACK_HEAD
#undef QOVA_CALLBACK_REDUCED_MOTION
#undef QOVA_CALLBACK_HEADER

// Replaces from left to right, in place. `from` must not be empty: find would match at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Steps past the inserted text so that it isn't searched again. Otherwise replacing "&" with
    // "&amp;" would find the new "&" each time and never finish.
    at += to.size();
  }
}

}  // namespace

std::string_view callback_template(CallbackPage page) {
  return page == CallbackPage::Success ? kSuccessTemplate : kFailureTemplate;
}

std::string html_escape(std::string_view text) {
  std::string out(text);
  // "&" must go first, because the later replacements insert "&" themselves. a<b&c becomes
  // a<b&amp;c and then a&lt;b&amp;c; with "&" last, the "<" would end up as &amp;lt; and the
  // reader would see &lt;.
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "'", "&#39;");
  return out;
}

// `error` is dropped on the success page. On the failure page an error text such as "{{TITLE}}" is
// shown literally, because the title pass has already run by then.
std::string fill_callback_template(CallbackPage page, std::string_view title, std::string_view subtitle,
                                   std::string_view error) {
  std::string out(callback_template(page));
  replace_all(out, "{{TITLE}}", title);
  replace_all(out, "{{SUBTITLE}}", subtitle);
  // Comes after title and subtitle, so those two passes search only the short template and not the
  // long base64 text.
  replace_all(out, "{{FONT}}", callback_font_css());
  if (page == CallbackPage::Failure) replace_all(out, "{{ERROR}}", html_escape(error));
  return out;
}

// On success `error` is ignored. On failure an empty `error` leaves an empty detail box on the
// page.
std::string render_callback_html(bool success, std::string_view error) {
  if (success) return fill_callback_template(CallbackPage::Success, kSignedInTitle, kSignedInSubtitle);
  return fill_callback_template(CallbackPage::Failure, kSignInFailedTitle, kSignInFailedSubtitle, error);
}

std::string callback_http_response(std::string_view page) {
  // Content-Length counts bytes, which is what size() gives for UTF-8 text: the dash in the page
  // title is one character but three bytes. A count in characters would be too small and cut off
  // the end of the page. The failure page goes out with status 200 as well.
  std::string out = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      page.size());
  out += page;
  return out;
}

}  // namespace qova_desktop_app_lib::oauth
