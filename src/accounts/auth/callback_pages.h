#pragma once
// The callback pages live in src/accounts/oauth; the auth names for them.
#include "src/accounts/oauth/callback_pages.h"

namespace qova_desktop_app_lib::auth {

using oauth::callback_font_css;
using oauth::callback_http_response;
using oauth::callback_template;
using oauth::CallbackPage;
using oauth::fill_callback_template;
using oauth::html_escape;
using oauth::kNotFoundResponse;
using oauth::kSignedInSubtitle;
using oauth::kSignedInTitle;
using oauth::kSignInFailedSubtitle;
using oauth::kSignInFailedTitle;
using oauth::render_callback_html;

}  // namespace qova_desktop_app_lib::auth
