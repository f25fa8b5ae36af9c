#pragma once
// The mount table of a process, from /proc/<pid>/mountinfo (proc(5)):
//
//   36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue
//   (1)(2)(3)   (4)   (5)      (6)      (7)   (8) (9)     (10)       (11)
//
// Fields 4, 5 and 10 escape blanks, tabs, newlines and backslashes as
// "\ooo" octal; parse_mountinfo() undoes that. Lines that do not have this
// shape are skipped, so a kernel that adds fields later still parses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace qova::os {

struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string root;  // the mounted folder of the file system
  std::string mount_point;
  std::string mount_options;  // per-mount ("rw,nosuid,...")
  std::string fs_type;        // "ext4", "fuse.sshfs", ...
  std::string source;
  std::string super_options;  // per-file-system
  // "ro" among either option list.
  bool read_only() const;
};

std::vector<MountEntry> parse_mountinfo(std::string_view text);

// Decodes the "\ooo" escapes of one field; other backslashes stay.
std::string unescape_mount_field(std::string_view field);

// The mount that holds `path` (absolute and free of symbolic links): among
// the entries whose mount point is `path` or one of its parent folders,
// those of device `dev` when any match it, then the longest mount point,
// and of equal ones the last (the mount on top). Null when none holds it.
const MountEntry* mount_for(const std::vector<MountEntry>& mounts, std::string_view path,
                            std::optional<std::pair<std::uint32_t, std::uint32_t>> dev = std::nullopt);

// /proc/self/mountinfo as text.
base::Result<std::string> read_own_mountinfo();

}  // namespace qova::os
