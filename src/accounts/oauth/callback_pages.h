#pragma once
// The two pages that every loopback callback server of the application
// shows the browser: the success page and the failure page. Browser
// sign-ins fill them with their own texts (render_callback_html); the
// integration callback server fills the same templates with its texts
// (fill_callback_template).
//
// The pages are complete documents that fetch nothing: no script at all, no
// stylesheet, image or font from elsewhere. The font "Onest Variable" (Latin
// subset, weights 100 to 900) is inlined as a WOFF2 data: URL.
#include <string>
#include <string_view>

namespace qova_desktop_app_lib::oauth {

enum class CallbackPage { Success, Failure };

inline constexpr std::string_view kSignedInTitle = "Signed in";
inline constexpr std::string_view kSignedInSubtitle = "You're all set.";
inline constexpr std::string_view kSignInFailedTitle = "Sign-in failed";
inline constexpr std::string_view kSignInFailedSubtitle = "Something went wrong during authorization.";

// The template with its placeholders {{TITLE}} (twice), {{SUBTITLE}},
// {{FONT}} and, in the failure page only, {{ERROR}}.
std::string_view callback_template(CallbackPage page);

// The CSS put in place of {{FONT}}: a comment and one @font-face rule whose
// source is the embedded font. Contains no "{{".
std::string_view callback_font_css();

// & < > " ' as &amp; &lt; &gt; &quot; &#39;, in that order.
std::string html_escape(std::string_view text);

// Fills a template: title, subtitle and font as they are (they are always
// the program's own texts), then, on the failure page, the HTML-escaped
// error text, last, so nothing in it is taken for a placeholder.
std::string fill_callback_template(CallbackPage page, std::string_view title, std::string_view subtitle,
                                   std::string_view error = {});

// The sign-in texts: "Signed in" / "You're all set." on success,
// "Sign-in failed" / "Something went wrong during authorization." with
// `error` in the detail box otherwise.
std::string render_callback_html(bool success, std::string_view error);

// The whole HTTP response for a page: 200, text/html in UTF-8, its
// Content-Length and "Connection: close".
std::string callback_http_response(std::string_view page);

// The not-found answer, 64 bytes.
inline constexpr std::string_view kNotFoundResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace qova_desktop_app_lib::oauth
