// Transfer prepare and upload against an HTTPS object-store fake: a real
// host name served on loopback through the HTTP layer's host mapping and
// the test CA.
#include "src/files/transfer.h"

#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "peers/peer_server.h"
#include "platform/base/base64.h"
#include "platform/base/sha256.h"
#include "platform/base/time.h"
#include "support.h"

namespace qova_desktop_app_lib::files {
namespace {

namespace fs = std::filesystem;
using qova::peers::CannedResponse;
using qova::peers::PeerServer;
using testing::TempDir;

// The bucket is a path segment in URLs on this host, not a host label. SetUp must also list the
// name among the peer's DNS names, because `url()` and the peer both use it.
constexpr const char* kHost = "s3.us-east-1.objects.qova.test";
constexpr const char* kBucket = "qova-transfers";

// Gives now plus `seconds` as RFC 3339 text; a negative value lies in the past. The fraction of
// the current second is dropped, so `expiry_in(0)` is already at or before the present moment when
// an upload reads it.
std::string expiry_in(std::int64_t seconds) {
  auto t = qova::base::now();
  return qova::base::format_rfc3339(qova::base::Instant::from_unix_seconds(t.seconds + seconds));
}

// Flattens both outcomes into one string, "CODE: message" or the dumped JSON, so a single
// EXPECT_EQ covers code and message and a surprise prints in full. The case tables test the result
// first and write "ok" for success.
std::string result(const FileResult<Json>& r) {
  if (!r) return r.error().code + ": " + r.error().message;
  return r->dump();
}

// A fresh peer, folder, grant and report file for each test. The grant store is filled in memory
// here; only the executor test loads one from a grant file.
struct Transfer : ::testing::Test {
  void SetUp() override {
    qova::peers::PeerOptions o;
    // The second name carries the bucket in the host. DestinationChecks uses it for a URL that
    // must be refused although the peer was given that name.
    o.dns_names = {kHost, "qova-transfers.s3.objects.qova.test"};
    peer = std::move(*PeerServer::start(o));
    // A path without its own scripted answer gets 200, so uploads that pass the client's checks
    // succeed unless a test says otherwise with `on()`.
    peer->set_default(CannedResponse::status_only(200));
    settings.object_store_domain = "objects.qova.test";
    settings.transfer_bucket = kBucket;
    settings.staging_transfer_bucket = "qova-transfers-staging";
    // The options come from the running peer, so this has to follow `start()`. They are a copy in
    // `settings`, which a test may alter without touching the peer.
    settings.client = peer->client_options();
    fs::create_directories(tmp / "g");
    // The write flag is false: prepare and upload only read the file, so a read-only grant is
    // enough for both.
    grants.grants.push_back(FileGrant{"00000000-0000-4000-8000-000000000001", tmp / "g", "g", false, 1});
    testing::write_text(file(), content);
  }
  fs::path file() const { return tmp / "g/report.md"; }
  // Base64 of the raw 32 digest bytes, 44 characters, whereas prepare reports the same digest in
  // hex. It is computed from `content` and not from the disk, so rewriting the file leaves the
  // header stale, which HeaderSetAndFileChecks relies on.
  std::string checksum() const {
    auto d = qova::base::sha256(content);
    return qova::base::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }
  // The key has to stay under `device-transfers/` to pass the destination check. The signature is
  // a dummy: the tests only need it to be present and not empty.
  std::string url(const std::string& key = "device-transfers/u1/report.md", const std::string& host = kHost) const {
    return "https://" + host + "/" + kBucket + "/" + key + "?X-Amz-Algorithm=AWS4&X-Amz-Signature=abc123";
  }
  // An upload that passes every check: 600 seconds lie inside the expiry window, and length and
  // checksum match `content`. Tests take a new copy and spoil one part, so the error they get
  // belongs to that part.
  UploadInput input() const {
    UploadInput in;
    in.path = file().native();
    in.upload_url = url();
    in.expires_at = expiry_in(600);
    in.required_headers = {{"content-type", "text/markdown"},
                           {"content-length", std::to_string(content.size())},
                           {"x-amz-checksum-sha256", checksum()},
                           {"x-amz-meta-transfer_user", "user-1"},
                           {"x-amz-meta-transfer_expires", "2026-12-18T21:00:00Z"},
                           {"x-amz-tagging", "source=desktop"}};
    return in;
  }
  FileResult<Json> upload(const UploadInput& in) { return upload_transfer(grants, in, settings); }

