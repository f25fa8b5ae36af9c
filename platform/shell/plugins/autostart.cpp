/*
 * Builds, writes, removes and reads back one desktop entry that starts the application at login.
 * The constructor settles the executable, and each operation then works out the entry's path
 * afresh from the options and the environment. Writing passes the program and its arguments
 * through two layers, Exec quoting first and desktop-entry value escaping second. No enabled state
 * is kept in memory: the file on disk is the answer, so changes made to it by other programs are
 * seen.
 */
#include "platform/shell/plugins/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "platform/base/atomic_file.h"

namespace qova::shell::plugins::autostart {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::Result;

// The value escaping of desktop entries (after Exec quoting): "\" doubles.
std::string escape_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// Callers refuse such text because the entry is line-based: a break inside a value would end it
// and begin another key.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Percent signs are doubled first, then the whole is quoted if needed. For example, 50% becomes
// 50%% without quotes, while a$b becomes "a\$b", which escape_value later writes as "a\\$b".
std::string quote_exec_arg(std::string_view arg) {
  // Field codes start with "%": a literal one is written "%%".
  std::string percent;
  for (char c : arg) {
    if (c == '%')
      percent += "%%";
    else
      percent += c;
  }
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument must still be quoted, as "", or it would vanish from the command line.
  if (!percent.empty() && percent.find_first_of(reserved) == std::string::npos) return percent;
  std::string out = "\"";
  for (char c : percent) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

LaunchAtLogin::LaunchAtLogin(Options options, base::EnvLookup env)
    : options_(std::move(options)), env_(std::move(env)) {
  // If the link cannot be read the path stays empty, and entry_text() reports that later; the
  // constructor itself does not fail.
  if (options_.executable.empty()) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) options_.executable = exe;
  }
}

Result<fs::path> LaunchAtLogin::entry_path() const {
  // The id becomes a file name, so a slash or a dot name must not lead out of the autostart
  // folder.
  if (options_.app_id.empty() || options_.app_id.find('/') != std::string::npos || options_.app_id == "." ||
      options_.app_id == "..")
    return fail("The application id for the autostart entry is not a valid file name.");
  fs::path base;
  // An unset, empty or relative XDG_CONFIG_HOME is passed over in favour of HOME, which has to be
  // absolute too.
  if (auto x = env_("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') {
    base = *x;
  } else if (auto h = env_("HOME"); h && !h->empty() && (*h)[0] == '/') {
    base = fs::path(*h) / ".config";
  } else {
    return fail("Launch at login needs XDG_CONFIG_HOME or HOME to be set to an absolute path.");
  }
  return base / "autostart" / (options_.app_id + ".desktop");
}

Result<std::string> LaunchAtLogin::entry_text() const {
  if (options_.executable.empty()) return fail("The path of the application is unknown, so it cannot start at login.");
  std::string exec = quote_exec_arg(options_.executable.string());
  if (has_line_break(options_.executable.string()))
    return fail("The path of the application holds a line break, so it cannot start at login.");
  for (const auto& a : options_.args) {
    if (has_line_break(a)) return fail("An argument for starting at login holds a line break.");
    exec += ' ';
    exec += quote_exec_arg(a);
  }
  // Without a display name the id stands in, so Name is not left empty.
  std::string name = options_.app_name.empty() ? options_.app_id : options_.app_name;
  if (has_line_break(name)) return fail("The application name holds a line break.");
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name={}\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=false\n"
      "Hidden=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      escape_value(name), escape_value(exec));
}

Result<void> LaunchAtLogin::enable() const {
  // Path and text are both settled before the disk is touched, so a refused name or argument
  // leaves no new folder behind.
  auto path = QOVA_TRY(entry_path());
  auto text = QOVA_TRY(entry_text());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec)
    return fail(
        fmt::format("The autostart folder {} could not be created: {}.", path.parent_path().string(), ec.message()));
  base::StagedFileOptions o;
  o.mode = 0644;
  if (auto r = base::write_file_atomic(path, text, o); !r)
    return fail(fmt::format("Launch at login could not be switched on: {}", r.error().message));
  return {};
}

Result<void> LaunchAtLogin::disable() const {
  auto path = QOVA_TRY(entry_path());
  // A missing entry already means switched off, so ENOENT counts as success and disabling twice is
  // harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(fmt::format("Launch at login could not be switched off: {} could not be removed ({}).", path.string(),
                            base::errno_text(errno)));
  return {};
}

Result<bool> LaunchAtLogin::is_enabled() const {
  auto path = QOVA_TRY(entry_path());
  auto text = base::read_file(path, 1 << 20);
  if (!text) {
    // Only a missing file means off; other read failures are reported, as the real state is then
    // unknown.
    if (text.error().code == qova::base::kFileNotFoundCode) return false;
    return fail(fmt::format("The autostart entry could not be read: {}", text.error().message));
  }
  // Keys count only inside the [Desktop Entry] group, so Hidden=true under another heading changes
  // nothing.
  bool in_main = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = trim(rest.substr(0, nl));
    // A last line without a newline is still handled: rest becomes empty and the loop ends after
    // it.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.starts_with('[')) {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // Neither key has to be present: an entry that lacks both counts as enabled.
  return true;
}

}  // namespace qova::shell::plugins::autostart
