#pragma once
// The connect hooks live in src/accounts/oauth (connect_hooks.h), shared with the
// custom MCP server connects; the integration names for them.
#include "src/accounts/oauth/connect_hooks.h"

namespace qova_desktop_app_lib::integrations {

inline constexpr auto kCallbackLimit = oauth::kConnectCallbackLimit;
using oauth::connect_hooks;
using oauth::connect_http_client;
using oauth::ConnectHooks;
using oauth::kReportLimit;
using oauth::kStartRequestLimit;
using oauth::set_connect_hooks;

}  // namespace qova_desktop_app_lib::integrations
