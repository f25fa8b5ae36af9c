// Planning of WAV recordings: header checks, part cutting, fingerprints.
#include "src/meetings/meeting_wav_parts/meeting_wav_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/meetings/meeting_wav_parts/wav_fixture.h"
#include "support/temp_dir.h"

namespace qova_desktop_app_lib::meeting_wav_parts {
namespace {

namespace fs = std::filesystem;
using wav_test::frames_file;
using wav_test::HeaderFields;
using wav_test::write_wav;

// Writes WAV files into a temporary folder, opens them and checks what the planner answers: a
// refusal sentence, or a list of parts that covers the recording. The fixture holds the folder and
// a helper that opens a path, plans from the descriptor and closes it again. Sizes follow from a
// 44-byte header and 4-byte frames (two 16-bit channels), so n frames make 44 + 4n bytes. The
// tests at the end leave the planner and check the file snapshot, the header of a single part and
// the decoding of a snapshot from JSON.
class WavPlanning : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }

  // The descriptor stays this helper's to close, after the result is in hand. `spool` relaxes the
  // rule that the header must declare exactly the data bytes the file holds.
  Result<WavPlan> plan(const fs::path& p, bool spool = false) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto r = plan_file(fd, spool);
    ::close(fd);
    return r;
  }
  qova::testing::TempDir tmp_{"qova-wav-test"};
  fs::path dir_;
};

// Ends the refusal sentences of the planner; the snapshot errors further down come without it.
constexpr const char* kKept = "; its source is kept on this device.";

TEST_F(WavPlanning, RefusesBadFilesWithTheirSentence) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint32_t declared;
    HeaderFields fields;
    bool spool;
    std::string sentence;
  };
  HeaderFields mono;
  mono.channels = 1;
  HeaderFields cd;
  cd.rate = 44100;
  HeaderFields riff37;
  riff37.riff_extra = 37;
  // The torn frame row has 18 data bytes against 16 declared, so it would fail the size comparison
  // too: its sentence shows that the whole-frame check comes first. The two spool rows mark what
  // even a spool may not do: declare more than it holds (20 against 16), or a length that is no
  // multiple of 4 (14).
  const Case cases[] = {
      {"header only", 44, 0, {}, false, std::string("The recording WAV size is unsupported") + kKept},
      {"mono", frames_file(4), 16, mono, false, std::string("The recording WAV format is unsupported") + kKept},
      {"44.1 kHz", frames_file(4), 16, cd, false, std::string("The recording WAV format is unsupported") + kKept},
      {"riff + 37", frames_file(4), 16, riff37, false, std::string("The recording WAV header is inconsistent") + kKept},
      {"torn frame",
       frames_file(4) + 2,
       16,
       {},
       false,
       std::string("The recording WAV ends in an incomplete sample frame") + kKept},
      {"declares more",
       frames_file(4),
       20,
       {},
       true,
       std::string("The recording WAV header declares incomplete audio") + kKept},
      {"data not whole frames",
       frames_file(4),
       14,
       {},
       true,
       std::string("The recording WAV header declares incomplete audio") + kKept},
      {"lagging header, not a spool",
       frames_file(4000),
       0,
       {},
       false,
       std::string("The recording WAV size differs from its header") + kKept},
  };
  for (const auto& c : cases) {
    auto p = dir_ / "r.wav";
    write_wav(p, c.size, c.declared, c.fields);
    auto r = plan(p, c.spool);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.sentence) << c.name;
  }
}

TEST_F(WavPlanning, CutsPartsOfAtMostTheLimitAndCoversEveryFrame) {
  struct Case {
    std::uint64_t frames;
    std::vector<WavPart> parts;
  };
  // A full part is 44 + 4 * 2'097'136 = 8'388'588 bytes, 20 short of 8 MiB. One frame more opens a
  // second part of 48 bytes. In the last row two full parts cover 4'194'272 frames, which leaves
  // 32 frames, or 44 + 128 = 172 bytes.
  const Case cases[] = {
      {1, {{0, 0, 1, 48}}},
      {2'097'136, {{0, 0, 2'097'136, 8'388'588}}},
      {2'097'137, {{0, 0, 2'097'136, 8'388'588}, {1, 2'097'136, 1, 48}}},
      {4'194'304, {{0, 0, 2'097'136, 8'388'588}, {1, 2'097'136, 2'097'136, 8'388'588}, {2, 4'194'272, 32, 172}}},
  };
  for (const auto& c : cases) {
    auto p = dir_ / "r.wav";
    write_wav(p, frames_file(c.frames), static_cast<std::uint32_t>(4 * c.frames));
    auto r = plan(p);
    ASSERT_TRUE(r) << c.frames << ": " << r.error().message;
    EXPECT_EQ(r->total_frames, c.frames);
    EXPECT_EQ(r->sample_rate, 16000u);
    EXPECT_EQ(r->parts, c.parts) << c.frames;
    EXPECT_EQ(r->source.size_bytes, frames_file(c.frames));
  }
}

