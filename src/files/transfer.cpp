/*
 * Prepares a granted file for upload and later sends it to a signed link. prepare_transfer()
 * reports the name, type, size and SHA-256 from which a link can be signed. upload_transfer()
 * authorizes the path anew, then checks size, expiry, destination and signed headers before it
 * builds the request, so a refused upload sends nothing. The body is streamed from the file, and
 * each read updates a shared time stamp. A watchdog on the blocking pool compares that stamp with
 * the stall time and cancels the transfer when it grows too old.
 */
#include "src/files/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/base/ascii.h"
#include "platform/base/base64.h"
#include "platform/base/fd.h"
#include "platform/base/sha256.h"
#include "platform/base/time.h"
#include "platform/base/utf8.h"
#include "platform/rt/pool.h"
#include "platform/rt/wait.h"
#include "src/files/authorize.h"
#include "src/files/listing.h"
#include "src/files/safe_fs.h"

namespace qova_desktop_app_lib::files {
namespace {

// Serves both as the list of headers that must be present and as the list of those allowed. The
// names stay in lower case because upload_request() compares lower-cased names with them.
constexpr std::array<std::string_view, 6> kSignedHeaders = {"content-type",
                                                            "content-length",
                                                            "x-amz-checksum-sha256",
                                                            "x-amz-meta-transfer_user",
                                                            "x-amz-meta-transfer_expires",
                                                            "x-amz-tagging"};

// The map's own look-up depends on case, hence the scan. The pointer is valid only as long as the
// map is.
const std::string* find_header(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (qova::base::iequals_ascii(k, name)) return &v;
  return nullptr;
}

// Opens an authorized file for reading: no link followed, never blocking
// on a FIFO swapped in, and only when it is a regular file.
std::optional<UniqueFd> open_regular(const Path& path) {
  auto fd = open_no_symlinks(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st;
  // The check is made on the open descriptor, so it describes the very file that will be read,
  // whatever the path names by then.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::move(*fd);
}

// SHA-256 of the whole file, read in 64 KiB chunks.
std::optional<qova::base::Sha256Digest> hash_file(int fd) {
  qova::base::Sha256Hasher h;
  std::vector<char> buf(kTransferReadChunk);
  for (;;) {
    const ssize_t n = qova::base::read_exact(fd, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    h.update(buf.data(), static_cast<std::size_t>(n));
    // A short read marks the end. A file of exactly 131,072 bytes takes two full reads and a third
    // of 0 bytes; an empty file takes one read and gives the digest of no data.
    if (static_cast<std::size_t>(n) < buf.size()) break;  // the end of the file
  }
  return h.finish();
}

bool has_control(std::string_view v) {
  // The length 3 is given explicitly, because the NUL would otherwise end the set after two
  // characters.
  return v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

TransferSettings TransferSettings::from_endpoints(const qova::net::Endpoints& endpoints) {
  TransferSettings s;
  s.object_store_domain = endpoints.object_store_domain;
  s.transfer_bucket = endpoints.transfer_bucket;
  s.staging_transfer_bucket = endpoints.staging_transfer_bucket;
  return s;
}

FileResult<Json> prepare_transfer(const GrantStore& grants, const PathInput& input) {
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Read, Leaf::Resolve));
  struct stat st;
  if (::stat(auth.path.c_str(), &st) != 0) return fail(code::kNotFound, msg::kFileUnavailable);
  if (!S_ISREG(st.st_mode)) return fail(code::kNotAFile, msg::kNotARegularFile);
  // Tested before hashing, so an oversized file is refused without being read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxTransferBytes)
    return fail(code::kFileTooLarge, msg::kTransferTooLarge);
  auto fd = open_regular(auth.path);
  if (!fd) return std::unexpected(io_error("Could not open the file."));
  auto digest = hash_file(fd->get());
  if (!digest) return std::unexpected(io_error("Could not hash the file."));
  auto name = file_name(auth.path.native());
  Json out = Json::object();
  // JSON text must be UTF-8, so a name in other bytes is replaced by a plain "file".
  out["fileName"] = name && qova::base::is_valid_utf8(*name) ? *name : std::string("file");
  out["mediaType"] = std::string(media_type_for(auth.path));
  out["sha256"] = qova::base::to_hex(*digest);
  out["sizeBytes"] = static_cast<std::uint64_t>(st.st_size);
  return out;
}

bool is_transfer_destination(const qova::net::Url& url, const TransferSettings& settings) {
  if (url.host.empty() || settings.object_store_domain.empty()) return false;
  const std::string host = qova::base::ascii_lower(url.host);
  // The leading dot makes the match begin at a label boundary: a host that merely ends in the same
  // letters, as "mystore.test" does for "store.test", is refused.
  const std::string suffix = "." + qova::base::ascii_lower(settings.object_store_domain);
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  std::string_view label(host.data(), host.size() - suffix.size());
  if (label != "s3") {
    // What precedes the domain is "s3" alone, or "s3" with a dot or hyphen and a region. "s3.eu-1"
    // leaves the region "eu-1", while "s3." is too short. A bucket name in front of "s3" is
    // refused, as the bucket is read from the path.
    if (label.size() < 4 || !label.starts_with("s3") || (label[2] != '.' && label[2] != '-')) return false;
    std::string_view region = label.substr(3);
    if (!std::all_of(region.begin(), region.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }))
      return false;
  }
  if (url.opaque_path || !url.path.starts_with("/")) return false;
  std::string_view path = std::string_view(url.path).substr(1);
  // The path must read "/bucket/key": "/b/k/1" gives the bucket "b" and the key "k/1".
  auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bucket = path.substr(0, slash);
  std::string_view key = path.substr(slash + 1);
  // A path that starts with "//" yields an empty bucket, which would equal an unset setting if
  // empty settings were not ruled out first.
  bool known = (!settings.transfer_bucket.empty() && bucket == settings.transfer_bucket) ||
               (!settings.staging_transfer_bucket.empty() && bucket == settings.staging_transfer_bucket);
  return known && key.starts_with(kTransferKeyPrefix);
}

namespace {

// The file to send: a regular file inside a read grant, small enough.
FileResult<std::uint64_t> transfer_file_size(const Path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(code::kNotFound, msg::kFileUnavailable);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // One error covers both cases here, whereas prepare_transfer() tells them apart.
  if (!S_ISREG(st.st_mode) || size > kMaxTransferBytes)
    return fail(code::kInvalidTransferFile, msg::kTransferFileInvalid);
  return size;
}

// The signed link's expiry: still ahead, and not further than the window.
FileResult<void> check_expiry(std::string_view expires_at) {
  auto expiry = qova::base::parse_rfc3339(expires_at);
  if (!expiry) return fail(code::kInvalidUpload, msg::kUploadExpiryInvalid);
  const auto left = qova::base::nanos_between(qova::base::now(), *expiry);
  // A link that expires at this very moment counts as expired; one with exactly the whole window
  // left is still accepted.
  if (left <= std::chrono::nanoseconds::zero()) return fail(code::kUploadExpired, msg::kUploadExpired);
  if (left > std::chrono::seconds(kMaxUploadWindowSeconds)) return fail(code::kInvalidUpload, msg::kUploadExpiryWindow);
  return {};
}

// The destination, parsed once: a signed https link to a transfer bucket.
FileResult<qova::net::Url> check_destination(std::string_view upload_url, const TransferSettings& settings) {
  auto url = qova::net::parse_url(upload_url);
  if (!url) return fail(code::kInvalidUpload, msg::kUploadUrlInvalid);
  // Only the presence of a non-empty signature is established here; its value is not verified.
  bool signed_upload = false;
  if (url->query)
    for (const auto& [name, value] : qova::net::parse_form(*url->query))
      if (qova::base::iequals_ascii(name, "x-amz-signature") && !value.empty()) signed_upload = true;
  if (!signed_upload || url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->fragment)
    return fail(code::kInvalidUpload, msg::kUploadNotSignedHttps);
  if (!is_transfer_destination(*url, settings))
    return fail(code::kUploadDestinationNotAllowed, msg::kUploadDestinationNotAllowed);
  return std::move(*url);
}

// The signed headers must all be there and describe the file as it is now.
FileResult<void> check_signed_headers(const UploadInput& input, const Path& path, std::uint64_t size) {
  // This loop must come first: the look-ups below dereference their result without a null test.
  for (auto name : kSignedHeaders)
    if (!find_header(input.required_headers, name)) return fail(code::kInvalidUploadHeader, msg::kUploadMissingHeader);
  auto declared = qova::base::parse_decimal_u64(*find_header(input.required_headers, "content-length"), true);
  // The cheap size comparison comes before the hash, so a file whose length changed is not read.
  if (!declared || *declared != size) return fail(code::kTransferFileChanged, msg::kTransferSizeChanged);
  auto fd = open_regular(path);
  if (!fd) return std::unexpected(io_error("Could not verify the transfer file."));
  auto digest = hash_file(fd->get());
  if (!digest) return std::unexpected(io_error("Could not verify the transfer file."));
  // The header carries the 32 raw digest bytes in base64, 44 characters, not the hexadecimal form
  // that prepare_transfer() returns.
  std::string encoded =
      qova::base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest->data()), digest->size()));
  if (encoded != *find_header(input.required_headers, "x-amz-checksum-sha256"))
    return fail(code::kTransferFileChanged, msg::kTransferFileChanged);
  return {};
}

