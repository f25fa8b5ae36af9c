// Streamed exports and one-shot saves through their command rows, with a
// scripted save dialog.
#include "src/files/exports.h"
#include "src/files/recovery.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/base/base64.h"
#include "platform/base/fd.h"
#include "platform/base/uuid.h"
#include "src/files/commands.h"
#include "src/files/export_commands.h"
#include "src/files/state.h"
#include "support.h"
#include "support/intruders.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class ScriptedSavePicker : public SavePicker {
 public:
  using Step = std::function<SaveOutcome(std::string_view)>;
  void push(SaveOutcome o) {
    push([o](std::string_view) { return o; });
  }
  void push(Step s) {
    std::lock_guard g(mutex_);
    script_.push_back(std::move(s));
  }
  SaveOutcome pick_save_path(std::string_view name) override {
    Step next;
    {
      std::lock_guard g(mutex_);
      names_.emplace_back(name);
      if (script_.empty()) return SaveClosed{};
      next = std::move(script_.front());
      script_.pop_front();
    }
    return next(name);
  }
  std::vector<std::string> names() {
    std::lock_guard g(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<std::string> names_;
};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Names in `dir` that start with the temporary prefix.
std::vector<std::string> temps_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".qova-save-")) out.push_back(e.path().filename());
  return out;
}

struct Exports {
  Exports() {
    register_export_commands(table);
    states.manage<AppFilesState>(state);
    states.manage<SavePicker>(picker);
  }
  SharedExportRegistry registry() const { return state->exports(); }

  commands::Answer call(const std::string& name, Json args, const std::string& label = "main") {
    commands::Call c(name, std::move(args), label, &states);
    return table.find(name)->body(c);
  }
  commands::Answer chunk(const std::string& handle, const std::string& offset, const std::string& body,
                         const std::string& label = "main") {
    commands::RawRequest raw;
    raw.body = bytes_of(body);
    raw.headers = {{"X-Qova-Export-Handle", handle}, {"x-qova-export-offset", offset}};
    commands::Call c("append_file_export_chunk", std::move(raw), label, &states);
    return table.find("append_file_export_chunk")->body(c);
  }
  // The row's quick body on a chunk, as the main thread runs it: its
  // answer (or nothing), and the bytes the call still holds after it.
  std::pair<std::optional<commands::Answer>, std::size_t> quick_chunk(const std::string& handle,
                                                                      const std::string& offset, std::string body) {
    commands::RawRequest raw;
    raw.body = bytes_of(body);
    raw.headers = {{"x-qova-export-handle", handle}, {"x-qova-export-offset", offset}};
    commands::Call c("append_file_export_chunk", std::move(raw), "main", &states);
    auto a = table.find("append_file_export_chunk")->quick(c);
    after_answer = c.take_after_answer();
    return {std::move(a), c.raw_body()->size()};
  }
  // What the last quick_chunk left for after its answer (the dispatcher
  // runs it once the answer is out).
  std::vector<std::function<void()>> after_answer;
  // "ok", "null", the JSON text of a value, or the rejection.
  static std::string text(const commands::Answer& a) {
    if (!a) return a.error().message;
    const Json& j = std::get<Json>(a->value);
    return j.is_null() ? "null" : j.is_string() ? j.get<std::string>() : j.dump();
  }
  std::string begin(const fs::path& dest, const std::string& label = "main") {
    picker->push(SavePath{dest});
    return text(call("begin_file_export", Json{{"suggestedName", "x.bin"}}, label));
  }

  TempDir tmp;
  commands::Table table;
  commands::StateRegistry states;
  std::shared_ptr<AppFilesState> state = AppFilesState::load(tmp / "data");
  std::shared_ptr<ScriptedSavePicker> picker = std::make_shared<ScriptedSavePicker>();
};

TEST(SafeLeafName, TrimsAndReplaces) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "download"},
      {" \t\n ", "download"},
      {"\u00a0\u3000", "download"},  // Unicode white space
      {" a/b:c?.txt ", "a_b_c_.txt"},
      {"\\*\"<>|", "______"},
      {"\u2003report 1.pdf\u2029", "report 1.pdf"},
      {"a\tb", "a\tb"},  // inner white space and control characters stay
      {"..", ".."},
      {"na\u00efve.txt", "na\u00efve.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_leaf_name(c.in), c.out) << c.in;
}