  TempDir tmp;
  std::unique_ptr<PeerServer> peer;
  TransferSettings settings;
  GrantStore grants;
  // The length is given because a plain C string would end at the NUL after 9 bytes. The 17 are 9
  // for the heading line, the NUL, 6 for "binary" and the 0xff byte; a text-mode or NUL-terminated
  // step in the transfer would damage them.
  std::string content = std::string("# Report\n\0binary\xff", 17);
};

TEST_F(Transfer, PrepareDescribesTheFile) {
  EXPECT_EQ(result(prepare_transfer(grants, PathInput{file().native()})),
            Json({{"fileName", "report.md"},
                  {"mediaType", "text/markdown"},
                  {"sha256", qova::base::sha256_hex(content)},
                  {"sizeBytes", content.size()}})
                .dump());
  // The byte 0xff is not valid UTF-8, so the name cannot stand in JSON and "file" replaces it. The
  // media type still follows the extension, in upper case here.
  testing::write_text(tmp / "g/bad\xff.PNG", "x");
  auto odd = prepare_transfer(grants, PathInput{(tmp / "g/bad\xff.PNG").native()});
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)["fileName"], "file");
  EXPECT_EQ((*odd)["mediaType"], "image/png");

  // The 50 MiB limit, on sparse files.
  auto sized = [&](const std::string& name, std::uint64_t n) {
    testing::touch(tmp / "g" / name);
    // `truncate` needs an existing file, hence the `touch` before it. Growing an empty file leaves
    // a hole, so 50 MiB costs almost no disk space.
    EXPECT_EQ(::truncate((tmp / "g" / name).c_str(), static_cast<off_t>(n)), 0);
    return (tmp / "g" / name).native();
  };
  // The limit is inclusive: exactly `kMaxTransferBytes` passes and one byte more is refused.
  auto limit = prepare_transfer(grants, PathInput{sized("limit.bin", kMaxTransferBytes)});
  ASSERT_TRUE(limit) << limit.error().message;
  EXPECT_EQ((*limit)["sizeBytes"], kMaxTransferBytes);
  EXPECT_EQ(result(prepare_transfer(grants, PathInput{sized("over.bin", kMaxTransferBytes + 1)})),
            "FILE_TOO_LARGE: The file exceeds the 50 MiB transfer limit.");
  // The granted folder itself is inside the grant, so this refusal is about the kind of file and
  // not about access.
  EXPECT_EQ(result(prepare_transfer(grants, PathInput{(tmp / "g").native()})),
            "NOT_A_FILE: The path is not a regular file.");
  EXPECT_EQ(result(prepare_transfer(grants, PathInput{(tmp / "g/none").native()})),
            "NOT_FOUND: The file is unavailable.");
  // The parent of the granted folder exists, but a grant reaches downwards only.
  EXPECT_EQ(result(prepare_transfer(grants, PathInput{tmp.path().native()})),
            "PATH_OUTSIDE_GRANTS: The path is outside the folders currently granted to Qova.");

  // Upload refuses both kinds of invalid file alike.
  UploadInput in = input();
  // Prepare answered NOT_A_FILE and FILE_TOO_LARGE for such paths; upload folds them into one
  // code. The oversized file also disagrees with the content-length of 17, so this check comes
  // before the size comparison.
  in.path = (tmp / "g").native();
  EXPECT_EQ(result(upload(in)), "INVALID_TRANSFER_FILE: The transfer file is invalid.");
  in.path = sized("over2.bin", kMaxTransferBytes + 1);
  EXPECT_EQ(result(upload(in)), "INVALID_TRANSFER_FILE: The transfer file is invalid.");
}

