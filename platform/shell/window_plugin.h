#pragma once
// The window plugin's page commands ("plugin:window|show", ...). Each takes
// an optional "label" naming the window to act on (default: the caller);
// which windows may call which command is decided by the capabilities.
#include "platform/shell/app.h"

namespace qova::shell {

void install_window_plugin(App& app);

}  // namespace qova::shell
