// The mountinfo parser and the lookup of the mount that holds a path, on
// fixture text.
#include "platform/os/mountinfo.h"

#include <gtest/gtest.h>

namespace qova::os {
namespace {

constexpr const char* kFixture =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw\n"
    "30 22 8:2 / /home rw,relatime shared:2 master:7 - ext4 /dev/sda2 rw\n"
    "41 30 7:0 / /home/ann/My\\040Disk ro,nosuid,nodev,relatime - iso9660 /dev/loop0 ro,nojoliet\n"
    "42 22 0:40 / /Volumes/Qova rw,relatime - hfsplus /dev/loop1 ro\n"
    "garbage line\n"
    "50 22 0:44 / /media/usb rw - vfat /dev/sdb1\n"  // no super options: skipped
    "51 22 8:3 /data /srv/bind rw,relatime - ext4 /dev/sda3 rw\n"
    "52 22 0:45 / /srv/bind rw,relatime - tmpfs none rw,size=1024k\n"  // mounted over the bind
    "60 22 x:1 / /bad rw - ext4 /dev/x rw\n";

TEST(Mountinfo, ParsesFieldsEscapesAndSkipsMalformedLines) {
  auto mounts = parse_mountinfo(kFixture);
  ASSERT_EQ(mounts.size(), 7u);
  EXPECT_EQ(mounts[0].mount_point, "/");
  EXPECT_EQ(mounts[0].fs_type, "ext4");
  EXPECT_EQ(mounts[0].source, "/dev/sda1");
  EXPECT_EQ(mounts[2].major, 8u);
  EXPECT_EQ(mounts[2].minor, 2u);
  EXPECT_EQ(mounts[2].super_options, "rw") << "optional fields before the dash are passed over";
  EXPECT_EQ(mounts[3].mount_point, "/home/ann/My Disk");
  EXPECT_EQ(mounts[5].root, "/data");

  struct Case {
    int index;
    bool read_only;
  } ro_cases[] = {{0, false}, {3, true}, {4, true} /* super block only */, {6, false}};
  for (const auto& c : ro_cases)
    EXPECT_EQ(mounts[static_cast<std::size_t>(c.index)].read_only(), c.read_only) << c.index;
}

TEST(Mountinfo, UnescapesOnlyThreeOctalDigits) {
  EXPECT_EQ(unescape_mount_field("a\\040b\\011c\\012d\\134e"), "a b\tc\nd\\e");
  EXPECT_EQ(unescape_mount_field("\\04"), "\\04");
  EXPECT_EQ(unescape_mount_field("x\\"), "x\\");
  EXPECT_EQ(unescape_mount_field("\\089"), "\\089");
}

TEST(Mountinfo, MountForPicksTheDeepestHolderOnTop) {
  auto mounts = parse_mountinfo(kFixture);
  struct Case {
    const char* path;
    const char* mount_point;
    const char* fs_type;
  } cases[] = {
      {"/home/ann/Applications/Qova.app", "/home", "ext4"},
      {"/home/ann/My Disk/Qova.app", "/home/ann/My Disk", "iso9660"},
      {"/home", "/home", "ext4"},
      {"/homer/x", "/", "ext4"},  // whole components only
      {"/Volumes/Qova/Qova.app", "/Volumes/Qova", "hfsplus"},
      {"/srv/bind/x", "/srv/bind", "tmpfs"},  // the later mount at the same point is on top
      {"/", "/", "ext4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* m = mount_for(mounts, c.path);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->mount_point, c.mount_point);
    EXPECT_EQ(m->fs_type, c.fs_type);
  }
  EXPECT_EQ(mount_for(mounts, "relative/path"), nullptr);
  EXPECT_EQ(mount_for({}, "/x"), nullptr);
}

TEST(Mountinfo, DeviceNumberWinsOverTheLongerMountPoint) {
  auto mounts = parse_mountinfo(kFixture);
  // A path under the tmpfs mount point that stat says lives on 8:3 (the
  // bind below it, seen through an open folder): the device decides.
  const auto* m = mount_for(mounts, "/srv/bind/x", std::make_pair(8u, 3u));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fs_type, "ext4");
  // A device that no holder has: back to the longest mount point.
  m = mount_for(mounts, "/home/ann/x", std::make_pair(99u, 9u));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->mount_point, "/home");
}

TEST(Mountinfo, OwnTableHasTheRoot) {
  auto text = read_own_mountinfo();
  ASSERT_TRUE(text) << text.error().message;
  auto mounts = parse_mountinfo(*text);
  EXPECT_NE(mount_for(mounts, "/"), nullptr);
}

}  // namespace
}  // namespace qova::os
