#include "platform/os/mountinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace qova::os {
namespace {

std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool parse_u32(std::string_view s, std::uint32_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool has_option(std::string_view list, std::string_view option) {
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    if (list.substr(i, comma - i) == option) return true;
    i = comma + 1;
  }
  return false;
}

// `prefix` is `path` or one of its parent folders.
bool holds(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return !path.empty() && path.front() == '/';
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

bool MountEntry::read_only() const { return has_option(mount_options, "ro") || has_option(super_options, "ro"); }

std::string unescape_mount_field(std::string_view field) {
  auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3 && is_oct(field[i + 1]) && is_oct(field[i + 2]) &&
        is_oct(field[i + 3])) {
      int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (v <= 0xff) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto fields = split_blanks(text.substr(pos, nl - pos));
    pos = nl + 1;
    // Six fixed fields, optional fields, "-", then type, source and the
    // super options.
    if (fields.size() < 10) continue;
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() - dash < 4) continue;  // also when there is no "-"
    MountEntry e;
    auto devno = fields[2];
    auto colon = devno.find(':');
    if (colon == std::string_view::npos || !parse_u32(devno.substr(0, colon), e.major) ||
        !parse_u32(devno.substr(colon + 1), e.minor))
      continue;
    e.root = unescape_mount_field(fields[3]);
    e.mount_point = unescape_mount_field(fields[4]);
    e.mount_options = std::string(fields[5]);
    e.fs_type = unescape_mount_field(fields[dash + 1]);
    e.source = unescape_mount_field(fields[dash + 2]);
    e.super_options = std::string(fields[dash + 3]);
    out.push_back(std::move(e));
  }
  return out;
}

const MountEntry* mount_for(const std::vector<MountEntry>& mounts, std::string_view path,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> dev) {
  auto best_of = [&](bool by_dev) -> const MountEntry* {
    const MountEntry* best = nullptr;
    for (const auto& m : mounts) {
      if (!holds(m.mount_point, path)) continue;
      if (by_dev && (m.major != dev->first || m.minor != dev->second)) continue;
      if (!best || m.mount_point.size() >= best->mount_point.size()) best = &m;
    }
    return best;
  };
  if (dev) {
    if (const auto* m = best_of(true)) return m;
  }
  return best_of(false);
}

base::Result<std::string> read_own_mountinfo() {
  int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail("The mount table could not be opened: " + base::errno_text(errno) + ".");
  std::string text;
  if (!base::read_to_end(fd, text)) {
    int e = errno;
    ::close(fd);
    return base::fail("The mount table could not be read: " + base::errno_text(e) + ".");
  }
  ::close(fd);
  return text;
}

}  // namespace qova::os