TEST_F(Transfer, UploadSendsTheFileWithTheSignedHeaders) {
  UploadInput in = input();
  // Names in any case pass; they are sent as given.
  in.required_headers.erase("content-type");
  // The lower-case entry was erased first, so the set names this header once.
  in.required_headers["Content-Type"] = "text/markdown";
  EXPECT_EQ(result(upload(in)), Json({{"sizeBytes", content.size()}, {"uploaded", true}}).dump());
  // Fatal on failure, since the next line indexes the first request.
  ASSERT_EQ(peer->request_count(), 1u);
  auto r = peer->requests()[0];
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.path, std::string("/") + kBucket + "/device-transfers/u1/report.md");
  // The query belongs to the signed URL, so it has to arrive exactly as given.
  EXPECT_EQ(r.query, "X-Amz-Algorithm=AWS4&X-Amz-Signature=abc123");
  // The connection goes to loopback, yet Host must name the store, without a port.
  EXPECT_EQ(r.header("host"), kHost);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.header("content-length"), std::to_string(content.size()));
  EXPECT_EQ(r.header("content-type"), "text/markdown");
  EXPECT_EQ(r.header("x-amz-checksum-sha256"), checksum());
  EXPECT_EQ(r.header("x-amz-meta-transfer_user"), "user-1");
  EXPECT_EQ(r.header("x-amz-meta-transfer_expires"), "2026-12-18T21:00:00Z");
  EXPECT_EQ(r.header("x-amz-tagging"), "source=desktop");
  // Expect would be a header outside the signed set, and chunked encoding would replace the
  // framing by the signed content-length.
  EXPECT_FALSE(r.has_header("expect"));
  EXPECT_FALSE(r.has_header("transfer-encoding"));
}

// 900 seconds ahead is accepted and 960 is not, and an expiry that is reached or past has its own
// code. A bare date is refused as unreadable, like any other text that is not a full timestamp.
TEST_F(Transfer, ExpiryWindow) {
  struct Case {
    std::string expires;
    std::string expected;
  } cases[] = {
      {expiry_in(900), "ok"},
      // Margins of seconds either side of the window's edges: the cases are
      // written before the uploads run, which can take seconds under load.
      {expiry_in(5), "ok"},
      {expiry_in(960), "INVALID_UPLOAD: The signed upload expiry is outside the allowed window."},
      {expiry_in(0), "UPLOAD_EXPIRED: The signed upload has expired."},
      {expiry_in(-60), "UPLOAD_EXPIRED: The signed upload has expired."},
      {"2026-12-18", "INVALID_UPLOAD: The upload expiry is invalid."},
      {"soon", "INVALID_UPLOAD: The upload expiry is invalid."},
  };
  for (const auto& c : cases) {
    UploadInput in = input();
    in.expires_at = c.expires;
    auto r = upload(in);
    EXPECT_EQ(r ? "ok" : result(r), c.expected) << c.expires;
  }
}

