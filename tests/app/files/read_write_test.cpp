// files_read, files_write and files_mkdir through app_files_execute.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "ops_support.h"
#include "src/files/read_write.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::Granted;
using testing::read_file;
using testing::write_text;

// "ab€cd": the euro sign is E2 82 AC, bytes 2..4.
constexpr const char* kEuroText =
    "ab\xE2\x82\xAC"
    "cd";

// The result is the length of the leading bytes that form whole characters, or nullopt for a
// refusal. Zero and nullopt differ: three bytes of a four-byte character give 0, as more bytes
// could complete it, while a lone continuation byte can never become text.
TEST(Utf8TextLength, CutCharactersAreDroppedOtherFaultsRefused) {
  struct Case {
    // Literals are split after a hex escape when a hex digit follows, since "\xACcd" would be read
    // as one escape. Text with a NUL needs an explicit length, or it would end at the NUL. The
    // last row counts 8 + 2 + 8 = 18 bytes, with the two-byte character between two runs of eight.
    std::string bytes;
    std::optional<std::size_t> expected;
  } cases[] = {
      {"", 0},
      {"plain ascii, longer than eight bytes", 36},
      {std::string("a\0b", 3), 3},
      {"ab\xE2\x82", 2},    // three-byte character cut after two
      {"ab\xE2", 2},        // cut after one
      {"\xF0\x9F\x98", 0},  // four-byte character cut after three
      {"x\xC3", 1},         // two-byte character cut after one
      {"\xAC"
       "cd",
       std::nullopt},                  // begins inside a character
      {"ab\xFF", std::nullopt},        // a byte that never starts a character
      {"ab\xE2\x28", std::nullopt},    // a bad continuation at the end is not a cut
      {"\xC0\xAF", std::nullopt},      // overlong
      {"\xED\xA0\x80", std::nullopt},  // surrogate
      {"\xE0\x80", std::nullopt},      // E0 needs A0..BF next, even at the end
      {"\xF4\x90", std::nullopt},      // beyond U+10FFFF
      {"12345678\xC3\xA9"
       "12345678",
       18},
  };
  // PrintToString escapes the bytes, so a failing row can be read even when it is not valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(utf8_text_length(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
}

TEST(Read, RangesOffsetsAndText) {
  Granted h;
  write_text(h.g() / "euro.txt", kEuroText);
  write_text(h.g() / "empty.txt", "");
  write_text(h.g() / "only-start.txt",
             "\xE2\x82\xAC"
             "x");
  write_text(h.g() / "zeros.txt", std::string("a\0\0b", 4));
  write_text(h.g() / "bad.txt", "ok\xFFok");
  const std::string euro = (h.g() / "euro.txt").native();

  struct Case {
    std::string path;
    // Offsets count bytes, not characters. 2^63 - 1 is the largest value a signed 64-bit file
    // offset holds, so it merely lies past the end and gives an empty result with eof; 2^63 does
    // not fit and fails as a seek error.
    std::uint64_t offset;
    // Valid values run from 1 to 262144. Reading 4 bytes at 0 gets "ab" and two bytes of the euro
    // sign; those are dropped, bytesRead is 2, and the next read starts at 0 + 2. Asking for 2
    // bytes there yields 0 bytes with eof false, so a caller must not take zero bytes for the end,
    // but ask for more.
    std::uint64_t max_bytes;
    // The zeros.txt row needs the explicit length 11: four content bytes, three for "|4|" and four
    // for "true". Without it the expected string would stop at the first NUL.
    std::string expected;  // "content|bytesRead|eof" or "CODE: sentence"
  } cases[] = {
      {euro, 0, 65536,
       "ab\xE2\x82\xAC"
       "cd|7|true"},
      {euro, 0, 4, "ab|2|false"},            // cut two bytes into the euro sign
      {euro, 2, 3, "\xE2\x82\xAC|3|false"},  // the next read begins with it
      {euro, 2, 2, "|0|false"},              // only the first bytes of it
      {euro, 3, 10, "BINARY_FILE: The requested range is not valid UTF-8 text."},
      {euro, 7, 10, "|0|true"},    // at the end
      {euro, 100, 10, "|0|true"},  // past the end
      {(h.g() / "empty.txt").native(), 0, 10, "|0|true"},
      {(h.g() / "only-start.txt").native(), 0, 2, "|0|false"},
      {(h.g() / "zeros.txt").native(), 0, 10, std::string("a\0\0b|4|true", 11)},
      {(h.g() / "bad.txt").native(), 0, 10, "BINARY_FILE: The requested range is not valid UTF-8 text."},
      {euro, 1ull << 63, 10, "FILE_IO_ERROR: Could not seek in the file."},
      {euro, std::numeric_limits<std::uint64_t>::max(), 10, "FILE_IO_ERROR: Could not seek in the file."},
      {euro, (1ull << 63) - 1, 10, "|0|true"},
      {euro, 0, 0, "INVALID_RANGE: maxBytes is outside the allowed range."},
      {euro, 0, 262145, "INVALID_RANGE: maxBytes is outside the allowed range."},
      // The range is checked before the path.
      {"/nowhere/at/all", 0, 0, "INVALID_RANGE: maxBytes is outside the allowed range."},
      {"relative", 0, 262145, "INVALID_RANGE: maxBytes is outside the allowed range."},
      {(h.outside() / "x").native(), 0, 10,
       "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova."},
      {(h.g() / "missing.txt").native(), 0, 10, "NOT_FOUND: The file is unavailable."},
      {h.g().native(), 0, 10, "NOT_A_FILE: The path is not a regular file."},
  };
  for (const auto& c : cases) {
    Json e = h.exec("files_read", Json{{"path", c.path}, {"offset", c.offset}, {"maxBytes", c.max_bytes}});
    std::string got;
    if (e["success"] == true) {
      const Json& d = e["data"];
      // bytesRead is the length after a cut character is dropped, so it can be below maxBytes
      // although eof is false.
      got = d["content"].get<std::string>() + "|" + std::to_string(d["bytesRead"].get<std::uint64_t>()) + "|" +
            (d["eof"].get<bool>() ? "true" : "false");
      // The answer repeats the requested offset, even one past the end. The path comes back
      // unchanged because no row here goes through a link.
      EXPECT_EQ(d["offset"], c.offset);
      EXPECT_EQ(d["path"], c.path);
    } else {
      got = testing::envelope_error(e);
    }
    EXPECT_EQ(got, c.expected) << c.path << " at " << c.offset << " for " << c.max_bytes;
  }
}