// The last time a body byte was taken, for the stall watchdog.
struct Progress {
  // Starts at the time of creation, so a transfer that never takes a first byte is also measured.
  // It is atomic because the body reader and the watchdog may run on different threads.
  std::atomic<qova::rt::Clock::rep> last{qova::rt::Clock::now().time_since_epoch().count()};
  void touch() { last.store(qova::rt::Clock::now().time_since_epoch().count()); }
};

// The PUT with only the signed headers and the file streamed as its body.
FileResult<qova::net::Request> upload_request(const UploadInput& input, const qova::net::Url& url, const Path& path,
                                              std::uint64_t size, const TransferSettings& settings,
                                              const std::shared_ptr<Progress>& progress) {
  qova::net::Request request;
  request.method = qova::net::Method::Put;
  request.url = url.to_string();
  // A redirect would lead to an address that check_destination() has not seen.
  request.follow_redirects = false;
  request.connect_timeout = settings.connect_timeout;
  for (const auto& [name, value] : input.required_headers) {
    std::string lowered = qova::base::ascii_lower(name);
    // An unlisted header fails the upload instead of being dropped, so the caller learns that its
    // set was not accepted.
    if (std::find(kSignedHeaders.begin(), kSignedHeaders.end(), lowered) == kSignedHeaders.end())
      return fail(code::kInvalidUploadHeader, msg::kUploadForbiddenHeader);
    // The length comes from the body's size, which check_signed_headers() has compared with this
    // header.
    if (lowered == "content-length") continue;
    // A line break in a value could end the header early and begin another.
    if (has_control(value)) return fail(code::kUploadFailed, msg::kUploadFailed);
    request.headers.add(name, value);
  }
  auto body_fd = open_regular(path);
  if (!body_fd) return std::unexpected(io_error("Could not open the transfer file."));
  // Shared ownership keeps the descriptor open for as long as the reader exists, beyond the end of
  // this function.
  auto file = std::make_shared<UniqueFd>(std::move(*body_fd));
  qova::net::StreamBody body;
  body.size = size;
  body.reader = [file, progress](std::span<char> buffer) -> qova::base::Result<std::size_t> {
    ssize_t n = qova::base::retry_eintr([&] { return ::read(file->get(), buffer.data(), buffer.size()); });
    if (n < 0) return qova::base::fail("The transfer file could not be read.");
    // The read that returns 0 at the end of the file renews the stamp too. Nothing renews it after
    // that, so the server's answer must also arrive within the stall time.
    progress->touch();
    return static_cast<std::size_t>(n);
  };
  request.body = std::move(body);
  request.sink = [](std::string_view) { return true; };  // the answer's body is not kept
  return request;
}

