// The mount table: any text parses, and the mount chosen for a path is one
// of the table's entries whose mount point holds it.
#include "platform/os/mountinfo.h"
#include "fuzz/target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = qova::fuzz::as_text(data, size);
  auto mounts = qova::os::parse_mountinfo(text);
  for (const auto& m : mounts) (void)m.read_only();
  for (auto path : {"/", "/home/user/a b", "/mnt2/x"}) {
    const auto* m = qova::os::mount_for(mounts, path);
    if (m) QOVA_FUZZ_CHECK(m >= mounts.data() && m < mounts.data() + mounts.size());
    (void)qova::os::mount_for(mounts, path, std::pair<std::uint32_t, std::uint32_t>{98, 0});
  }
  (void)qova::os::unescape_mount_field(text);
  return 0;
}