// Two refusals are told apart: a URL that is no signed HTTPS upload, and a proper one that points
// elsewhere than the transfer store.
TEST_F(Transfer, DestinationChecks) {
  const std::string sig = "?X-Amz-Signature=abc";
  const std::string not_signed = "INVALID_UPLOAD: The destination is not a valid signed HTTPS upload.";
  const std::string not_store =
      "UPLOAD_DESTINATION_NOT_ALLOWED: The upload destination is not the Qova transfer store.";
  // The signature's name matches in any case but needs a value, while the bucket is
  // case-sensitive. Hosts are matched by whole labels, so neither `evil-s3` nor a longer name
  // containing the store's domain passes. With its dot segments resolved, the last path is
  // `/x/device-transfers/a`, in another bucket.
  struct Case {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://" + std::string(kHost) + "/qova-transfers/device-transfers/a?x-amz-signature=abc", "ok"},
      {"https://" + std::string(kHost) + "/qova-transfers/device-transfers/a?X-AMZ-SIGNATURE=abc&a=b", "ok"},
      {"https://" + std::string(kHost) + "/qova-transfers-staging/device-transfers/a" + sig, "ok"},
      {"not a url", "INVALID_UPLOAD: The upload URL is invalid."},
      {"https://" + std::string(kHost) + "/qova-transfers/device-transfers/a?X-Amz-Signature=", not_signed},
      {"https://" + std::string(kHost) + "/qova-transfers/device-transfers/a", not_signed},
      {"https://" + std::string(kHost) + "/qova-transfers/device-transfers/a" + sig + "#frag", not_signed},
      {"http://" + std::string(kHost) + "/qova-transfers/device-transfers/a" + sig, not_signed},
      {"https://user@" + std::string(kHost) + "/qova-transfers/device-transfers/a" + sig, not_signed},
      {"https://:pw@" + std::string(kHost) + "/qova-transfers/device-transfers/a" + sig, not_signed},
      {"https://qova-transfers.s3.objects.qova.test/device-transfers/a" + sig, not_store},
      {"https://" + std::string(kHost) + "/qova-transfers/other/a" + sig, not_store},
      {"https://" + std::string(kHost) + "/Qova-Transfers/device-transfers/a" + sig, not_store},
      {"https://" + std::string(kHost) + "/qova-transfers" + sig, not_store},
      {"https://s3.objects.qova.test.evil.test/qova-transfers/device-transfers/a" + sig, not_store},
      {"https://s3_x.objects.qova.test/qova-transfers/device-transfers/a" + sig, not_store},
      {"https://s3..objects.qova.test/qova-transfers/device-transfers/a" + sig, not_store},
      {"https://evil-s3.objects.qova.test/qova-transfers/device-transfers/a" + sig, not_store},
      {"https://" + std::string(kHost) + "/qova-transfers/device-transfers/../../x/device-transfers/a" + sig,
       not_store},
  };
  for (const auto& c : cases) {
    UploadInput in = input();
    // Everything else in the input stays valid, so the "ok" rows run a complete upload to the
    // peer.
    in.upload_url = c.url;
    auto r = upload(in);
    EXPECT_EQ(r ? "ok" : result(r), c.expected) << c.url;
  }
  // The pure check, on forms the peer cannot serve.
  for (const char* ok : {"https://s3.objects.qova.test/qova-transfers/device-transfers/x",
                         "https://s3-eu-west-1.objects.qova.test:8443/qova-transfers/device-transfers/x",
                         "https://S3.EU-WEST-1.OBJECTS.QOVA.TEST/qova-transfers/device-transfers/x"})
    EXPECT_TRUE(is_transfer_destination(*qova::net::parse_url(ok), settings)) << ok;
  // With neither domain nor bucket set, even a URL of the right shape is refused.
  TransferSettings unset;
  EXPECT_FALSE(is_transfer_destination(*qova::net::parse_url("https://s3.x/y/device-transfers/z"), unset));
}

