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
// file of the data folder while they exist, each with the device and inode
// of what was made there. At the next start the ones a crash left behind
// are removed while the name still is the object recorded, and those in
// the user's folders only where a current grant allows writing; nothing
// else is touched, whatever the record says, as it may be the user's own.
// An entry of an older run, which carries no identity, is left alone.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "src/files/grants.h"
#include "src/files/paths.h"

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

// Lists `path`, which holds the object (device, inode) made there, in the
// record for the lifetime of this object (the record is on the disk before
// the constructor returns).
class RecordedTemp {
 public:
  RecordedTemp(Path path, dev_t device, ino_t inode);
  ~RecordedTemp();
  RecordedTemp(const RecordedTemp&) = delete;
  RecordedTemp& operator=(const RecordedTemp&) = delete;

 private:
  std::string entry_;
};

}  // namespace qova_desktop_app_lib::files