// Sends the request; a body that takes no byte for the stall time ends it.
qova::net::HttpResult send_watching_stalls(qova::net::HttpClient& client, qova::net::Request request,
                                           const std::shared_ptr<Progress>& progress, std::chrono::milliseconds stall,
                                           const qova::rt::CancelToken& cancel) {
  // A stall cancels only this child, not the caller's token, while a cancel by the caller still
  // reaches the transfer.
  qova::rt::CancelToken transfer = cancel.child();
  qova::rt::CancelToken finished;
  // Everything is captured by value because the job is not waited for and may outlive this call.
  qova::rt::spawn_blocking([transfer, finished, progress, stall] {
    // Four looks per stall time, within bounds: 100 ms gives a tick of 25 ms, 20 ms is raised to
    // 10 ms, and 30 s is cut to 1 s. A stall is thus noticed about one tick late at most.
    const auto tick = std::clamp<std::chrono::milliseconds>(stall / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(1000));
    while (finished.sleep_for(tick)) {
      auto last = qova::rt::Clock::time_point(qova::rt::Clock::duration(progress->last.load()));
      if (qova::rt::Clock::now() - last > stall) {
        transfer.cancel();
        return;
      }
    }
  });
  auto response = client.send(std::move(request), transfer);
  // Ends the watchdog's sleep at once. Without it the job would hold a pool thread until the stall
  // time had passed.
  finished.cancel();
  return response;
}

}  // namespace

FileResult<Json> upload_transfer(const GrantStore& grants, const UploadInput& input, const TransferSettings& settings,
                                 const qova::rt::CancelToken& cancel) {
  auto auth = QOVA_TRY(authorize(grants, input.path, Access::Read, Leaf::Resolve));
  const auto size = QOVA_TRY(transfer_file_size(auth.path));
  QOVA_TRY(check_expiry(input.expires_at));
  auto url = QOVA_TRY(check_destination(input.upload_url, settings));
  QOVA_TRY(check_signed_headers(input, auth.path, size));
  auto client = qova::net::HttpClient::create(settings.client);
  if (!client) return fail(code::kUploadFailed, msg::kUploadInitFailed);
  // Created after the file has been hashed, so the time spent on a large file does not count as a
  // stall.
  auto progress = std::make_shared<Progress>();
  auto request = QOVA_TRY(upload_request(input, url, auth.path, size, settings, progress));
  auto response = send_watching_stalls(*client, std::move(request), progress, settings.stall_timeout, cancel);
  if (!response) return fail(code::kUploadFailed, msg::kUploadFailed);
  // The answer's body was discarded by the sink, so the status is all that can be reported.
  if (!response->ok())
    return fail(code::kUploadFailed, fmt::format("The direct upload returned HTTP {}.", response->status));
  Json out = Json::object();
  out["sizeBytes"] = size;
  out["uploaded"] = true;
  return out;
}

}  // namespace qova_desktop_app_lib::files