TEST(Read, ResultShapeLinksAndLimits) {
  Granted h;
  // The largest range a read accepts. The file is four bytes longer, which makes sizeBytes 262148
  // and keeps eof false for a full read.
  std::string big(262144, 'x');
  // A distinct first byte, so that content taken from a wrong offset differs from a plain run of
  // x.
  big[0] = 'A';
  write_text(h.g() / "big.txt", big + "tail");
  fs::create_symlink(h.g() / "big.txt", h.g() / "link.txt");

  Json e = h.exec("files_read", Json{{"path", (h.g() / "link.txt").native()}, {"maxBytes", 262144}});
  // The message is cut to 200 characters because the answer can carry 256 KiB of content.
  ASSERT_EQ(e["success"], true) << e.dump().substr(0, 200);
  const Json& d = e["data"];
  // Comparing the whole key list catches an added field as well as a missing one. The expected
  // names stand in alphabetical order, which is how a default nlohmann::json object iterates.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bytesRead", "content", "eof", "offset", "path", "sizeBytes"}));
  EXPECT_EQ(d["content"], big);
  EXPECT_EQ(d["path"], (h.g() / "big.txt").native());  // the link's target
  EXPECT_EQ(d["sizeBytes"], 262148u);
  EXPECT_EQ(d["eof"], false);
  // The default range is 64 KiB.
  EXPECT_EQ(h.data("files_read", Json{{"path", (h.g() / "big.txt").native()}})["bytesRead"], 65536u);
}

TEST(Read, SpecialFilesAreRefusedWithoutBlocking) {
  Granted h;
  ASSERT_EQ(::mkfifo((h.g() / "pipe").c_str(), 0644), 0);
  // Opening a FIFO for reading would wait for a writer; it is refused as
  // not a regular file instead.
  EXPECT_EQ(h.outcome("files_read", Json{{"path", (h.g() / "pipe").native()}}),
            "NOT_A_FILE: The path is not a regular file.");
  // The pipe has no reader, so a blocking open for writing would hang the test. The append has to
  // come back with its general open error instead.
  EXPECT_EQ(h.outcome("files_write", Json{{"path", (h.g() / "pipe").native()}, {"content", "x"}, {"mode", "append"}}),
            "FILE_IO_ERROR: Could not open the file for append.");
  // A link whose target leaves the grants is judged by its target.
  fs::create_symlink(h.outside() / "secret", h.g() / "escape");
  // The target exists by the time of the read, so the refusal can only come from where it lies,
  // not from a dangling link.
  write_text(h.outside() / "secret", "no");
  EXPECT_EQ(h.outcome("files_read", Json{{"path", (h.g() / "escape").native()}}),
            "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova.");
}

