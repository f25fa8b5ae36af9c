#pragma once
// The whole HTTP answer a browser round's result page is expected to get.
#include <string>
#include <string_view>

#include "src/accounts/oauth/callback_pages.h"

namespace qova_desktop_app_lib::oauth::test {

// The whole answer a result page gets, built here from the shared template
// with plain replacement, independently of the code under test.
inline std::string expected_page_response(CallbackPage page, std::string_view title, std::string_view subtitle,
                                          std::string_view escaped_error = {}) {
  std::string html(callback_template(page));
  auto replace = [&](std::string_view from, std::string_view to) {
    for (std::size_t at = html.find(from); at != std::string::npos; at = html.find(from, at + to.size()))
      html.replace(at, from.size(), to);
  };
  replace("{{TITLE}}", title);
  replace("{{SUBTITLE}}", subtitle);
  replace("{{FONT}}", callback_font_css());
  replace("{{ERROR}}", escaped_error);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(html.size()) +
         "\r\nConnection: close\r\n\r\n" + html;
}

}  // namespace qova_desktop_app_lib::oauth::test