TEST(Exports, ChunksFinishIntoTheExactBytes) {
  Exports x;
  const fs::path dest = x.tmp / "out.bin";
  testing::write_text(dest, "old content");
  std::string handle = x.begin(dest);
  ASSERT_EQ(handle.size(), 36u) << handle;
  EXPECT_EQ(handle, qova::base::Uuid::parse(handle)->to_string());
  EXPECT_EQ(x.picker->names(), std::vector<std::string>{"x.bin"});
  auto temps = temps_in(x.tmp.path());
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_TRUE(temps[0].ends_with(".tmp"));

  std::string expected;
  std::uint64_t offset = 0;
  for (int i = 0; i < 5; ++i) {
    std::string part(i == 2 ? kMaxExportChunkBytes : 1000 + i, static_cast<char>('a' + i));
    part[0] = '\0';
    EXPECT_EQ(Exports::text(x.chunk(handle, std::to_string(offset), part)), "null");
    offset += part.size();
    expected += part;
  }
  // Any standard form of the handle names the same export.
  std::string upper = handle;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Exports::text(x.chunk(upper, "+" + std::to_string(offset), "tail")), "null");
  expected += "tail";
  std::string simple = qova::base::Uuid::parse(handle)->to_simple();
  EXPECT_EQ(Exports::text(x.call("finish_file_export", Json{{"handle", simple}})), dest.native());
  EXPECT_EQ(testing::read_file(dest), expected);
  EXPECT_TRUE(temps_in(x.tmp.path()).empty());
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(x.registry()->live(), 0u);
  // Finished: no longer there.
  EXPECT_EQ(Exports::text(x.call("cancel_file_export", Json{{"handle", handle}})),
            "The file export is no longer active.");
  EXPECT_EQ(testing::read_file(dest), expected);
}