TEST_F(Transfer, HeaderSetAndFileChecks) {
  // For the 17-byte file, " 17", "-17" and "17.0" all end here, while "+17" is read as 17 and
  // accepted.
  const std::string size_changed = "TRANSFER_FILE_CHANGED: The file size changed after transfer preparation.";
  struct Case {
    // A `std::function`, because some rows capture the fixture to read `content` and others
    // capture nothing.
    std::function<void(UploadInput&)> change;
    std::string expected;
  } cases[] = {
      {[](UploadInput& i) { i.required_headers.erase("x-amz-tagging"); },
       "INVALID_UPLOAD_HEADER: The signed upload is missing a required integrity header."},
      {[](UploadInput& i) {
         // A copy, since the erase on the next line destroys the map's own string.
         auto v = i.required_headers["x-amz-checksum-sha256"];
         i.required_headers.erase("x-amz-checksum-sha256");
         i.required_headers["X-Amz-Checksum-SHA256"] = v;
       },
       "ok"},
      {[](UploadInput& i) { i.required_headers["access-control-allow-origin"] = "*"; },
       "INVALID_UPLOAD_HEADER: The signed upload requested a forbidden header."},
      // The file is hashed before the header set is checked for extras.
      {[](UploadInput& i) {
         i.required_headers["access-control-allow-origin"] = "*";
         // Wrong checksum and forbidden header together: the answer names the file, which shows
         // which check runs first.
         i.required_headers["x-amz-checksum-sha256"] = "AAAA";
       },
       "TRANSFER_FILE_CHANGED: The file changed after transfer preparation."},
      {[&](UploadInput& i) { i.required_headers["content-length"] = " " + std::to_string(content.size()); },
       size_changed},
      {[&](UploadInput& i) { i.required_headers["content-length"] = "-" + std::to_string(content.size()); },
       size_changed},
      {[&](UploadInput& i) { i.required_headers["content-length"] = std::to_string(content.size()) + ".0"; },
       size_changed},
      {[&](UploadInput& i) { i.required_headers["content-length"] = "+" + std::to_string(content.size()); }, "ok"},
      // No header can be injected into the request.
      {[](UploadInput& i) { i.required_headers["x-amz-tagging"] = "a\r\nx-injected: 1"; },
       "UPLOAD_FAILED: The direct upload failed."},
      {[](UploadInput& i) { i.required_headers["x-amz-meta-transfer_user"] = "a\nb"; },
       "UPLOAD_FAILED: The direct upload failed."},
      {[](UploadInput& i) { i.required_headers["content-type"] = std::string("text\0x", 6); },
       "UPLOAD_FAILED: The direct upload failed."},
  };
  // Counts the accepted rows, here the renamed checksum header and "+17", to compare with what the
  // peer received.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    UploadInput in = input();
    c.change(in);
    auto r = upload(in);
    EXPECT_EQ(r ? "ok" : result(r), c.expected);
    if (r) ++sent;
  }
  EXPECT_EQ(peer->request_count(), sent);  // refused uploads sent nothing
  for (const auto& r : peer->requests()) EXPECT_FALSE(r.has_header("x-injected"));

  // The file changed after prepare.
  UploadInput in = input();
  // `in` was built before this write, so it still promises 17 bytes while the file now has 21. The
  // size is compared before the hash.
  testing::write_text(file(), content + "more");
  EXPECT_EQ(result(upload(in)), size_changed);
  std::string same_size = content;
  // Still 17 bytes, with '#' turned into '!', so only the checksum can reveal the change.
  same_size[0] = '!';
  testing::write_text(file(), same_size);
  EXPECT_EQ(result(upload(in)), "TRANSFER_FILE_CHANGED: The file changed after transfer preparation.");
}

TEST_F(Transfer, AnswersRedirectsAndStalls) {
  // The redirect target is on the same peer and would answer 200, so following it would show as a
  // success and a second request.
  peer->on("PUT", "/qova-transfers/device-transfers/redirect",
           CannedResponse::redirect(307, "https://" + std::string(kHost) + "/qova-transfers/device-transfers/other"));
  peer->on("PUT", "/qova-transfers/device-transfers/denied", CannedResponse::status_only(403));
  peer->on("PUT", "/qova-transfers/device-transfers/stall", CannedResponse::hang_forever());
  UploadInput in = input();
  in.upload_url = url("device-transfers/redirect");
  EXPECT_EQ(result(upload(in)), "UPLOAD_FAILED: The direct upload returned HTTP 307.");
  EXPECT_EQ(peer->request_count(), 1u);  // not followed
  in.upload_url = url("device-transfers/denied");
  EXPECT_EQ(result(upload(in)), "UPLOAD_FAILED: The direct upload returned HTTP 403.");

  // Shortened only now, so the two answered uploads above ran with the default. Settings are
  // passed on each call, so the next upload picks it up.
  settings.stall_timeout = std::chrono::milliseconds(300);
  in.upload_url = url("device-transfers/stall");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(result(upload(in)), "UPLOAD_FAILED: The direct upload failed.");
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(300));  // the answer was waited for, then given up
  // The upper bound shows that the shortened timeout ended the wait, not some longer one.
  EXPECT_LT(waited, std::chrono::seconds(5));

  // No peer at all (a refused connection).
  settings.client.host_map = {qova::net::HostMapping{kHost, 443, "127.0.0.1", 1}};
  // Back to a path the peer answers with 200, so the failures below come from the connection
  // alone.
  in.upload_url = url();
  EXPECT_EQ(result(upload(in)), "UPLOAD_FAILED: The direct upload failed.");
  // A CA the client does not trust: TLS verification stays on.
  settings.client = peer->client_options();
  // The host mapping has just been restored, so the peer is reachable again and the missing test
  // CA is the only difference.
  settings.client.ca_file.clear();
  EXPECT_EQ(result(upload(in)), "UPLOAD_FAILED: The direct upload failed.");
}

