#pragma once
// What lets the file operations be finished or undone after a crash.
//
// Named steps: every restorable operation calls crash_point() at the steps
// between which a crash leaves something to recover, so that a test can
// stop the process exactly there. Without a handler they do nothing.
//
// Recorded temporaries: the hidden names that a relocation between volumes
// (".qova-relocate-<uuid>.tmp") or an overwriting write
// (".qova-write-<uuid>.tmp") makes in the user's folders, and an export
// (".qova-save-<uuid>.tmp") beside its destination, are listed in a record
// file of the data folder before they are made: the folder's device and
// inode and the name, then, as soon as it exists, the device and inode of
// what was made there. A crash at any instant thus leaves nothing the record
// does not know. At the next start the ones a crash left behind are removed
// through their folder opened without following links, while the folder is
// the one recorded and the name still is the object recorded (or, when the
// crash came before its identity was noted, the empty file or folder just
// made), and those in the user's folders only where a current grant allows
// writing; nothing else is touched, whatever the record says, as it may be
// the user's own. An entry of an older run that carries no identity is
// left alone.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "src/files/grants.h"
#include "src/files/paths.h"
#include "src/files/relocate.h"

namespace qova_desktop_app_lib::files {

inline constexpr std::string_view kFileTempRecordName = "file-op-temps";
inline constexpr std::string_view kRelocateTempPrefix = ".qova-relocate-";
inline constexpr std::string_view kWriteTempPrefix = ".qova-write-";

using CrashHandler = void (*)(std::string_view step);
// Sets the handler every crash_point() calls (nullptr: none).
void set_crash_handler(CrashHandler handler);
void crash_point(std::string_view step);

// "<prefix><uuid>.tmp" with a new version 4 UUID.
std::string temp_name(std::string_view prefix);

// Removes the temporaries that the record file lists (as said above, without
// following links) and starts an empty record there. Until it is called,
// nothing is recorded.
void start_file_temp_record(const Path& record_file, const GrantStore& grants);

// True when `path` (canonical) lies, as the file system reads today, inside
// a current grant that allows writing: the only places where recovery
// removes or moves anything.
bool writable_here(const GrantStore& grants, const Path& path);

// Lists `name` in the folder held open as `dirfd` (whose path is
// `folder`) in the record for the lifetime of this object, before anything
// is made there (the record is on the disk before the constructor returns),
// and made() adds what was made once it exists.
class RecordedTemp {
 public:
  RecordedTemp(int dirfd, const Path& folder, std::string name);
  ~RecordedTemp();
  RecordedTemp(const RecordedTemp&) = delete;
  RecordedTemp& operator=(const RecordedTemp&) = delete;

  // The object made at the name: from here on only it is removed.
  void made(dev_t device, ino_t inode);

 private:
  void replace(std::string entry);

  std::string prefix_;  // "at <device> <inode> " of the folder
  std::string path_;
  std::string entry_;
};

}  // namespace qova_desktop_app_lib::files
