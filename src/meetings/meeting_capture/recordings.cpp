/*
 * Names new spool files and turns relative recording paths into checked files. A path is first
 * judged as text, then resolved on disk, and its canonical form must lie below the canonical
 * recordings folder. The result carries the device and inode seen at that moment, for the caller
 * to compare after opening.
 */
#include "src/meetings/meeting_capture/recordings.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "platform/base/uuid.h"
#include "platform/base/xdg.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

namespace fs = std::filesystem;
using qova::base::fail;
using qova::base::Result;

constexpr std::string_view kSpoolPrefix = "spool-";
constexpr std::string_view kSpoolSuffix = ".wav";
constexpr std::string_view kInvalidPath = "The recording path is invalid.";
constexpr std::string_view kUnavailable = "The recording file is unavailable.";
constexpr std::string_view kFolderUnavailable = "The recording folder is unavailable.";

std::unexpected<qova::base::Error> fail_with(std::string_view sentence) { return fail(std::string(sentence)); }

// The components of a relative path as the platform's path rules give
// them: repeated "/" collapse, "." inside the path is dropped; a leading
// ".", a ".." anywhere, a leading "/" or a "\" make it invalid.
std::optional<std::vector<std::string_view>> plain_components(std::string_view relative) {
  // Purely textual, before the disk is touched. "recordings//a/./b.wav" gives "recordings", "a"
  // and "b.wav"; "recordings/" gives one part, which recording_file refuses as too few.
  if (relative.find('\\') != std::string_view::npos || relative.empty() || relative.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  bool first = true;
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    auto piece = relative.substr(start, end - start);
    if (piece == "." && first) return std::nullopt;
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    first = false;
    start = end + 1;
  }
  return parts;
}

}  // namespace

Result<RecordingFile> recording_file(const fs::path& cache_dir, std::string_view relative) {
  auto parts = plain_components(relative);
  if (!parts || parts->size() < 2 || parts->front() != kRecordingsFolder) return fail_with(kInvalidPath);

  std::error_code ec;
  // The cache directory may itself be reached through links, so the root is resolved too;
  // otherwise the comparison below would refuse good files.
  const fs::path root = fs::canonical(cache_dir / kRecordingsFolder, ec);
  if (ec) return fail_with(kFolderUnavailable);

  const fs::path joined = cache_dir / fs::path(std::string(relative));
  struct stat own {};
  // lstat looks at the last component itself and has to run before canonical, which would follow
  // it. A final link is refused even if it points inside the folder; links in the middle are
  // resolved and judged by where they lead.
  if (::lstat(joined.c_str(), &own) != 0) return fail_with(kUnavailable);
  if (S_ISLNK(own.st_mode)) return fail_with(kInvalidPath);

  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return fail_with(kUnavailable);
  // Compared by component, not as text: with the root "/c/recordings", "/c/recordings2/a.wav" does
  // not pass.
  auto r = root.begin();
  auto c = canonical.begin();
  for (; r != root.end(); ++r, ++c) {
    if (c == canonical.end() || *r != *c) return fail_with(kInvalidPath);
  }

  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return fail_with(kUnavailable);
  if (!S_ISREG(st.st_mode)) return fail_with(kInvalidPath);
  return RecordingFile{canonical, st.st_dev, st.st_ino};
}

bool is_native_spool(std::string_view path) {
  const std::size_t prefix = kRecordingsFolder.size() + 1 + kSpoolPrefix.size();
  // The shortest match is 10 + 1 + 6 + 1 + 4 = 22 bytes, so "recordings/spool-.wav" with 21 is
  // refused. The check also keeps the index below within the text.
  if (path.size() < prefix + 1 + kSpoolSuffix.size()) return false;
  if (!path.starts_with(kRecordingsFolder) || path[kRecordingsFolder.size()] != '/' ||
      path.substr(kRecordingsFolder.size() + 1, kSpoolPrefix.size()) != kSpoolPrefix || !path.ends_with(kSpoolSuffix))
    return false;
  auto rest = path.substr(prefix);
  return rest.find('/') == std::string_view::npos && rest.find('\\') == std::string_view::npos;
}

Recordings::Recordings(CacheDir cache_dir) : cache_dir_(std::move(cache_dir)) {
  if (!cache_dir_) cache_dir_ = [] { return qova::base::cache_dir(); };
}

Result<SpoolTarget> Recordings::new_spool() const {
  auto cache = cache_dir_();
  if (!cache) return fail("Couldn't locate the recording folder: " + cache.error().message);
  const auto folder = *cache / kRecordingsFolder;
  std::error_code ec;
  // A folder that already exists is no error. Just the folder is made here; the spool file itself
  // is created by SpoolMixer::create.
  fs::create_directories(folder, ec);
  if (ec) return fail("Couldn't create the recording folder: " + ec.message());
  const std::string name = std::string(kSpoolPrefix) + qova::base::Uuid::v4().to_string() + std::string(kSpoolSuffix);
  return SpoolTarget{folder / name, std::string(kRecordingsFolder) + "/" + name};
}

Result<RecordingFile> Recordings::file(std::string_view relative) const {
  auto cache = cache_dir_();
  if (!cache) return fail_with(kFolderUnavailable);
  return recording_file(*cache, relative);
}

}  // namespace qova_desktop_app_lib::meeting_capture