TEST_F(Transfer, ThroughTheExecutorHoldingTheGrantStore) {
  testing::Harness h;
  fs::create_directories(h.tmp() / "g");
  testing::write_text(h.tmp() / "g/report.md", content);
  // The grant file must exist before `load()`, which reads the data folder.
  testing::write_grant_file(
      h.grants_file(),
      Json::array({testing::grant_entry("00000000-0000-4000-8000-000000000001", (h.tmp() / "g").native(), false)}));
  h.load();
  // Only valid after `load()`, which creates the state that `state()` dereferences.
  h.state().set_transfer_settings(settings);
  const std::string path = (h.tmp() / "g/report.md").native();
  Json prepared = h.exec("files_transfer_prepare", Json{{"path", path}});
  ASSERT_EQ(prepared["success"], true) << prepared;
  EXPECT_EQ(prepared["data"]["sha256"], qova::base::sha256_hex(content));

  // Borrowed for its expiry and headers. They fit the harness's own file because it holds the same
  // `content`.
  UploadInput in = input();
  Json payload = {{"path", path},
                  {"uploadUrl", url("device-transfers/slow")},
                  {"expiresAt", in.expires_at},
                  {"requiredHeaders", in.required_headers}};
  // The 600 ms keep the transfer open long enough for the grant change to be called during it. The
  // 201 also shows that success is not limited to 200.
  peer->on("PUT", "/qova-transfers/device-transfers/slow",
           CannedResponse::delayed(std::chrono::milliseconds(600), CannedResponse::status_only(201)));
  // The thread uses `h` and `payload` by reference, so `payload` must not change before
  // `upload.get()`. On an early return the future's destructor waits for the thread, and it runs
  // before those two are destroyed.
  auto upload = std::async(std::launch::async, [&] { return h.exec("files_transfer_upload", payload); });
  // Once the peer has the request the upload is under way, so the grant change below cannot get in
  // ahead of it.
  ASSERT_TRUE(peer->wait_for_requests(1));
  // A grant change waits for the whole transfer.
  EXPECT_TRUE(
      h.call("app_file_grant_set_write", Json{{"grantId", "00000000-0000-4000-8000-000000000001"}, {"write", true}}));
  // A zero wait only polls. Had the grant change returned in mid-transfer, the delayed answer
  // would leave the future not ready.
  EXPECT_EQ(upload.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(upload.get().dump(),
            Json({{"data", {{"sizeBytes", content.size()}, {"uploaded", true}}}, {"success", true}}).dump());
  payload["requiredHeaders"] = Json::object();
  EXPECT_EQ(testing::envelope_error(h.exec("files_transfer_upload", payload)),
            "INVALID_UPLOAD_HEADER: The signed upload is missing a required integrity header.");
  // Missing fields are refused as a bad payload, before any of the upload's own checks.
  EXPECT_EQ(testing::envelope_error(h.exec("files_transfer_upload", Json{{"path", path}})),
            "INVALID_PAYLOAD: The command payload is invalid.");
}

}  // namespace
}  // namespace qova_desktop_app_lib::files
