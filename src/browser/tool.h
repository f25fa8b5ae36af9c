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
#include "src/browser/host.h"

namespace qova_desktop_app_lib::browser {

// The tool's standard output (lossily decoded, untrimmed), or the error.
qova::base::Result<std::string> run_agent_browser(const Host& host, const std::vector<std::string>& args);
qova::base::Result<std::string> run_agent_browser_with_password(const Host& host, const std::vector<std::string>& args,
                                                                std::string_view password);

std::vector<std::string> vault_save_args(const std::string& name, const std::string& url, const std::string& username);

}  // namespace qova_desktop_app_lib::browser
