/*
 * Hands links and files to the desktop's default application and asks the file manager to show
 * items. Links are parsed, checked by scheme and launched in their serialised form; paths must be
 * absolute and exist, and are turned into file URIs by GIO. open_url() and open_path() share
 * launch(), while reveal_item_in_dir() makes a D-Bus call on a connection of its own. No state is
 * kept between calls.
 */
#include "platform/shell/plugins/opener.h"

#include <gio/gio.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/net/url.h"
#include "platform/shell/plugins/gio_util.h"

namespace qova::shell::plugins::opener {
namespace {

using base::fail;
using base::Result;

// The comparison is exact, so the scheme must be given in lower case.
bool refused_scheme(std::string_view scheme) {
  return scheme == "javascript" || scheme == "vbscript" || scheme == "data" || scheme == "file";
}

// `what` stands inside one message and begins the other, so it has to read well in both places, as
// "https links" or "The file /a/b" do.
Result<void> launch(const std::string& uri, std::string_view what) {
  GError* raw = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw);
  gio::ErrorPtr error(raw);
  if (ok) return {};
  if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED))
    return fail(fmt::format("No application is set up to open {}.", what));
  return fail(fmt::format("{} could not be opened: {}.", what, error ? error->message : "unknown reason"));
}

}  // namespace

Result<void> check_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed) return fail("The link is not a valid absolute URL.");
  if (refused_scheme(parsed->scheme))
    return fail(fmt::format("Links with the scheme {}: are not opened.", parsed->scheme));
  return {};
}

Result<void> open_url(std::string_view url) {
  QOVA_TRY(check_url(url));
  // check_url() returns no URL, so the text is parsed again; it has just parsed there, hence no
  // second test before the dereference.
  auto parsed = net::parse_url(url);
  // The serialised form, so what the handler receives is what was checked.
  std::string text = parsed->to_string();
  auto scheme = parsed->scheme;
  return launch(text, fmt::format("{} links", scheme));
}

Result<void> open_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("The path to open must be absolute.");
  std::error_code ec;
  // Follows links, so a link whose target is gone counts as missing. The error code keeps an
  // unreadable folder from throwing.
  if (!std::filesystem::exists(path, ec)) return fail(fmt::format("The path {} does not exist.", path.string()));
  gio::Object<GFile> file(g_file_new_for_path(path.c_str()));
  gio::CharPtr uri(g_file_get_uri(file.get()));
  return launch(uri.get(), fmt::format("The file {}", path.string()));
}

Result<void> reveal_item_in_dir(const std::filesystem::path& path, const std::string& bus_address) {
  if (!path.is_absolute()) return fail("The path to show must be absolute.");
  std::error_code ec;
  // Looks at the item itself without following a link: a dangling link can still be shown in its
  // folder, though open_path() would refuse it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return fail(fmt::format("The path {} does not exist.", path.string()));
  auto bus = gio::connect_bus(bus_address);
  if (!bus) {
    std::fprintf(stderr, "[opener] cannot show items in the file manager: %s\n", bus.error().message.c_str());
    return fail("No file manager is available to show the item.");
  }
  gio::Object<GFile> file(g_file_new_for_path(path.c_str()));
  gio::CharPtr uri(g_file_get_uri(file.get()));
  // The "^as" format below reads a null-terminated array, so the final null must stay.
  const char* uris[] = {uri.get(), nullptr};
  GError* raw = nullptr;
  gio::Variant reply(g_dbus_connection_call_sync(
      bus->get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &raw));
  gio::ErrorPtr error(raw);
  if (reply) return {};
  std::fprintf(stderr, "[opener] no file manager answered on the session bus (org.freedesktop.FileManager1): %s\n",
               error ? error->message : "unknown reason");
  // Tells a desktop without a file manager service from one whose file manager answered with an
  // error or too late.
  if (gio::is_service_missing(error.get())) return fail("No file manager is available to show the item.");
  return fail("The file manager could not show the item.");
}

}  // namespace qova::shell::plugins::opener