TEST(Exports, LongerThanTheWritebackLagEveryByteLands) {
  // Well past kWritebackLag, so the writes wait for the disk: in whole
  // chunks, and in uneven ones whose writeback starts and waits in ranges
  // that straddle chunks. Finished, or cancelled while the disk trails.
  TempDir t;
  const std::uint64_t total = 3 * kWritebackLag + 12'345;
  for (std::size_t size : {kMaxExportChunkBytes, std::size_t{333'333}}) {
    for (bool finish : {true, false}) {
      const fs::path dest = t / fmt::format("out-{}-{}.bin", size, finish);
      auto s = ExportSession::open(dest);
      ASSERT_TRUE(s) << s.error().message;
      std::string expected;
      for (std::uint64_t at = 0; at < total;) {
        std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(size, total - at));
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((at + i) % 251);
        expected.append(chunk.begin(), chunk.end());
        const std::uint64_t next = at + chunk.size();
        ASSERT_TRUE(s->append(at, std::move(chunk))) << at;
        at = next;
      }
      if (finish) {
        auto done = s->finish();
        ASSERT_TRUE(done) << done.error().message;
        EXPECT_EQ(*done, dest.native());
        EXPECT_TRUE(testing::read_file(dest) == expected) << size;
      } else {
        s->discard();
        EXPECT_FALSE(fs::exists(dest));
      }
      EXPECT_TRUE(temps_in(t.path()).empty()) << size << finish;
    }
  }
}

TEST(Exports, FlushedBytesLeaveTheCacheBeforeTheFinish) {
  // The flushes bring an export to the disk while it goes on, and its pages
  // do not stay in the cache: once the writes settle, what lies a lag
  // behind the end is no longer resident.
  TempDir t("/var/tmp");
  struct statfs fs_info {};
  if (::statfs(t.path().c_str(), &fs_info) != 0 || fs_info.f_type == TMPFS_MAGIC)
    GTEST_SKIP() << "needs a disk-backed /var/tmp";
  const std::uint64_t total = 2 * kWritebackLag + kFlushStep;
  auto s = ExportSession::open(t / "out.bin");
  ASSERT_TRUE(s) << s.error().message;
  for (std::uint64_t at = 0; at < total; at += kMaxExportChunkBytes)
    ASSERT_TRUE(s->append(at, std::vector<std::uint8_t>(kMaxExportChunkBytes, static_cast<std::uint8_t>(at >> 20))));
  ASSERT_TRUE(s->settle());

  qova::base::UniqueFd fd(::open(s->temp_path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const std::size_t span = kWritebackLag;
  void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  std::vector<unsigned char> resident(span / static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  ASSERT_EQ(::mincore(map, span, resident.data()), 0);
  ::munmap(map, span);
  const auto kept = std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; });
  // A few pages may still sit in per-CPU batches; a cache that kept the
  // export would hold all of them.
  EXPECT_LT(kept, static_cast<std::ptrdiff_t>(resident.size() / 4));

  auto done = s->finish();
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(fs::file_size(t / "out.bin"), total);
}

TEST(Exports, WholePagesAndPartialOnesLandExactly) {
  // Chunks that start on pages, ones that start mid-page after an uneven
  // chunk, ones that never hold a whole page, and none at all; on the disk
  // and on tmpfs.
  constexpr std::size_t kMiB = kMaxExportChunkBytes;
  struct Pattern {
    std::string name;
    std::vector<std::size_t> sizes;
  };
  const std::vector<Pattern> patterns = {
      {"whole", {kMiB, kMiB, kMiB}},
      {"uneven", {kMiB, 1000, kMiB, kMiB, 70'000, 4096 * 20 + 1}},
      {"pages less one", std::vector<std::size_t>(40, 4095)},
      {"one empty chunk", {0}},  // refused: nothing but an empty file
  };
  for (const std::string root : {"/var/tmp", "/dev/shm"}) {
    if (!fs::is_directory(root)) continue;
    TempDir t(root);
    for (const auto& p : patterns) {
      const fs::path dest = t / (p.name + ".bin");
      auto s = ExportSession::open(dest);
      ASSERT_TRUE(s) << root << " " << s.error().message;
      std::string expected;
      std::uint64_t at = 0;
      for (std::size_t size : p.sizes) {
        std::vector<std::uint8_t> chunk(size);
        for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<std::uint8_t>((at + i) % 251);
        const std::string bytes(chunk.begin(), chunk.end());
        auto appended = s->append(at, std::move(chunk));
        if (size == 0) {
          EXPECT_EQ(appended.error().message, "The file chunk must contain at most 1 MiB.");
          continue;
        }
        ASSERT_TRUE(appended) << root << " " << p.name << " " << at;
        expected += bytes;
        at += size;
      }
      auto done = s->finish();
      ASSERT_TRUE(done) << root << " " << p.name << " " << done.error().message;
      EXPECT_TRUE(testing::read_file(dest) == expected) << root << " " << p.name;
      EXPECT_EQ(fs::file_size(dest), expected.size()) << root << " " << p.name;
    }
    EXPECT_TRUE(temps_in(t.path()).empty()) << root;
  }
}

TEST(Exports, AppendRefusesBadChunksInOrder) {
  Exports x;
  std::string handle = x.begin(x.tmp / "out.bin");
  ASSERT_EQ(Exports::text(x.chunk(handle, "0", "abc")), "null");
  const std::string big(kMaxExportChunkBytes + 1, 'x');
  struct Case {
    std::optional<std::string> handle, offset;
    std::optional<std::string> body;  // nullopt: a JSON call
    std::string label;
    std::string expected;
  } cases[] = {
      {std::nullopt, "3", "d", "main", "Missing file export handle."},
      {"caf\xC3\xA9", "3", "d", "main", "Missing file export handle."},
      {handle, std::nullopt, "d", "main", "Invalid file export offset."},
      {handle, "", "d", "main", "Invalid file export offset."},
      {handle, "+", "d", "main", "Invalid file export offset."},
      {handle, "-5", "d", "main", "Invalid file export offset."},
      {handle, "1.5", "d", "main", "Invalid file export offset."},
      {handle, " 3", "d", "main", "Invalid file export offset."},
      {handle, "18446744073709551616", "d", "main", "Invalid file export offset."},
      {handle, "3", "", "main", "The file chunk must be raw bytes of at most 1 MiB."},
      {handle, "3", big, "main", "The file chunk must be raw bytes of at most 1 MiB."},
      // A JSON call carries no headers at all.
      {handle, "3", std::nullopt, "main", "Missing file export handle."},
      {"not-a-uuid", "3", "d", "main", "Invalid file export handle."},
      {"00000000-0000-4000-8000-000000000000", "3", "d", "main", "The file export is no longer active."},
      {handle, "3", "d", "launcher", "The file export is no longer active."},
      {handle, "0", "d", "main", "The file chunks arrived out of order."},
      {handle, "4", "d", "main", "The file chunks arrived out of order."},
      {handle, "18446744073709551615", "d", "main", "The file chunks arrived out of order."},
  };
  for (const auto& c : cases) {
    commands::Answer a;
    if (c.body) {
      commands::RawRequest raw;
      raw.body = bytes_of(*c.body);
      if (c.handle) raw.headers.push_back({"x-qova-export-handle", *c.handle});
      if (c.offset) raw.headers.push_back({"x-qova-export-offset", *c.offset});
      commands::Call call("append_file_export_chunk", std::move(raw), c.label, &x.states);
      a = x.table.find("append_file_export_chunk")->body(call);
    } else {
      a = x.call("append_file_export_chunk", Json{{"handle", handle}}, c.label);
    }
    EXPECT_EQ(Exports::text(a), c.expected) << c.handle.value_or("-") << " " << c.offset.value_or("-");
  }
  // None of them wrote anything or disturbed the export.
  EXPECT_EQ(Exports::text(x.chunk(handle, "3", "d")), "null");
  EXPECT_EQ(Exports::text(x.call("finish_file_export", Json{{"handle", handle}}, "launcher")),
            "The file export is no longer active.");
  EXPECT_EQ(Exports::text(x.call("cancel_file_export", Json{{"handle", handle}}, "launcher")),
            "The file export is no longer active.");
  EXPECT_EQ(Exports::text(x.call("finish_file_export", Json{{"handle", handle}})), (x.tmp / "out.bin").native());
  EXPECT_EQ(testing::read_file(x.tmp / "out.bin"), "abcd");
}

TEST(Exports, DialogAnswersAndCancels) {
  Exports x;
  x.picker->push(SaveDismissed{});
  EXPECT_EQ(Exports::text(x.call("begin_file_export", Json{{"suggestedName", "  "}})), "null");
  EXPECT_EQ(x.picker->names().back(), "download");
  x.picker->push(SaveClosed{});
  EXPECT_EQ(Exports::text(x.call("begin_file_export", Json{{"suggestedName", "a"}})),
            "The save dialog closed unexpectedly.");
  x.picker->push(SaveUri{"sftp://host/a"});
  EXPECT_EQ(Exports::text(x.call("begin_file_export", Json{{"suggestedName", "a"}})),
            "Only local filesystem destinations are supported.");
  x.picker->push(SavePath{"relative/a"});
  EXPECT_EQ(Exports::text(x.call("begin_file_export", Json{{"suggestedName", "a"}})),
            "Only local filesystem destinations are supported.");
  x.picker->push(SavePath{"/"});
  EXPECT_EQ(Exports::text(x.call("begin_file_export", Json{{"suggestedName", "a"}})),
            "The save destination has no parent folder.");
  EXPECT_EQ(x.begin(x.tmp / "missing/a.bin"), "Couldn't prepare the file for saving.");
  EXPECT_TRUE(temps_in(x.tmp.path()).empty());

  // A page load while the dialog is open: no export, no temporary file.
  x.picker->push([&](std::string_view) -> SaveOutcome {
    cancel_exports_for_owner(x.registry(), "main").wait();
    return SavePath{x.tmp / "late.bin"};
  });
  EXPECT_EQ(Exports::text(x.call("begin_file_export", Json{{"suggestedName", "a"}})), "null");
  EXPECT_TRUE(temps_in(x.tmp.path()).empty());
  EXPECT_EQ(x.registry()->live(), 0u);
  // Another label's page load does not matter.
  x.picker->push([&](std::string_view) -> SaveOutcome {
    cancel_exports_for_owner(x.registry(), "launcher").wait();
    return SavePath{x.tmp / "kept.bin"};
  });
  std::string kept = Exports::text(x.call("begin_file_export", Json{{"suggestedName", "a"}}));
  EXPECT_EQ(kept.size(), 36u) << kept;

  EXPECT_EQ(Exports::text(x.call("cancel_file_export", Json{{"handle", kept}})), "null");
  EXPECT_TRUE(temps_in(x.tmp.path()).empty());
  EXPECT_EQ(Exports::text(x.call("cancel_file_export", Json{{"handle", kept}})),
            "The file export is no longer active.");
  EXPECT_EQ(Exports::text(x.call("cancel_file_export", Json{{"handle", "zz"}})), "Invalid file export handle.");
  EXPECT_FALSE(fs::exists(x.tmp / "kept.bin"));
}

TEST(Exports, AtMostEightLiveAndOwnerCancellation) {
  Exports x;
  std::vector<std::string> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(x.begin(x.tmp / fmt::format("f{}.bin", i), i < 5 ? "main" : "launcher"));
  EXPECT_EQ(temps_in(x.tmp.path()).size(), 8u);
  EXPECT_EQ(x.begin(x.tmp / "ninth.bin"), "Too many file exports are already running.");
  EXPECT_EQ(x.picker->names().size(), 9u);  // the dialog was still shown
  EXPECT_EQ(temps_in(x.tmp.path()).size(), 8u);

  // The launcher's window goes: only its exports end.
  cancel_file_work_for_webview(x.states, "launcher");
  qova::testing::wait_until([&] { return temps_in(x.tmp.path()).size() == 5; });
  EXPECT_EQ(temps_in(x.tmp.path()).size(), 5u);
  EXPECT_EQ(Exports::text(x.chunk(handles[6], "0", "x", "launcher")), "The file export is no longer active.");
  EXPECT_EQ(Exports::text(x.chunk(handles[0], "0", "x")), "null");
  // Room again: a new export of the launcher works (its generation moved on
  // before this dialog opened).
  EXPECT_EQ(x.begin(x.tmp / "again.bin", "launcher").size(), 36u);

  cancel_exports_for_owner(x.registry(), "main").wait();
  EXPECT_EQ(temps_in(x.tmp.path()).size(), 1u);
  EXPECT_EQ(x.registry()->live(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(fs::exists(x.tmp / fmt::format("f{}.bin", i)));
}

TEST(Exports, FailuresLeaveNoTemporaryFile) {
  Exports x;
  // Nothing appended: an empty file.
  std::string empty = x.begin(x.tmp / "empty.bin");
  EXPECT_EQ(Exports::text(x.call("finish_file_export", Json{{"handle", empty}})), (x.tmp / "empty.bin").native());
  EXPECT_EQ(fs::file_size(x.tmp / "empty.bin"), 0u);

  // The destination became a folder: the rename fails, the temp goes.
  std::string h = x.begin(x.tmp / "dir");
  ASSERT_EQ(Exports::text(x.chunk(h, "0", "data")), "null");
  fs::create_directories(x.tmp / "dir/inside");
  EXPECT_EQ(Exports::text(x.call("finish_file_export", Json{{"handle", h}})), "Couldn't commit the saved file.");
  EXPECT_TRUE(temps_in(x.tmp.path()).empty());
  EXPECT_EQ(Exports::text(x.call("finish_file_export", Json{{"handle", h}})), "The file export is no longer active.");

  // A broken registry: begin refuses before the dialog; the owner's
  // clean-up goes through it anyway.
  std::string live = x.begin(x.tmp / "live.bin");
  x.registry()->data().lock_ignoring_poison().poison();
  std::size_t shown = x.picker->names().size();
  EXPECT_EQ(Exports::text(x.call("begin_file_export", Json{{"suggestedName", "a"}})),
            "The file export registry is unavailable.");
  EXPECT_EQ(x.picker->names().size(), shown);
  EXPECT_EQ(Exports::text(x.chunk(live, "0", "x")), "The file export registry is unavailable.");
  cancel_exports_for_owner(x.registry(), "main").wait();
  EXPECT_TRUE(temps_in(x.tmp.path()).empty());
}

// Another process swaps the export's temporary file while it is written:
// the finish refuses at once, puts nothing in place and removes nothing of
// theirs.
TEST(Exports, WhatTakesTheTemporaryNameIsNeitherRenamedIntoPlaceNorRemoved) {
  std::vector<qova::testing::Intruder> cases = qova::testing::intruders();
  cases.push_back({"regular file", fs::file_type::regular,
                   [](const fs::path& at, const fs::path&) { testing::write_text(at, "theirs"); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t, outside;
    testing::write_text(outside / "victim", "outside");
    const fs::path dest = t / "out.bin";
    testing::write_text(dest, "old");
    auto s = ExportSession::open(dest);
    ASSERT_TRUE(s) << s.error().message;
    const std::vector<std::uint8_t> bytes(kMaxExportChunkBytes, 7);
    ASSERT_TRUE(s->append(0, std::span<const std::uint8_t>(bytes)));
    const fs::path temp = s->temp_path();
    fs::remove(temp);
    c.make(temp, outside.path());

    const auto began = std::chrono::steady_clock::now();
    auto done = s->finish();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, export_msg::kCommitFailed);
    s->discard();
    EXPECT_EQ(fs::symlink_status(dest).type(), fs::file_type::regular);
    EXPECT_EQ(testing::read_file(dest), "old");
    EXPECT_EQ(fs::symlink_status(temp).type(), c.type);
    EXPECT_EQ(testing::read_file(outside / "victim"), "outside");
  }
}

TEST(Exports, TemporaryFilesLeftByACrashGoAtTheNextStart) {
  TempDir t;
  const fs::path data = t / "data", saves = t / "saves";
  fs::create_directories(saves);
  fs::create_directories(data);
  // A user's file listed in the record (an edited record) is not ours.
  testing::write_text(saves / "keep.tmp", "user");
  const fs::path lookalike = saves / (".qova-save-" + qova::base::Uuid::v4().to_string() + ".tmp");
  testing::write_text(lookalike, "the user's own");
  // The app is killed while two exports are open.
  std::string child = testing::run_in_child(
      [&]() -> std::string {
        start_file_temp_record(data / kFileTempRecordName, GrantStore{});
        auto a = ExportSession::open(saves / "a.bin");
        auto b = ExportSession::open(saves / "b.bin");
        if (!a || !b) return "open failed";
        std::uint8_t byte = 7;
        if (!a->write_all({&byte, 1})) return "write failed";
        auto done = ExportSession::open(saves / "c.bin");  // finished: no longer live
        if (!done || !done->finish()) return "finish failed";
        testing::write_text(data / kFileTempRecordName, testing::read_file(data / kFileTempRecordName) +
                                                            (saves / "keep.tmp").native() + '\0' + lookalike.native() +
                                                            '\0');
        ::_exit(0);  // no clean-up runs
      },
      /*as_nobody=*/false);
  EXPECT_EQ(child, "");  // the child left without a word
  ASSERT_EQ(temps_in(saves).size(), 3u);
  // An older run kept its exports' temporaries in a record of their own,
  // by name alone: nothing says a file of that name is the one it made, so
  // the files stay and only the record goes.
  const fs::path old = saves / (".qova-save-" + qova::base::Uuid::v4().to_string() + ".tmp");
  testing::write_text(old, "left by an older run");
  testing::write_text(data / kExportTempRecordName, old.native() + '\0' + (saves / "keep.tmp").native() + '\0');
  auto state = AppFilesState::load(data);
  auto left = temps_in(saves);
  std::sort(left.begin(), left.end());
  std::vector<std::string> want{lookalike.filename().string(), old.filename().string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(saves / "keep.tmp"));
  EXPECT_TRUE(fs::exists(saves / "c.bin"));
  EXPECT_FALSE(fs::exists(data / kExportTempRecordName));
  EXPECT_FALSE(fs::exists(data / kFileTempRecordName));
}

TEST(Exports, AnExportKilledAsItsTemporaryIsMadeLeavesNothingAfterTheNextStart) {
  TempDir t;
  const fs::path data = t / "data", saves = t / "saves";
  fs::create_directories(saves);
  fs::create_directories(data);
  std::string child = testing::run_in_child(
      [&]() -> std::string {
        start_file_temp_record(data / kFileTempRecordName, GrantStore{});
        set_crash_handler([](std::string_view step) {
          if (step == "save-temp-made") ::_exit(0);  // no clean-up runs
        });
        (void)ExportSession::open(saves / "a.bin");
        return "the step was not reached";
      },
      /*as_nobody=*/false);
  EXPECT_EQ(child, "");
  ASSERT_EQ(temps_in(saves).size(), 1u) << "the kill left no temporary";
  auto state = AppFilesState::load(data);
  EXPECT_EQ(temps_in(saves), std::vector<std::string>{});
}

// For a child: a file may not grow past 1 MiB, and a write past that fails
// (instead of the signal ending the child).
bool limit_files_to_one_mib() {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit lim{1 << 20, 1 << 20};
  return ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
}

TEST(Exports, AFailedWriteClosesTheExport) {
  TempDir t;
  // In a child limited to 1 MiB files, a write past the limit fails. Chunks
  // are written behind, so the failure shows on the next append, or at
  // finish; either way the export is closed and its temporary file goes.
  std::string out = testing::run_in_child(
      [&]() -> std::string {
        if (!limit_files_to_one_mib()) return "setrlimit";
        std::vector<std::uint8_t> chunk(700'000, 1);
        for (bool by_finish : {false, true}) {
          auto s = ExportSession::open(t / "big.bin");
          if (!s) return s.error().message;
          if (!s->append(0, chunk)) return "first append failed";
          if (!s->append(700'000, chunk)) return "second append refused before its write";
          if (by_finish) {
            auto fin = s->finish();
            if (fin || fin.error().message != "Couldn't write the file.") return "finish after a failed write";
          } else {
            // Reported by one of the next appends (at most kWritesBehind later).
            std::uint64_t at = 1'400'000;
            std::optional<std::string> refusal;
            for (std::size_t i = 0; i < kWritesBehind && !refusal; ++i) {
              auto next = s->append(at, chunk);
              if (!next)
                refusal = next.error().message;
              else
                at += chunk.size();
            }
            if (refusal != "Couldn't write the file.") return "no append reported the failed write";
            auto after = s->append(at, chunk);
            if (after || after.error().message != "The file export is no longer active.") return "append after";
          }
          auto fin = s->finish();
          if (fin || fin.error().message != "The file export is no longer active.") return "finish of a closed export";
          Path temp = s->temp_path();
          { auto gone = std::move(*s); }
          if (fs::exists(temp)) return "temp left";
          if (fs::exists(t / "big.bin")) return "destination written";
        }
        return "";
      },
      false);
  EXPECT_EQ(out, "");
}

TEST(Exports, OnTheMainThreadAChunkIsAppendedOnlyWhenNothingMustWait) {
  // The quick body appends a well-formed chunk of a free, live export at
  // once; a chunk it would have to wait for (a lock taken elsewhere), or a
  // call it would have to refuse, is left whole to the blocking body.
  Exports x;
  const fs::path dest = x.tmp / "quick.bin";
  const std::string handle = x.begin(dest);
  auto [first, kept] = x.quick_chunk(handle, "0", "abc");
  ASSERT_TRUE(first);
  EXPECT_EQ(Exports::text(*first), "null");
  EXPECT_EQ(kept, 0u);  // the bytes went on to the write
  // Which waits for the work left for after the answer.
  const auto temps = temps_in(x.tmp.path());
  ASSERT_EQ(temps.size(), 1u);
  const fs::path temp = x.tmp / temps[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a while in which nothing may be written
  EXPECT_EQ(fs::file_size(temp), 0u) << "the write started before the answer";
  ASSERT_EQ(x.after_answer.size(), 1u);
  x.after_answer[0]();
  qova::testing::wait_until([&] { return fs::file_size(temp) == 3; });
  EXPECT_EQ(fs::file_size(temp), 3u);

  // Its own refusals read as the blocking body's.
  auto [again, kept_again] = x.quick_chunk(handle, "0", "abc");
  ASSERT_TRUE(again);
  EXPECT_EQ(Exports::text(*again), "The file chunks arrived out of order.");
  EXPECT_EQ(kept_again, 3u);

  for (auto [h, offset, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {handle, "x", "def"},
           {"not-a-handle", "3", "def"},
           {handle, "3", ""},
           {qova::base::Uuid::v4().to_string(), "3", "def"}}) {
    auto [a, left] = x.quick_chunk(h, offset, body);
    EXPECT_FALSE(a) << h << " " << offset;
    EXPECT_EQ(left, body.size());
    EXPECT_NE(Exports::text(x.chunk(h, offset, body)), "null") << "the blocking body refuses it";
  }

  // Held elsewhere: the export's own lock, then the registry's.
  auto session = export_session(*x.registry(), *qova::base::Uuid::parse(handle), "main");
  ASSERT_TRUE(session);
  for (bool registry_lock : {false, true}) {
    std::promise<void> taken, release;
    std::thread holder([&] {
      auto g = registry_lock ? std::optional(x.registry()->data().lock_ignoring_poison()) : std::nullopt;
      auto s = registry_lock ? std::nullopt : std::optional((*session)->lock_ignoring_poison());
      taken.set_value();
      release.get_future().wait();
    });
    taken.get_future().wait();
    auto [held, left] = x.quick_chunk(handle, "3", "def");
    EXPECT_FALSE(held) << registry_lock;
    EXPECT_EQ(left, 3u);
    release.set_value();
    holder.join();
  }
  auto [free, gone] = x.quick_chunk(handle, "3", "def");
  ASSERT_TRUE(free);
  EXPECT_EQ(Exports::text(*free), "null");
  // Its write is never started here: the finish, which waits for the
  // writes, starts it.
  EXPECT_EQ(x.after_answer.size(), 1u);
  EXPECT_EQ(Exports::text(x.call("finish_file_export", Json{{"handle", handle}})), dest.native());
  EXPECT_EQ(testing::read_file(dest), "abcdef");
}

TEST(Exports, AfterAFailedWriteTheQuickAppendLeavesTheChunkToTheOneThatMayWait) {
  TempDir t;
  std::string out = testing::run_in_child(
      [&]() -> std::string {
        if (!limit_files_to_one_mib()) return "setrlimit";
        std::vector<std::uint8_t> chunk(700'000, 1);
        auto s = ExportSession::open(t / "big.bin");
        if (!s) return s.error().message;
        if (!s->append(0, chunk) || !s->append(700'000, chunk)) return "an append refused before its write";
        if (s->settle()) return "the write past the limit did not fail";
        std::vector<std::uint8_t> next = chunk;
        if (s->append_if_ready(1'400'000, std::move(next))) return "the quick append answered";
        if (next.size() != chunk.size()) return "the quick append took the bytes";
        auto full = s->append(1'400'000, std::move(next));
        if (full || full.error().message != "Couldn't write the file.") return "the full append did not report it";
        return "";
      },
      false);
  EXPECT_EQ(out, "");
}

TEST(SaveFile, DecodesAfterTheDialogAndWritesAtomically) {
  Exports x;
  const fs::path dest = x.tmp / "saved.txt";
  std::string content("binary\0data\xff", 12);
  x.picker->push(SavePath{dest});
  EXPECT_EQ(Exports::text(
                x.call("save_file", Json{{"suggestedName", "s?.txt"}, {"base64", qova::base::base64_encode(content)}})),
            dest.native());
  EXPECT_EQ(testing::read_file(dest), content);
  EXPECT_EQ(x.picker->names().back(), "s_.txt");

  for (std::string bad : {"@@@@", "YQ", "YR==", "YQ ==", "YQ==\n"}) {
    x.picker->push(SavePath{x.tmp / "bad.txt"});
    EXPECT_EQ(Exports::text(x.call("save_file", Json{{"suggestedName", "b"}, {"base64", bad}})),
              "Couldn't decode the file for saving.")
        << bad;
  }
  EXPECT_FALSE(fs::exists(x.tmp / "bad.txt"));
  x.picker->push(SaveDismissed{});
  EXPECT_EQ(Exports::text(x.call("save_file", Json{{"suggestedName", "b"}, {"base64", "!!"}})), "null");
  x.picker->push(SavePath{x.tmp / "nowhere/x"});
  EXPECT_EQ(Exports::text(x.call("save_file", Json{{"suggestedName", "b"}, {"base64", "YQ=="}})),
            "Couldn't prepare the file for saving.");
  fs::create_directories(x.tmp / "adir/sub");
  x.picker->push(SavePath{x.tmp / "adir"});
  EXPECT_EQ(Exports::text(x.call("save_file", Json{{"suggestedName", "b"}, {"base64", "YQ=="}})),
            "Couldn't commit the saved file.");
  EXPECT_TRUE(temps_in(x.tmp.path()).empty());
  EXPECT_FALSE(x.call("save_file", Json{{"suggestedName", "b"}}));  // the bridge's decoding error
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
