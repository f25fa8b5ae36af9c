/*
 * Converts grants to and from JSON and decides which stored grants still stand for a folder. The
 * web client's form and the file's form share one builder, but differ in how they treat a path
 * that is not UTF-8. Decoding judges only the shape of the text and refuses it whole, while repair
 * looks at the disk and drops single grants.
 */
#include "src/files/grants.h"

#include <sys/stat.h>

#include <set>

#include "platform/base/json.h"
#include "platform/base/utf8.h"
#include "platform/base/uuid.h"

namespace qova_desktop_app_lib::files {
namespace {

// The caller supplies the path text, mended for the client or exact for the file. Json keeps
// insertion order, so the order of these assignments is the order of the keys in the file.
Json grant_json_with_path(const FileGrant& g, std::string path_text_value) {
  Json j = Json::object();
  j["id"] = g.id;
  j["path"] = std::move(path_text_value);
  j["displayName"] = qova::base::to_valid_utf8(g.display_name);
  j["write"] = g.write;
  j["createdAt"] = g.created_at;
  return j;
}

std::optional<FileGrant> decode_grant(const Json& v) {
  using namespace qova::base;
  if (!v.is_object()) return std::nullopt;
  auto id = get_string(v, "id");
  auto path = get_string(v, "path");
  auto name = get_string(v, "displayName");
  auto created = get_u64(v, "createdAt");
  if (!id || !path || !name || !created) return std::nullopt;
  bool write = false;
  if (auto it = v.find("write"); it != v.end()) {
    // A value such as 1 or "true" is refused, not read as permission.
    if (!it->is_boolean()) return std::nullopt;
    write = it->get<bool>();
  }
  return FileGrant{std::move(*id), Path(std::move(*path)), std::move(*name), write, *created};
}

}  // namespace

Json grant_json(const FileGrant& grant) { return grant_json_with_path(grant, path_text(grant.path)); }

Json grants_json(const std::vector<FileGrant>& grants) {
  Json out = Json::array();
  for (const auto& g : grants) out.push_back(grant_json(g));
  return out;
}

FileResult<std::string> encode_grant_store(const GrantStore& store) {
  Json grants = Json::array();
  for (const auto& g : store.grants) {
    // Checked before building, because a mended path would name a different folder when read back,
    // and the builder would quietly mend the display name.
    if (!qova::base::is_valid_utf8(g.path.native()) || !qova::base::is_valid_utf8(g.id) ||
        !qova::base::is_valid_utf8(g.display_name))
      return std::unexpected(io_error(msg::kGrantStoreEncode));
    grants.push_back(grant_json_with_path(g, g.path.native()));
  }
  Json root = Json::object();
  root["version"] = store.version;
  root["grants"] = std::move(grants);
  return qova::base::dump(root, 2);
}

std::optional<GrantStore> decode_grant_store(std::string_view text) {
  auto parsed = qova::base::read_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  GrantStore store;
  if (auto it = root.find("version"); it != root.end()) {
    auto v = qova::base::to_u32(*it);
    if (!v) return std::nullopt;
    store.version = *v;
  }
  if (auto it = root.find("grants"); it != root.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& item : *it) {
      auto g = decode_grant(item);
      // One malformed grant refuses the whole text, and load_grant_store then starts with an empty
      // list.
      if (!g) return std::nullopt;
      store.grants.push_back(std::move(*g));
    }
  }
  return store;
}

std::optional<Path> grant_root(const Path& stored) {
  const std::string& text = stored.native();
  // The C calls below stop at a NUL byte, so "/a" followed by NUL and "b" would be examined as
  // "/a".
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return std::nullopt;
  auto parts = components(text);
  // Tests each longer prefix in turn, for example /srv and then /srv/docs. It needs lstat, as stat
  // would follow a link and hide it.
  for (std::size_t n = 1; n <= parts.size(); ++n) {
    struct stat st;
    if (::lstat(join_components(parts, n).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  }
  return real_path(stored);
}

std::vector<FileGrant> repair_grants(const std::vector<FileGrant>& grants) {
  std::vector<FileGrant> kept;
  std::set<qova::base::Uuid> ids;
  std::set<std::string> paths;
  for (const auto& g : grants) {
    // Duplicates are judged by the parsed value, so two spellings of one UUID count as the same,
    // while the kept grant retains its stored text.
    auto uuid = qova::base::Uuid::parse(g.id);
    if (!uuid) continue;
    auto canon = grant_root(g.path);
    if (!canon) continue;
    struct stat st;
    if (::stat(canon->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Reached only by grants whose folder exists, so one with a missing folder does not use up its
    // id.
    if (!ids.insert(*uuid).second) continue;
    // Canonical paths are component-wise equal exactly when their bytes are.
    if (!paths.insert(canon->native()).second) continue;
    FileGrant k = g;
    k.path = *canon;
    k.display_name = display_name(*canon);
    kept.push_back(std::move(k));
  }
  // The limit counts survivors, not entries read: 130 read with 5 dropped leaves all 125, with 1
  // dropped the first 128.
  if (kept.size() > kMaxGrants) kept.resize(kMaxGrants);
  return kept;
}

}  // namespace qova_desktop_app_lib::files
