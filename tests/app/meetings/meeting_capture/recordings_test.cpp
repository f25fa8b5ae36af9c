// The recordings folder: new spools, the paths that name a recording and
// the paths that name a spool.
#include "src/meetings/meeting_capture/recordings.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "app/meetings/meeting_capture/support.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

namespace fs = std::filesystem;
using qova_test::TempDir;

// Wraps a fixed folder as the lookup that Recordings takes. The lambda holds its own copy of the
// path, so it does not depend on the caller's variable staying alive.
Recordings::CacheDir at(const fs::path& cache) {
  return [cache]() -> qova::base::Result<fs::path> { return cache; };
}

TEST(Recordings, ANewSpoolIsAFreshUuidNameInTheFolderItMakes) {
  TempDir dir;
  // Neither "deep" nor "deep/cache" exists yet, so new_spool has to make the whole chain of
  // folders, not only the last one.
  const auto cache = dir.path() / "deep/cache";
  Recordings recordings(at(cache));
  auto a = recordings.new_spool();
  ASSERT_TRUE(a) << a.error().message;
  // regex_match has to match the whole string, so the name must be relative and in lower-case hex.
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(
      a->relative,
      std::regex("recordings/spool-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.wav")))
      << a->relative;
  EXPECT_EQ(a->absolute, cache / a->relative);
  EXPECT_TRUE(fs::is_directory(cache / "recordings"));
  EXPECT_TRUE(is_native_spool(a->relative));
  auto b = recordings.new_spool();
  ASSERT_TRUE(b);
  EXPECT_NE(a->relative, b->relative);

  // The spool the capture names is the file the uploads find.
  std::ofstream(a->absolute) << "x";
  auto found = recordings.file(a->relative);
  ASSERT_TRUE(found) << found.error().message;
  // Compared in canonical form because file() resolves the path, and the temporary folder may
  // itself be reached through a link.
  EXPECT_EQ(found->path, fs::canonical(a->absolute));
}

// The two calls treat a failed lookup differently: new_spool appends the lookup's own reason to
// its sentence, while file() gives a fixed sentence without it.
TEST(Recordings, NoCacheDirectoryIsNoFolder) {
  Recordings nowhere(
      []() -> qova::base::Result<fs::path> { return qova::base::fail("Neither XDG_CACHE_HOME nor HOME is set."); });
  EXPECT_EQ(nowhere.new_spool().error().message,
            "Couldn't locate the recording folder: Neither XDG_CACHE_HOME nor HOME is set.");
  EXPECT_EQ(nowhere.file("recordings/a.wav").error().message, "The recording folder is unavailable.");
}

TEST(Recordings, RecordingPathsStayInsideTheRecordingsFolder) {
  TempDir dir;
  const auto cache = dir.path();
  auto rec = [&](const std::string& rel) { return cache / rel; };
  fs::create_directories(rec("recordings/sub"));
  fs::create_directories(rec("elsewhere"));
  for (const char* f : {"recordings/a.wav", "recordings/sub/b.wav", "elsewhere/c.wav"}) std::ofstream(rec(f)) << "x";
  fs::create_symlink(rec("recordings/a.wav"), rec("recordings/link.wav"));
  // A path through this link reads as if it were inside the recordings folder but resolves to
  // elsewhere/c.wav. link.wav above covers the other case: a link is refused even when its target
  // is inside.
  fs::create_directory_symlink(cache / "elsewhere", rec("recordings/out"));

  const std::string invalid = "The recording path is invalid.";
  struct Case {
    const char* path;
    std::string result;  // canonical path relative to the cache, or the sentence
  };
  // Doubled slashes and "." are accepted after the leading folder name, but ".." is refused even
  // where it would lead back inside. An existing folder is an invalid path, while a missing file
  // gets a sentence of its own.
  const Case cases[] = {
      {"recordings/a.wav", "recordings/a.wav"},
      {"recordings//sub/./b.wav", "recordings/sub/b.wav"},
      {"recordings/../recordings/a.wav", invalid},
      {"/recordings/a.wav", invalid},
      {"recordings", invalid},
      {"recordings/", invalid},
      {"./recordings/a.wav", invalid},
      {"recordings\\a.wav", invalid},
      {"elsewhere/c.wav", invalid},
      {"recordings/link.wav", invalid},
      {"recordings/out/c.wav", invalid},
      {"recordings/sub", invalid},
      {"recordings/missing.wav", "The recording file is unavailable."},
  };
  Recordings recordings(at(cache));
  for (const auto& c : cases) {
    auto r = recordings.file(c.path);
    // The expected text also selects the branch: a path starts with "recordings/", and neither
    // error sentence does.
    if (c.result.starts_with("recordings/")) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_EQ(r->path, fs::canonical(rec(c.result))) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message, c.result) << c.path;
    }
  }
  // The same path was accepted in the loop above, so the error here can only come from the missing
  // folder.
  fs::remove_all(cache / "recordings");
  EXPECT_EQ(recording_file(cache, "recordings/a.wav").error().message, "The recording folder is unavailable.");
}

// At least one character must stand between "recordings/spool-" and ".wav", with no slash or
// backslash among them, and case counts. A UUID is not required: "spool-1" qualifies.
TEST(Recordings, OnlyTheCaptureSpoolNamesQualifyAsSpools) {
  struct Case {
    const char* path;
    bool spool;
  };
  for (const auto& c : {Case{"recordings/spool-1.wav", true}, Case{"recordings/spool-abc-def.wav", true},
                        Case{"recordings/spool-.wav", false}, Case{"recordings/spool-1.WAV", false},
                        Case{"recordings/sub/spool-1.wav", false}, Case{"recordings/spool-a/b.wav", false},
                        Case{"recordings/spool-a\\b.wav", false}, Case{"Recordings/spool-1.wav", false},
                        Case{"recordingsXspool-1.wav", false}, Case{"recordings/take-1.wav", false}})
    EXPECT_EQ(is_native_spool(c.path), c.spool) << c.path;
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting_capture
