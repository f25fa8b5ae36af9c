#pragma once
// The connects' wait on the loopback callback server lives in src/accounts/oauth
// (connect_callback.h), shared with the custom MCP server connects; the
// integration names for it.
#include "src/accounts/oauth/connect_callback.h"

namespace qova_desktop_app_lib::integrations {

using oauth::Callback;
using oauth::Connected;
using oauth::decode;
using oauth::fill_callback_template;
using oauth::kBadStateResponse;
using oauth::kConnectionCancelled;
using oauth::kConnectTimedOut;
using oauth::kSecureAuthorizationFailed;
using oauth::page_texts;
using oauth::PageTexts;
using oauth::PageWording;
using oauth::ProviderError;
using oauth::random_oauth_state;
using oauth::sanitize_code;
using oauth::wait_for_callback_page;
using oauth::write_callback_html;

}  // namespace qova_desktop_app_lib::integrations