// Linux limits a path given to a system call to 4096 bytes including the closing NUL, so this path
// is one byte too long to open in one call. The tree is therefore built one component at a time,
// relative to an open folder.
TEST(Read, AFileWhosePathIsExactly4096BytesIsRead) {
  Granted h;
  std::string p = h.g().native();
  int dir = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Each turn adds 201 bytes, the slash and a name of 200. The loop ends with p between 3886 and
  // 4086 bytes, which leaves 9 to 209 for the leaf: never empty, and below the 255-byte limit on a
  // name.
  while (p.size() + 211 <= 4096) {
    const std::string name(200, 'n');
    ASSERT_EQ(::mkdirat(dir, name.c_str(), 0700), 0);
    // The next folder is opened before the current one is closed, since the open is relative to
    // it. After the loop, dir is the deepest folder and serves to make and later unlink the leaf.
    int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    p += "/" + name;
  }
  // One byte of the 4096 is kept for the slash: p.size() + 1 + (4095 - p.size()) = 4096.
  const std::string leaf(4095 - p.size(), 'f');
  int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "edge", 4), 4);
  ::close(fd);
  p += "/" + leaf;
  ASSERT_EQ(p.size(), 4096u);
  Json e = h.exec("files_read", Json{{"path", p}, {"offset", 0}, {"maxBytes", 10}});
  EXPECT_EQ(e["success"], true) << testing::envelope_error(e);
  EXPECT_EQ(e["data"].value("content", ""), "edge");
  ::unlinkat(dir, leaf.c_str(), 0);  // too long a path for the folder's clean-up to remove
  ::close(dir);
}

// The rows run in order and share files, so moving one can change the result of another.
// exists.txt is refused for create and still holds "old" when the later append reaches it.
TEST(Write, ModesSizesAndChecks) {
  Granted h;
  write_text(h.g() / "exists.txt", "old");
  fs::create_directories(h.g() / "dir");
  fs::create_symlink(h.g() / "gone", h.g() / "dangling");
  // Exactly 512 KiB, the largest payload accepted; one more byte is refused.
  const std::string big(524288, 'b');

  struct Case {
    std::string path;
    std::string content;
    // Matched with case, so "Create" is invalid. Both append and overwrite make a file that is
    // missing.
    std::string mode;
    // The size is that of the whole file after the write, in bytes: "old" plus "+more" is 3 + 5 =
    // 8, and "héllo" is 6 because é takes two.
    std::string expected;  // "ok <sizeBytes>" or "CODE: sentence"
  } cases[] = {
      {(h.g() / "new.txt").native(), "héllo", "create", "ok 6"},
      {(h.g() / "exists.txt").native(), "x", "create", "ALREADY_EXISTS: The destination already exists."},
      {(h.g() / "dir").native(), "x", "create", "ALREADY_EXISTS: The destination already exists."},
      {(h.g() / "big.txt").native(), big, "create", "ok 524288"},
      {(h.g() / "toobig.txt").native(), big + "b", "create", "FILE_TOO_LARGE: The write payload exceeds 512 KiB."},
      // The size is checked before the path.
      {"relative", big + "b", "create", "FILE_TOO_LARGE: The write payload exceeds 512 KiB."},
      {(h.g() / "appended.txt").native(), "one", "append", "ok 3"},
      {(h.g() / "exists.txt").native(), "+more", "append", "ok 8"},
      {(h.g() / "fresh.txt").native(), "made", "overwrite", "ok 4"},
      {(h.g() / "dir").native(), "x", "overwrite", "NOT_A_FILE: The destination is a directory."},
      {(h.g() / "a.txt").native(), "x", "Create", "INVALID_MODE: mode must be create, overwrite, or append."},
      {(h.g() / "no/such/dir/a.txt").native(), "x", "create",
       "PARENT_NOT_FOUND: The destination parent does not exist."},
      // The parent is checked before the mode.
      {(h.g() / "no/a.txt").native(), "x", "bogus", "PARENT_NOT_FOUND: The destination parent does not exist."},
      {(h.ro() / "a.txt").native(), "x", "create", "GRANT_READ_ONLY: The matching folder grant is read-only."},
      {(h.outside() / "a.txt").native(), "x", "create",
       "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova."},
  };
  for (const auto& c : cases) {
    Json e = h.exec("files_write", Json{{"path", c.path}, {"content", c.content}, {"mode", c.mode}});
    std::string got = e["success"] == true ? "ok " + std::to_string(e["data"]["sizeBytes"].get<std::uint64_t>())
                                           : testing::envelope_error(e);
    EXPECT_EQ(got, c.expected) << c.path << " " << c.mode;
  }
  EXPECT_EQ(read_file(h.g() / "new.txt"), "héllo");
  EXPECT_EQ(read_file(h.g() / "exists.txt"), "old+more");
  EXPECT_FALSE(fs::exists(h.g() / "no"));  // no directory is made
  // A dangling link counts as something there for "create".
  EXPECT_EQ(h.outcome("files_write", Json{{"path", (h.g() / "dangling").native()}, {"content", "x"}}),
            "ALREADY_EXISTS: The destination already exists.");
  // A create that followed the link would have made its target.
  EXPECT_FALSE(fs::exists(h.g() / "gone"));
  // "create" is the default mode.
  EXPECT_EQ(h.outcome("files_write", Json{{"path", (h.g() / "new.txt").native()}, {"content", "x"}}),
            "ALREADY_EXISTS: The destination already exists.");
  EXPECT_EQ(h.outcome("files_write", Json{{"path", (h.g() / "x.txt").native()}, {"content", 5}}),
            "INVALID_PAYLOAD: The command payload is invalid.");
}

