#pragma once
// The system opener: URLs and files go to the desktop's default handler
// through GIO (g_app_info_launch_default_for_uri), never through a shell,
// and items are shown in the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems).
//
// open_url() takes absolute URLs only and refuses the schemes that run code
// or reach local files in whatever handles them: javascript:, vbscript:,
// data: and file: (files go through open_path()). Which URLs a page may
// open is decided by the capability scopes before this runs.
//
// Thread-safe: GIO's launching and GDBus may be used from any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova::shell::plugins::opener {

// Succeeds when `url` is an absolute URL whose scheme open_url() accepts.
base::Result<void> check_url(std::string_view url);

base::Result<void> open_url(std::string_view url);

// The path must be absolute and exist.
base::Result<void> open_path(const std::filesystem::path& path);

// `bus_address` empty: the session bus. A missing file manager prints one
// "[opener] " line on standard error and refuses with a sentence.
base::Result<void> reveal_item_in_dir(const std::filesystem::path& path, const std::string& bus_address = {});

}  // namespace qova::shell::plugins::opener
