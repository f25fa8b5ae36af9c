#pragma once
// The recordings folder: "recordings" in the application cache directory.
// The capture writes its spools there ("recordings/spool-<uuid>.wav"), the
// web client keeps other recordings there, and the meeting-audio commands
// read them from there. This is the one place that knows the folder, the
// spool names and how a relative recording path is resolved; the others
// ask a Recordings.
//
// A recording path is resolved to a canonical file inside the folder; the
// caller then opens it without following a final link and checks that the
// opened file is the one resolved (same device and inode), so a link
// swapped in between cannot redirect what is read.
//
// Threading: plain values and functions; any thread.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::meeting_capture {

inline constexpr std::string_view kRecordingsFolder = "recordings";

// Where a new spool goes.
struct SpoolTarget {
  std::filesystem::path absolute;
  std::string relative;  // "recordings/spool-<uuid>.wav"
};

// A recording file as resolved, before it is opened.
struct RecordingFile {
  std::filesystem::path path;  // canonical
  dev_t device = 0;
  ino_t inode = 0;
};

// The file a relative recording path names in the folder "recordings" of
// `cache_dir`: "The recording path is invalid." for a path that is not a
// plain relative path below "recordings" or that leads out of the folder
// (a link included), "The recording folder is unavailable." without the
// folder, "The recording file is unavailable." without the file.
qova::base::Result<RecordingFile> recording_file(const std::filesystem::path& cache_dir, std::string_view relative);

// Whether a relative path names a capture spool: "recordings/spool-<name>.wav"
// with a name of one byte or more and no folder separator after the prefix;
// case-sensitive, on the text as sent.
bool is_native_spool(std::string_view relative_path);

class Recordings {
 public:
  using CacheDir = std::function<qova::base::Result<std::filesystem::path>()>;
  // `cache_dir` empty: the XDG cache directory.
  explicit Recordings(CacheDir cache_dir = {});

  // A new spool's paths, the folder made first (with missing parents):
  // "Couldn't locate the recording folder: {}" or "Couldn't create the
  // recording folder: {}".
  qova::base::Result<SpoolTarget> new_spool() const;
  // recording_file() in the cache directory ("The recording folder is
  // unavailable." when there is none).
  qova::base::Result<RecordingFile> file(std::string_view relative) const;

 private:
  CacheDir cache_dir_;
};

}  // namespace qova_desktop_app_lib::meeting_capture
