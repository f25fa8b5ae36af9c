// The recording planner's WAV header check: the input's first byte says
// whether the file is a native spool (bit 0) and whether it is stretched
// (bit 1) to the size in the next five bytes (little-endian, sparse, so a
// file of gigabytes costs nothing); the rest is the file. A plan covers
// every frame once in parts below 8 MiB, and each part's own header plans
// as a file of that one part.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz/target.h"
#include "src/meetings/meeting_wav_parts/meeting_wav_parts.h"

namespace {

namespace wav = qova_desktop_app_lib::meeting_wav_parts;

// One in-memory file for the process, rewritten per input.
int memory_file() {
  static const int fd = memfd_create("qova-fuzz-wav", 0);
  if (fd < 0) qova::fuzz::fail("memfd_create");
  return fd;
}

bool fill(int fd, const std::uint8_t* bytes, std::size_t n, std::uint64_t size) {
  if (ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = pwrite(fd, bytes + done, n - done, static_cast<off_t>(done));
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return size <= n || ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool spool = data[0] & 1;
  const bool stretch = data[0] & 2;
  std::size_t skip = 1;
  std::uint64_t target = 0;
  if (stretch) {
    if (size < 6) return 0;
    for (int i = 0; i < 5; ++i) target |= std::uint64_t(data[1 + i]) << (8 * i);
    skip = 6;
  }
  const int fd = memory_file();
  const std::size_t n = size - skip;
  if (!fill(fd, data + skip, n, target)) return 0;
  const std::uint64_t file_size = std::max<std::uint64_t>(n, target);

  auto plan = wav::plan_file(fd, spool);
  if (!plan) {
    QOVA_FUZZ_CHECK(!plan.error().message.empty());
    return 0;
  }
  QOVA_FUZZ_CHECK(plan->source.size_bytes == file_size && !plan->parts.empty());
  QOVA_FUZZ_CHECK(wav::kHeaderBytes + 4 * plan->total_frames == file_size);
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < plan->parts.size(); ++i) {
    const auto& part = plan->parts[i];
    QOVA_FUZZ_CHECK(part.part_index == i && part.first_frame == next);
    QOVA_FUZZ_CHECK(part.frame_count > 0 && part.frame_count <= wav::kMaxPartFrames);
    QOVA_FUZZ_CHECK(part.byte_length == wav::kHeaderBytes + 4 * part.frame_count);
    QOVA_FUZZ_CHECK(part.byte_length < 8u << 20);
    next += part.frame_count;
  }
  QOVA_FUZZ_CHECK(next == plan->total_frames);
  (void)plan->to_json();
  // The first and the last part, each as a file of its own (sparse audio).
  for (const auto* part : {&plan->parts.front(), &plan->parts.back()}) {
    auto header = part->header();
    if (!fill(fd, header.data(), header.size(), part->byte_length)) return 0;
    auto again = wav::plan_file(fd, false);
    QOVA_FUZZ_CHECK(again.has_value());
    QOVA_FUZZ_CHECK(again->parts.size() == 1 && again->parts[0].frame_count == part->frame_count);
  }
  return 0;
}