TEST_F(WavPlanning, ASpoolMayDeclareLessThanItHolds) {
  auto p = dir_ / "spool.wav";
  write_wav(p, frames_file(4000), 0);
  // The header says 0 data bytes and the file holds 16'000. The plan goes by the file's size,
  // where the same lag without the spool flag is refused.
  auto r = plan(p, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->total_frames, 4000u);
  ASSERT_EQ(r->parts.size(), 1u);
  EXPECT_EQ(r->parts[0].byte_length, 44u + 16000u);
}

TEST_F(WavPlanning, PlanJsonKeepsItsKeyOrder) {
  auto p = dir_ / "r.wav";
  write_wav(p, 48, 4);
  auto r = plan(p);
  ASSERT_TRUE(r);
  auto text = r->to_json().dump();
  // Compared as text so that the order of the keys counts. The modification time is spliced in
  // because it differs from run to run.
  EXPECT_EQ(
      text,
      R"({"source":{"sizeBytes":48,"modifiedNs":")" + r->source.modified_ns +
          R"("},"sampleRate":16000,"totalFrames":1,"parts":[{"partIndex":0,"firstFrame":0,"frameCount":1,"byteLength":48}]})");
}

TEST_F(WavPlanning, FingerprintIsTheModificationTimeInNanoseconds) {
  auto p = dir_ / "r.wav";
  write_wav(p, 48, 4);
  // The first entry is the access time, the second the modification time; they differ so that
  // reading the wrong one shows.
  struct timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  auto s = snapshot(fd);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->modified_ns, "1700000000123456789");
  EXPECT_EQ(s->size_bytes, 48u);

  // Ten seconds before 1970. The descriptor is still open on the same file, so the snapshot sees
  // the new time.
  struct timespec before[2] = {{-10, 0}, {-10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), before, 0), 0);
  EXPECT_EQ(snapshot(fd).error().message, "The recording modification time is invalid.");
  ::close(fd);

  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_EQ(snapshot(dfd).error().message, "The recording path is invalid.");
  ::close(dfd);
}

TEST(WavPart, HeaderIsACompleteWavOfItsOwn) {
  WavPart part{2, 4'194'272, 32, 172};
  auto h = part.header();
  // The sizes are those of the part alone: 32 frames give 128 data bytes, and the RIFF size is 128
  // + 36 = 164. Numbers are little-endian: 0x80, 0x3e is 16'000 and 0x00, 0xfa is 64'000 bytes a
  // second.
  const unsigned char expected[44] = {'R', 'I', 'F', 'F', 164, 0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                                      ' ', 16,  0,   0,   0,   1, 0,   2,   0,   0x80, 0x3e, 0,   0,   0,   0xfa,
                                      0,   0,   4,   0,   16,  0, 'd', 'a', 't', 'a',  128,  0,   0,   0};
  EXPECT_EQ(std::memcmp(h.data(), expected, 44), 0);
}

TEST(SnapshotDecode, ObjectOrArray) {
  using commands::Decode;
  using commands::Json;
  auto a = Decode<WavSourceSnapshot>::from(Json::parse(R"({"sizeBytes":48,"modifiedNs":"7","x":1})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (WavSourceSnapshot{48, "7"}));
  // The array form goes by position, size first, and must have both elements.
  auto b = Decode<WavSourceSnapshot>::from(Json::parse(R"([48,"7"])"));
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(Decode<WavSourceSnapshot>::from(Json::parse(R"({"sizeBytes":48})")).error().message,
            "missing field `modifiedNs`");
  EXPECT_EQ(Decode<WavSourceSnapshot>::from(Json::parse(R"([48])")).error().message,
            "invalid length 1, expected struct WavSourceSnapshot with 2 elements");
  EXPECT_FALSE(Decode<WavSourceSnapshot>::from(Json::parse(R"({"sizeBytes":-1,"modifiedNs":"7"})")));
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting_wav_parts
