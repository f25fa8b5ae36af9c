#pragma once
// One-off runs of the browser tool: any argument list, and its credential
// vault ("auth" save, delete, list). Each run is one child with the
// enriched PATH and the one-off marker variables, awaited within its time
// limit; on a time-out its whole process group is killed. The password of
// a save travels only through the child's standard input: never as an
// argument, in the environment, a log or an error text.
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/rt/cancel.h"
#include "src/browser_bridge/browser/host.h"

namespace qova_desktop_app_lib::browser {

// The tool's standard output (lossily decoded, untrimmed), or the error.
// A cancel of `token` (the calling page went away) ends the wait early and
// kills the run's process group, as a time-out does.
qova::base::Result<std::string> run_agent_browser(const Host& host, const std::vector<std::string>& args,
                                                  const qova::rt::CancelToken& token = qova::rt::CancelToken::never());
qova::base::Result<std::string> run_agent_browser_with_password(
    const Host& host, const std::vector<std::string>& args, std::string_view password,
    const qova::rt::CancelToken& token = qova::rt::CancelToken::never());

std::vector<std::string> vault_save_args(const std::string& name, const std::string& url, const std::string& username);

}  // namespace qova_desktop_app_lib::browser
