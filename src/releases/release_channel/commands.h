#pragma once
// The command rows of release channels: release_channel_check,
// release_channel_download, release_channel_install (worker pool) and
// release_channel_discard (main thread). None is limited to a window.
#include "src/commands/commands.h"
#include "src/commands/module.h"
#include "src/releases/release_channel/catalog.h"

namespace qova_desktop_app_lib::commands {
template <>
struct Decode<release_channel::Channel> {
  // Exactly "stable" or "alpha".
  static Result<release_channel::Channel> from(const Json& v);
};
}  // namespace qova_desktop_app_lib::commands

namespace qova_desktop_app_lib::release_channel {
void register_commands(commands::Table& table);
// The module as the application plugs it in (one line of src/lib/modules.cpp).
commands::Module descriptor();
}  // namespace qova_desktop_app_lib::release_channel