TEST(Write, OverwriteReplacesThroughLinksAndKeepsPermissions) {
  Granted h;
  write_text(h.g() / "private.txt", "secret one");
  // Replacing the file gives the name a new inode, whose mode does not follow from the old one.
  // 0600 must be carried over, or an overwrite would open private content to other users.
  ASSERT_EQ(::chmod((h.g() / "private.txt").c_str(), 0600), 0);
  write_text(h.g() / "target.txt", "old target");
  fs::create_symlink(h.g() / "target.txt", h.g() / "link.txt");
  // A second hard link keeps the old content: the file is replaced, not rewritten.
  fs::create_hard_link(h.g() / "private.txt", h.g() / "hard.txt");

  Json d = h.data("files_write",
                  Json{{"path", (h.g() / "private.txt").native()}, {"content", "secret two"}, {"mode", "overwrite"}});
  // The whole object is compared, so an extra field would fail as well.
  EXPECT_EQ(d, (Json{{"path", (h.g() / "private.txt").native()}, {"sizeBytes", 10}}));
  EXPECT_EQ(read_file(h.g() / "private.txt"), "secret two");
  EXPECT_EQ(testing::mode_of(h.g() / "private.txt"), 0600u);  // never world-readable
  EXPECT_EQ(read_file(h.g() / "hard.txt"), "secret one");

  d = h.data("files_write", Json{{"path", (h.g() / "link.txt").native()}, {"content", "new"}, {"mode", "overwrite"}});
  // The link is resolved first and its target replaced. Replacing the link's own name would turn
  // link.txt into a regular file and leave "old target" in place.
  EXPECT_EQ(d["path"], (h.g() / "target.txt").native());
  EXPECT_TRUE(fs::is_symlink(h.g() / "link.txt"));
  EXPECT_EQ(read_file(h.g() / "target.txt"), "new");
  // A finished overwrite leaves none of its temporary files beside the target.
  EXPECT_TRUE(testing::names_with_prefix(h.g(), ".qova-write-").empty());
}

TEST(Mkdir, PlainAndRecursive) {
  Granted h;
  fs::create_directories(h.g() / "have");
  write_text(h.g() / "file", "x");
  struct Case {
    std::string path;
    // Besides making missing parents, true accepts a directory that is already there, which false
    // reports as an error. It does not help when a regular file is in the way, either as the last
    // name or as a parent.
    bool recursive;
    std::string expected;
  } cases[] = {
      {(h.g() / "have").native(), true, "ok"},
      {(h.g() / "have").native(), false, "FILE_IO_ERROR: Could not create the directory."},
      {(h.g() / "one").native(), false, "ok"},
      {(h.g() / "miss/deeper").native(), false, "FILE_IO_ERROR: Could not create the directory."},
      {(h.g() / "miss2/deeper/deepest").native(), true, "ok"},
      {(h.g() / "file").native(), true, "FILE_IO_ERROR: Could not create the directory."},
      {(h.g() / "file/sub").native(), true, "FILE_IO_ERROR: Could not create the directory."},
      {(h.ro() / "sub").native(), true, "GRANT_READ_ONLY: The matching folder grant is read-only."},
      // "." names nothing in a part that does not exist yet.
      {(h.g() / "nd/./x").native(), true, "INVALID_PATH: The path contains an invalid component."},
      {(h.g() / "have/./x").native(), true, "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.outcome("files_mkdir", Json{{"path", c.path}, {"recursive", c.recursive}}), c.expected) << c.path;
  EXPECT_TRUE(fs::is_directory(h.g() / "miss2/deeper/deepest"));
  // The failed calls leave nothing behind: no parent is made without recursive, and the invalid
  // "." is refused before "nd" is created.
  EXPECT_FALSE(fs::exists(h.g() / "miss"));
  EXPECT_FALSE(fs::exists(h.g() / "nd"));
  // ".." is accepted here because "have" exists, and the answer gives the resolved path, not the
  // one sent. The parent is present, so the omitted recursive flag makes no difference.
  EXPECT_EQ(h.data("files_mkdir", Json{{"path", (h.g() / "have/../made").native()}}),
            (Json{{"path", (h.g() / "made").native()}}));
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
