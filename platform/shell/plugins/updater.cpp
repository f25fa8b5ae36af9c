/*
 * Checks one https endpoint for a release manifest, downloads the package it offers and installs
 * it in the configured directory. Updater::check turns a manifest into an Update, which carries
 * its own key, directories and share of the HTTP client and so does not need the Updater
 * afterwards. Update::download hashes the package while saving it to a file without a name, and
 * returns a Package only once the signature verifies. Update::install then holds the signed file
 * name and the unpacked tree's declared version against the offered version.
 */
#include "platform/shell/plugins/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "platform/base/json.h"
#include "platform/base/semver.h"
#include "platform/net/url.h"
#include "platform/rt/blocking.h"
#include "platform/shell/plugins/package.h"
#include "platform/shell/plugins/release_name.h"

namespace qova::shell::plugins::updater {
namespace {

using base::fail;
using base::Result;
namespace fs = std::filesystem;

Result<void> require_https(std::string_view url, std::string_view what) {
  auto parsed = net::parse_url(url);
  if (!parsed || parsed->scheme != "https" || parsed->host.empty())
    return fail(fmt::format("The {} is not an https URL: {}.", what, url));
  return {};
}

// Sends a streamed download request and follows its redirects here rather
// than in the HTTP client, so that one to a place that is not https is the
// final answer: its status (302 and so on) is given to `refused`, as any
// other status that is not a success. `request.on_head` and `request.sink`
// see only the final answer; a redirect's own body is read and dropped.
net::HttpResult send_following_https(const net::HttpClient& http, const net::Request& request,
                                     const rt::CancelToken& cancel, long& refused) {
  constexpr std::size_t kMaxRedirectBody = 64 * 1024;
  // `hop` keeps the caller's request, headers included, and only its URL changes between
  // redirects. Each round sends a copy because send() takes the request by move.
  net::Request hop = request;
  for (int followed = 0;; ++followed) {
    std::optional<std::string> location;
    // Stays 0 unless the head is a redirect's; the sink and the code after send() tell the two
    // cases apart by it.
    long status = 0;
    net::Request sent = hop;
    sent.follow_redirects = false;
    sent.on_head = [&](long s, const net::Headers& headers) {
      if (s >= 300 && s <= 399) {
        status = s;
        location = headers.get("Location");
        return true;  // its short body is read, so the connection can serve the next hop
      }
      return !request.on_head || request.on_head(s, headers);
    };
    std::size_t skipped = 0;
    sent.sink = [&](std::string_view chunk) {
      if (status == 0) return !request.sink || request.sink(chunk);
      skipped += chunk.size();
      return skipped <= kMaxRedirectBody;
    };
    auto response = http.send(std::move(sent), cancel);
    if (status == 0) return response;
    std::optional<net::Url> next;
    // A relative Location is resolved against the URL that answered with it, not against the first
    // one.
    if (auto here = net::parse_url(hop.url); here && location)
      if (auto resolved = net::resolve_url(*here, *location)) next = std::move(*resolved);
    // `followed` counts the redirects already taken: with max_redirects at 5, five are followed
    // and the sixth is the final answer.
    if (!next || next->scheme != "https" || next->host.empty() || followed >= request.max_redirects) {
      // The response can be a completed transfer here, so the caller has to test `refused` before
      // it looks at the response.
      refused = status;
      return response;
    }
    hop.url = next->to_string();
  }
}

// A missing key and a null both give an empty optional; a value of another type is an error rather
// than counted as missing.
Result<std::optional<std::string>> opt_text(const base::ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(fmt::format("The update manifest's `{}` is not text.", key));
  return std::optional<std::string>(it->get<std::string>());
}

std::optional<std::uint64_t> plain_decimal(std::string_view s) {
  // The largest 64-bit number has 20 digits. A 20-digit number above it is caught by from_chars,
  // and a sign, a space or anything after the digits also gives none.
  if (s.empty() || s.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A file for a download that no other process can open: made unlinked
// where the file system can, else unlinked at once.
Result<base::UniqueFd> temporary_file(const fs::path& wanted) {
  std::error_code ec;
  fs::path dir = wanted.empty() ? fs::temp_directory_path(ec) : wanted;
  // temp_directory_path() leaves the path empty when it fails.
  if (dir.empty()) dir = "/tmp";
  base::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  std::string name = (dir / ".qova-update-XXXXXX").string();
  // mkostemp writes the chosen name into `name`, which the unlink below then needs.
  fd = base::UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd)
    return fail(fmt::format("The update could not be downloaded: no temporary file can be made in {}: {}.",
                            dir.string(), base::errno_text(errno)));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

// The innermost bundle wins: /opt/A.app/lib/B.app/bin/run gives /opt/A.app/lib/B.app. Only the
// directories above the executable are looked at, and one called just ".app" does not count.
std::optional<fs::path> bundle_of(const fs::path& executable) {
  std::optional<fs::path> found;
  fs::path at;
  fs::path parent = executable.parent_path();
  for (const auto& part : parent) {
    at /= part;
    auto name = part.string();
    if (name.size() > 4 && name.ends_with(".app")) found = at;
  }
  return found;
}

std::optional<fs::path> running_bundle() {
  // The link is read on the first call and the answer kept. The first call has to come before the
  // executable is moved or deleted, because the kernel's link text changes with it.
  static const std::optional<fs::path> bundle = [] {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::nullopt : bundle_of(exe);
  }();
  return bundle;
}

Result<RemoteRelease> parse_manifest(std::string_view body, std::string_view target) {
  auto doc = base::read_json(body);
  if (!doc) return fail(fmt::format("The update manifest is not valid JSON: {}", doc.error().message));
  if (!doc->is_object()) return fail("The update manifest is not a JSON object.");
  RemoteRelease r;
  auto version = QOVA_TRY(opt_text(*doc, "version"));
  if (!version || version->empty()) return fail("The update manifest names no version.");
  r.version = *version;
  auto notes = QOVA_TRY(opt_text(*doc, "notes"));
  r.notes = notes;
  auto date = QOVA_TRY(opt_text(*doc, "pub_date"));
  r.pub_date = date;

  const base::ordered_json* entry = nullptr;
  // With `platforms` present, the package is the entry under `target`; when it is missing or null,
  // `url` and `signature` are read from the top level instead.
  if (auto p = doc->find("platforms"); p != doc->end() && !p->is_null()) {
    if (!p->is_object()) return fail("The update manifest's `platforms` is not an object.");
    auto it = p->find(std::string(target));
    if (it == p->end()) return fail(fmt::format("The update manifest has no package for this platform ({}).", target));
    if (!it->is_object()) return fail(fmt::format("The update manifest's `{}` entry is not an object.", target));
    entry = &*it;
  } else {
    entry = &*doc;
  }
  auto url = QOVA_TRY(opt_text(*entry, "url"));
  auto sig = QOVA_TRY(opt_text(*entry, "signature"));
  if (!url || url->empty())
    return fail(fmt::format("The update manifest has no package for this platform ({}).", target));
  if (!sig || sig->empty()) return fail("The update manifest gives no signature for the package.");
  QOVA_TRY(require_https(*url, "update package address"));
  r.url = *url;
  r.signature = *sig;
  // `entry` points into the document, so the document is moved out only after the last read
  // through it.
  r.raw = std::move(*doc);
  return r;
}

Result<Updater> Updater::create(Config config) {
  if (config.endpoints.size() != 1)
    return fail(fmt::format("The updater needs exactly one endpoint, but {} were given.", config.endpoints.size()));
  if (config.endpoints[0].empty()) return fail("No release host is configured, so there are no updates to check.");
  QOVA_TRY(require_https(config.endpoints[0], "update endpoint"));
  auto key = QOVA_TRY(minisign::parse_public_key(config.public_key));
  auto http = net::HttpClient::create(config.http);
  if (!http) return fail(fmt::format("The updater could not prepare its HTTP client: {}", http.error().message));
  Updater u;
  u.config_ = std::move(config);
  u.key_ = key;
  // Shared, so an Update can still download after its Updater is gone.
  u.http_ = std::make_shared<const net::HttpClient>(std::move(*http));
  return u;
}

Result<std::optional<Update>> Updater::check(const rt::CancelToken& cancel) const {
  auto request = net::Request::get(config_.endpoints[0]);
  request.headers.set("Accept", "application/json");
  request.timeout = config_.timeout;
  // This is the 1 MiB that the message for TooLarge names; the two have to change together.
  request.max_body_bytes = 1 << 20;
  auto response = http_->send(std::move(request), cancel);
  if (!response) {
    // The count is in milliseconds: 1500 is printed as 1.5 and 30000 as 30.
    if (response.error().kind == net::TransferError::Kind::Timeout)
      return fail(fmt::format("The update check timed out after {:g} seconds.",
                              static_cast<double>(config_.timeout.count()) / 1000.0));
    if (response.error().kind == net::TransferError::Kind::TooLarge)
      return fail("The update manifest is too large (more than 1 MiB).");
    return fail(
        fmt::format("The update check could not reach the release host: {}", response.error().to_error().message));
  }
  if (!response->ok())
    return fail(fmt::format("The update check failed: the release host answered with status {}.", response->status));
  auto release = QOVA_TRY(parse_manifest(response->body, config_.target));

  bool offer;
  // A comparator replaces the version order altogether: the versions then need not parse, and it
  // may offer an older release.
  if (config_.comparator) {
    offer = config_.comparator(config_.current_version, release);
  } else {
    auto remote = base::SemVer::parse(release.version, true);
    auto current = base::SemVer::parse(config_.current_version, true);
    if (!remote || !current)
      return fail(fmt::format("The update manifest's version {} cannot be compared with {}.", release.version,
                              config_.current_version));
    offer = *remote > *current;
  }
  // Nothing to offer is a success with an empty optional, which callers can tell from a failed
  // check.
  if (!offer) return std::optional<Update>{};
  Update u;
  u.release_ = std::move(release);
  u.current_version_ = config_.current_version;
  u.key_ = key_;
  u.install_dir_ = config_.install_dir;
  u.download_dir_ = config_.download_dir;
  u.http_ = http_;
  return std::optional<Update>(std::move(u));
}

// May return fewer bytes than asked, so callers advance by the count returned; 0 means the end.
// With a size of 10, an offset of 8 and a buffer of 4, it asks for 2. pread ignores the file
// position, which the download left at the end, so no rewind is needed.
Result<std::size_t> Package::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (offset >= size_) return std::size_t{0};
  auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
  auto n = base::retry_eintr([&] { return ::pread(fd_.get(), buffer.data(), want, static_cast<off_t>(offset)); });
  if (n < 0) return fail(fmt::format("The downloaded update could not be read back: {}.", base::errno_text(errno)));
  return static_cast<std::size_t>(n);
}

Result<Package> Update::download(const ChunkCallback& on_chunk, const rt::CancelToken& cancel) const {
  // The signature is parsed and the file opened before the request, so a failure of either costs
  // no download.
  auto sig = QOVA_TRY(minisign::parse_signature(release_.signature));
  auto file = QOVA_TRY(temporary_file(download_dir_));
  // The received bytes are gathered in pieces of 1 MiB, which one serial
  // queue hashes and another writes while the next ones arrive; at most
  // four wait for either.
  constexpr std::size_t kPieceBytes = 1u << 20;
  // The bound keeps memory small when the disk or the hashing is slower than the network: the
  // receiving side then waits in hand_on().
  constexpr std::size_t kPiecesInFlight = 4;
  minisign::StreamVerifier verifier(key_, sig);
  std::uint64_t written = 0;
  std::atomic<int> write_errno{0};
  std::vector<std::uint8_t> gathering;
  gathering.reserve(kPieceBytes);
  // Declared after what their tasks refer to, so on an early exit the queues are destroyed first.
  // They are optionals so that they can be ended before the results are read.
  std::optional<rt::SerialQueue> hashing, writing;
  hashing.emplace();
  writing.emplace();
  auto hand_on = [&] {
    if (gathering.empty()) return;
    // Both queues share one read-only piece, which is freed when the slower of them has finished
    // with it.
    auto p = std::make_shared<const std::vector<std::uint8_t>>(std::move(gathering));
    gathering = {};
    gathering.reserve(kPieceBytes);
    hashing->post([&verifier, p] { verifier.update(*p); });
    writing->post([&, p] {
      // After a failed write the later pieces are skipped, which also keeps the first error as the
      // one reported.
      if (write_errno.load() != 0) return;
      // 0 stands for no error, so a failure that leaves errno at 0 is recorded as EIO.
      if (!base::write_all(file.get(), p->data(), p->size())) write_errno = errno ? errno : EIO;
      // Not atomic: only the writing queue touches it until that queue has ended.
      written += p->size();
    });
    hashing->wait_pending_at_most(kPiecesInFlight);
    writing->wait_pending_at_most(kPiecesInFlight);
  };

  std::optional<std::uint64_t> total;
  long refused = 0;
  auto request = net::Request::get(release_.url);
  request.headers.set("Accept", "application/octet-stream");
  request.timeout = std::chrono::milliseconds(0);
  request.on_head = [&](long status, const net::Headers& headers) {
    if (status < 200 || status > 299) {
      refused = status;
      return false;
    }
    // A length that is missing or not a plain number leaves `total` empty, and the progress
    // callback gets it that way.
    if (auto len = headers.get("Content-Length")) total = plain_decimal(*len);
    return true;
  };
  request.sink = [&](std::string_view chunk) {
    // Stops the transfer once the disk has failed. The write error is tested before the response
    // below, so it is the one reported.
    if (write_errno.load() != 0) return false;
    // With 1,000,000 bytes gathered, a chunk of 60,000 would pass 1,048,576, so the piece goes out
    // as it is and the chunk begins the next one. Chunks are not split: one larger than a piece
    // makes a larger piece.
    if (gathering.size() + chunk.size() > kPieceBytes) hand_on();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
    gathering.insert(gathering.end(), bytes, bytes + chunk.size());
    // Counts bytes received, which at this point may be neither written nor verified.
    if (on_chunk) on_chunk(chunk.size(), total);
    return true;
  };
  auto response = send_following_https(*http_, request, cancel, refused);
  if (refused != 0) {
    auto reason = net::reason_phrase(refused);
    return fail(reason.empty() ? fmt::format("Download request failed with status: {}", refused)
                               : fmt::format("Download request failed with status: {} {}", refused, reason));
  }
  // The last piece is usually a partial one that the sink had no reason to hand on.
  if (response) hand_on();
  // `verifier`, `written` and the final `write_errno` may be read only after both queues have
  // ended.
  hashing.reset();  // each waits for the pieces handed on
  writing.reset();
  if (int e = write_errno.load(); e != 0)
    return fail(fmt::format("The update could not be saved while it downloaded: {}.", base::errno_text(e)));
  if (!response) {
    if (response.error().kind == net::TransferError::Kind::Cancelled) return fail("The update download was cancelled.");
    return fail(fmt::format("The update download failed: {}", response.error().to_error().message));
  }
  // On a failed signature no Package is made, and the file, having no name, disappears when its
  // descriptor closes.
  QOVA_TRY(verifier.finish());
  Package package;
  package.fd_ = std::move(file);
  package.size_ = written;
  return package;
}

Result<void> Update::install(const Package& package) const {
  auto sig = QOVA_TRY(minisign::parse_signature(release_.signature));
  if (install_dir_.empty())
    return fail("The application is not installed as a bundle, so the update cannot be installed.");
  // The package must be the release that was offered: a signed package of
  // another version, served in its place, is refused.
  const std::string& offered = release_.version;
  // A signature that names no version passes this test; the version declared in the tree decides
  // then.
  if (auto named = release_name::other_version_signed(sig.trusted_comment, offered))
    return fail(fmt::format("The update's signature names version {}, not the offered {}, so it was not installed.",
                            *named, offered));
  // Each call reads from the start, so the same Package can be installed again after a failure.
  std::uint64_t offset = 0;
  auto read = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    auto n = QOVA_TRY(package.read_at(offset, buffer));
    offset += n;
    return n;
  };
  return package::install_tree(read, install_dir_, [&offered](const fs::path& root) -> Result<void> {
    auto declared = package::declared_version(root);
    if (!declared) return fail("The update package does not declare its version, so it was not installed.");
    // This compares the exact text, while the file name test leaves build metadata out: for an
    // offered 0.89.0+5 a file named 0.89.0 passes, but the tree has to declare 0.89.0+5.
    if (*declared != offered)
      return fail(fmt::format("The update package is version {}, not the offered {}, so it was not installed.",
                              *declared, offered));
    return {};
  });
}

Result<void> Update::download_and_install(const ChunkCallback& on_chunk, const rt::CancelToken& cancel) const {
  // The Package lives only in this call, so its disk space is given back on return, whether or not
  // the installation succeeds.
  auto package = QOVA_TRY(download(on_chunk, cancel));
  return install(package);
}

}  // namespace qova::shell::plugins::updater
