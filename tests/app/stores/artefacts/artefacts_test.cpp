// Artefact downloads, previews and links against an HTTPS fake CDN and API
// served on loopback under the product's host names.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/read_file.h"
#include "support/temp_dir.h"

#include "peers/peer_server.h"
#include "platform/base/base64.h"
#include "src/commands/commands.h"
#include "src/stores/artefacts/artefacts.h"

namespace qova_desktop_app_lib::artefacts {
namespace {

namespace fs = std::filesystem;
using qova::peers::CannedResponse;
using qova::peers::PeerOptions;
using qova::peers::PeerServer;
using qova::testing::TempDir;

using qova::testing::read_file;

// Sorted because directory_iterator gives no set order, while callers compare the result with an
// exact list. A leftover temporary file then shows up as an extra name.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One loopback server answers for both the CDN and the API name, and tests set up its answers
// before calling the code. The key callback and the pickers capture the fixture, so its counters
// show how far a call got: to the dialog, to the key or to a request.
class Artefacts : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerOptions options;
    options.dns_names = {"cdn.qova.test", "api.qova.test"};
    auto started = PeerServer::start(options);
    // A fatal failure here keeps the test body from running, so the tests can use peer_ without
    // checking it first.
    ASSERT_TRUE(started) << started.error().message;
    peer_ = std::move(*started);
    // The dev names are on the allowed lists but not among the server's names above, so they serve
    // only for checks that build a URL without fetching it.
    env_.cdn_hosts = {"cdn.qova.test", "cdn.dev.qova.test"};
    env_.api_hosts = {"api.qova.test", "api.dev.qova.test"};
    env_.client = peer_->client_options();
    // The count goes up before the sign-in check. A keys_taken_ of 0 therefore means that the key
    // was not asked for at all, not that it was asked for and refused.
    env_.api_key = [this]() -> qova::base::Result<std::string> {
      ++keys_taken_;
      if (!signed_in_) return qova::base::fail("Not signed in");
      return std::string("key-1");
    };
  }

  // A picker that answers `answer` and counts its dialogs.
  files::FunctionSavePicker picker_to(std::optional<fs::path> answer) {
    // An empty answer stands for a dialog the user closed. It is counted like the others, so
    // dialogs_ tells how often the picker ran, not how often it gave a path.
    return files::FunctionSavePicker([this, answer](std::string_view) -> files::SaveOutcome {
      ++dialogs_;
      if (!answer) return files::SaveDismissed{};
      return files::SavePath{*answer};
    });
  }

  // A call that should have failed but succeeded reads as "<ok>", so the comparison fails with a
  // clear text instead of asking a success for its error.
  std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().message; }

  std::unique_ptr<PeerServer> peer_;
  Env env_;
  bool signed_in_ = true;
  std::atomic<int> keys_taken_{0};
  int dialogs_ = 0;
  TempDir dir_;
};

TEST_F(Artefacts, OnlyTheProductHostsOverHttpsAreAllowed) {
  // One trailing slash on the base is optional and does not double up in the result. The host is
  // matched without regard to case, but its spelling is kept as given.
  EXPECT_EQ(artefact_url(env_.cdn_hosts, "https://cdn.qova.test", "a1"), "https://cdn.qova.test/artefacts/a1/download");
  EXPECT_EQ(artefact_url(env_.cdn_hosts, "https://CDN.dev.qova.test/", "a1"),
            "https://CDN.dev.qova.test/artefacts/a1/download");
  // Each base breaks the rule in its own way: plain http, a foreign host, a port, user info, a
  // query, a fragment, a path, a double slash, a host from the other list, no scheme, and nothing
  // at all.
  for (const char* refused :
       {"http://cdn.qova.test", "https://evil.test", "https://cdn.qova.test:8443", "https://u@cdn.qova.test",
        "https://u:p@cdn.qova.test", "https://cdn.qova.test/?q", "https://cdn.qova.test/#f",
        "https://cdn.qova.test/files", "https://cdn.qova.test//", "https://api.qova.test", "cdn.qova.test", ""})
    EXPECT_FALSE(artefact_url(env_.cdn_hosts, refused, "a1")) << refused;

  // This picker would give a usable path, so the dialog count of 0 below shows that the base is
  // checked before the user is asked for a place.
  auto picker = picker_to(dir_.path() / "x.txt");
  EXPECT_EQ(error_of(save_artefact(env_, picker, "https://evil.test", "a1", "x.txt")), msg::kBaseNotAllowed);
  EXPECT_EQ(error_of(read_artefact_data(env_, "http://cdn.qova.test", "a1")), msg::kBaseNotAllowed);
  EXPECT_EQ(error_of(resolve_artefact_download_url(env_, "https://cdn.qova.test:444", "a1")), msg::kBaseNotAllowed);
  // The CDN host is allowed for artefacts but not here: meeting audio is checked against
  // api_hosts, so the two lists do not stand in for each other.
  EXPECT_EQ(error_of(resolve_meeting_audio_url(env_, "https://cdn.qova.test", "m", 1, "wav")), msg::kBaseNotAllowed);
  EXPECT_EQ(dialogs_, 0);
  // A refused base must not even cause the key to be fetched, let alone a request that could carry
  // it to the wrong host.
  EXPECT_EQ(keys_taken_, 0);
  EXPECT_EQ(peer_->request_count(), 0u);
}

TEST_F(Artefacts, SaveStreamsIntoPlaceWithTheKeyAndReplacesAnExistingFile) {
  fs::path target = dir_.path() / "report.bin";
  std::ofstream(target) << "old content";
  peer_->on("GET", "/artefacts/a1/download", CannedResponse::pattern_stream(300'000));
  auto picker = picker_to(target);
  auto saved = save_artefact(env_, picker, "https://cdn.qova.test/", "a1", "report.bin");
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, target.string());
  std::string body = read_file(target);
  ASSERT_EQ(body.size(), 300'000u);
  // Checks 31 positions spread over the body (0, 9973, 19946 and so on). The step is a prime, so
  // the samples fall at varying places within power-of-two blocks and would show blocks that were
  // swapped or lost.
  for (std::size_t i = 0; i < body.size(); i += 9973) ASSERT_EQ(body[i], qova::peers::pattern_byte(i));
  // The target is the only name left, so whatever the download was streamed into has taken its
  // place and no helper file stays beside it.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"report.bin"});
  ASSERT_EQ(peer_->request_count(), 1u);
  EXPECT_EQ(peer_->requests()[0].header("authorization"), "Bearer key-1");
}

TEST_F(Artefacts, SaveDismissedSignedOutAndFailingStatusesLeaveNothing) {
  auto dismissed = picker_to(std::nullopt);
  auto none = save_artefact(env_, dismissed, "https://cdn.qova.test", "a1", "x");
  // Closing the dialog is not an error: the call succeeds with an empty value, and callers have to
  // tell that apart from a saved path.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The key is taken only after a place has been chosen, so a dismissed dialog costs no key.
  EXPECT_EQ(keys_taken_, 0);

  fs::path target = dir_.path() / "x.txt";
  auto picker = picker_to(target);
  signed_in_ = false;
  EXPECT_EQ(error_of(save_artefact(env_, picker, "https://cdn.qova.test", "a1", "x")), msg::kSignInDownload);
  // One dialog was dismissed above and one was answered while signed out. The second shows that
  // the sign-in check comes after the dialog, yet before any request.
  EXPECT_EQ(dialogs_, 2);
  EXPECT_EQ(peer_->request_count(), 0u);
  signed_in_ = true;

  // 401 and 403 share a sentence. 429 has none of its own for a save and falls to the general one,
  // as does a 302 that is built here without a Location to follow.
  const std::vector<std::pair<int, std::string_view>> statuses = {{404, msg::kFileGone},     {403, msg::kNoAccessFile},
                                                                  {401, msg::kNoAccessFile}, {503, msg::kServer},
                                                                  {429, msg::kSaveOther},    {302, msg::kSaveOther}};
  for (auto [status, sentence] : statuses) {
    peer_->enqueue(CannedResponse::text(status, "nope"));
    EXPECT_EQ(error_of(save_artefact(env_, picker, "https://cdn.qova.test", "a1", "x")), sentence) << status;
  }
  // Six failed answers have gone by with a usable target, so a bad status must create neither the
  // target nor a temporary file.
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // The root path names no file inside a folder, which has its own sentence. A path inside a
  // folder that does not exist fails later, at preparing the file; the save does not create the
  // folder.
  auto rootless = picker_to(fs::path("/"));
  peer_->enqueue(CannedResponse::text(200, "abc"));
  EXPECT_EQ(error_of(save_artefact(env_, rootless, "https://cdn.qova.test", "a1", "x")), msg::kNoParent);
  auto missing_folder = picker_to(dir_.path() / "missing" / "x.txt");
  peer_->enqueue(CannedResponse::text(200, "abc"));
  EXPECT_EQ(error_of(save_artefact(env_, missing_folder, "https://cdn.qova.test", "a1", "x")), msg::kPrepare);
}

TEST_F(Artefacts, TruncatedDownloadLeavesTheDestinationAndNoTemporaryFile) {
  fs::path target = dir_.path() / "keep.txt";
  std::ofstream(target) << "previous";
  auto cut = CannedResponse::pattern_stream(1'000'000);
  // The head promises 1,000,000 bytes and the connection ends after 131,072, so the failure comes
  // while the body is being written and not at the status check.
  cut.cut_after = 128 * 1024;
  peer_->enqueue(cut);
  auto picker = picker_to(target);
  EXPECT_EQ(error_of(save_artefact(env_, picker, "https://cdn.qova.test", "a1", "keep.txt")), msg::kReadBody);
  // The old content survives because the destination is replaced only by a complete download.
  // Writing straight into it would have lost "previous" at the first byte.
  EXPECT_EQ(read_file(target), "previous");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"keep.txt"});
}

TEST_F(Artefacts, AStalledTransferEndsWithTheSentenceOfItsStep) {
  // Tightens the stall limit to a one-second window so that both stalls below end within test
  // time.
  env_.low_speed = {1, std::chrono::seconds(1)};
  peer_->enqueue(CannedResponse::hang_forever());
  // Here not even the head arrives, so the failure counts as one of the connection. The second
  // stall comes after a good head and counts as a failure to read the body.
  EXPECT_EQ(error_of(read_artefact_data(env_, "https://cdn.qova.test", "a1")), msg::kNetwork);

  // The head and the first bytes arrive, then nothing for longer than the
  // HTTP layer's speed average (about five seconds) plus the window.
  auto stall = CannedResponse::pattern_stream(1'000'000);
  stall.stream_fill = [](std::uint64_t offset, std::span<char> buf) {
    // The pause happens only when a fill starts exactly at byte 65,536. Its 12 seconds exceed the
    // roughly five of the speed average plus the one-second window, so the client gives up first.
    if (offset == 64 * 1024) std::this_thread::sleep_for(std::chrono::seconds(12));  // the stall under test
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = qova::peers::pattern_byte(offset + i);
  };
  peer_->enqueue(stall);
  fs::path target = dir_.path() / "stalled.bin";
  auto picker = picker_to(target);
  EXPECT_EQ(error_of(save_artefact(env_, picker, "https://cdn.qova.test", "a1", "stalled.bin")), msg::kReadBody);
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(Artefacts, RedirectsKeepTheKeyOnlyOnTheSameHostAndPort) {
  PeerOptions options;
  options.dns_names = {"cdn.qova.test"};
  auto other = PeerServer::start(options);
  ASSERT_TRUE(other);
  // Gives the same host name a second server at port 8443, so the two redirects below differ in
  // the port and not in the name.
  env_.client.host_map.push_back((*other)->mapping("cdn.qova.test", 8443));
  (*other)->on("GET", "/moved", CannedResponse::text(200, "from the other port"));
  peer_->on("GET", "/elsewhere", CannedResponse::text(200, "same origin"));
  peer_->on("GET", "/artefacts/same/download", CannedResponse::redirect(302, "/elsewhere"));
  // Port 8443 would be refused in a base address, but a redirect from the CDN may lead there. What
  // must not go along is the key.
  peer_->on("GET", "/artefacts/port/download", CannedResponse::redirect(302, "https://cdn.qova.test:8443/moved"));

  auto same = read_artefact_data(env_, "https://cdn.qova.test", "same");
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->base64, qova::base::base64_encode("same origin"));
  auto moved = read_artefact_data(env_, "https://cdn.qova.test", "port");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->base64, qova::base::base64_encode("from the other port"));

  auto reqs = peer_->requests();
  // The three are the first artefact, its redirect to /elsewhere and the second artefact, so index
  // 1 is the followed request on the same origin, which keeps the key. The fourth request went to
  // the other server.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer key-1");
  ASSERT_EQ((*other)->request_count(), 1u);
  EXPECT_FALSE((*other)->requests()[0].has_header("authorization"));
}

TEST_F(Artefacts, PreviewGivesBase64AndTheMediaTypeWithinTheLimit) {
  struct Case {
    CannedResponse answer;
    std::string base64;
    std::string media_type;
  };
  auto typed = [](std::string type, std::string body) {
    auto r = CannedResponse::text(200, std::move(body));
    r.content_type = std::move(type);
    return r;
  };
  // Parameters after the semicolon and outer spaces are dropped. A header with nothing before the
  // semicolon gives an empty type, while an answer with no type gets the octet-stream default; its
  // empty body is a valid, empty preview.
  std::vector<Case> cases = {
      {typed("text/plain; charset=utf-8", "hello"), qova::base::base64_encode("hello"), "text/plain"},
      {typed(" image/png ", "\x89PNG"), qova::base::base64_encode("\x89PNG"), "image/png"},
      {typed(";x", "abc"), qova::base::base64_encode("abc"), ""},
      {CannedResponse::status_only(200), "", "application/octet-stream"},
  };
  for (auto& c : cases) {
    peer_->enqueue(c.answer);
    auto data = read_artefact_data(env_, "https://cdn.qova.test", "a1");
    ASSERT_TRUE(data) << data.error().message;
    EXPECT_EQ(data->base64, c.base64);
    EXPECT_EQ(data->media_type, c.media_type);
  }

  peer_->enqueue(CannedResponse::pattern_stream(kPreviewLimit));
  auto at_limit = read_artefact_data(env_, "https://cdn.qova.test", "a1");
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  // Base64 turns each started group of three bytes into four characters. For the 1000-byte body
  // further down that is (1000 + 2) / 3 = 334 groups, so 1336 characters.
  EXPECT_EQ(at_limit->base64.size(), (kPreviewLimit + 2) / 3 * 4);

  // One byte over the limit in Content-Length: refused at the head, so the
  // body is never taken.
  std::atomic<std::uint64_t> filled{0};
  auto over = CannedResponse::pattern_stream(kPreviewLimit + 1);
  // Counts the bytes the server is asked to produce and leaves the buffer as it is, since the
  // content does not matter here.
  over.stream_fill = [&filled](std::uint64_t, std::span<char> buf) { filled += buf.size(); };
  peer_->enqueue(over);
  EXPECT_EQ(error_of(read_artefact_data(env_, "https://cdn.qova.test", "a1")), msg::kTooLarge);
  // Not compared with 0, because the server may fill some buffers before the client's refusal
  // reaches it.
  EXPECT_LT(filled.load(), kPreviewLimit / 2);

  // Without Content-Length the body itself is held to the limit.
  auto unannounced = CannedResponse::pattern_stream(kPreviewLimit + 1);
  unannounced.chunked = true;
  peer_->enqueue(unannounced);
  EXPECT_EQ(error_of(read_artefact_data(env_, "https://cdn.qova.test", "a1")), msg::kTooLarge);
  auto small = CannedResponse::pattern_stream(1000);
  small.chunked = true;
  peer_->enqueue(small);
  auto unannounced_ok = read_artefact_data(env_, "https://cdn.qova.test", "a1");
  ASSERT_TRUE(unannounced_ok) << unannounced_ok.error().message;
  EXPECT_EQ(unannounced_ok->base64.size(), 1336u);

  // The same sentences as for a save, except that a status without its own sentence gets the
  // preview's general one.
  for (auto [status, sentence] : std::vector<std::pair<int, std::string_view>>{
           {404, msg::kFileGone}, {401, msg::kNoAccessFile}, {500, msg::kServer}, {429, msg::kPreviewOther}}) {
    peer_->enqueue(CannedResponse::text(status, "x"));
    EXPECT_EQ(error_of(read_artefact_data(env_, "https://cdn.qova.test", "a1")), sentence) << status;
  }
  signed_in_ = false;
  EXPECT_EQ(error_of(read_artefact_data(env_, "https://cdn.qova.test", "a1")), msg::kSignInPreview);
}

TEST_F(Artefacts, ResolversAnswerTheLocationUnchanged) {
  // A relative Location must come back as written, neither resolved against the request nor
  // followed.
  peer_->on("GET", "/artefacts/rel/download", CannedResponse::redirect(302, "../files/a.bin?sig=1"));
  // A 304 is no redirect to follow, but with a Location it is still answered as a link. The
  // Location decides here, together with a 3xx status.
  peer_->on("GET", "/artefacts/nm/download", CannedResponse::redirect(304, "https://store.test/x"));
  peer_->on("GET", "/artefacts/bare/download", CannedResponse::status_only(302));
  peer_->on("GET", "/artefacts/ok/download", CannedResponse::text(200, "x"));
  // value_or("?") turns a failure into a text that matches no expected link, so the check fails
  // instead of reading a missing value.
  EXPECT_EQ(resolve_artefact_download_url(env_, "https://cdn.qova.test", "rel").value_or("?"), "../files/a.bin?sig=1");
  EXPECT_EQ(resolve_artefact_download_url(env_, "https://cdn.qova.test", "nm").value_or("?"), "https://store.test/x");
  EXPECT_EQ(error_of(resolve_artefact_download_url(env_, "https://cdn.qova.test", "bare")), msg::kDownloadLinkMissing);
  EXPECT_EQ(error_of(resolve_artefact_download_url(env_, "https://cdn.qova.test", "ok")), msg::kResolveOther);

  // The segment is the largest 32-bit unsigned number, so a signed conversion on the way would
  // miss this route. The handler answers 400 unless the extension arrives as the ext query.
  peer_->on("GET", "/meetings/m1/audio/4294967295", [](const qova::peers::RecordedRequest& r) {
    return r.query == "ext=m4a" ? CannedResponse::redirect(307, "https://media.test/a.m4a")
                                : CannedResponse::status_only(400);
  });
  peer_->on("GET", "/meetings/gone/audio/0", CannedResponse::status_only(404));
  peer_->on("GET", "/meetings/busy/audio/0", CannedResponse::status_only(429));
  peer_->on("GET", "/meetings/bare/audio/0", CannedResponse::status_only(301));
  EXPECT_EQ(resolve_meeting_audio_url(env_, "https://api.qova.test/", "m1", 4294967295u, "m4a").value_or("?"),
            "https://media.test/a.m4a");
  EXPECT_EQ(error_of(resolve_meeting_audio_url(env_, "https://api.qova.test", "gone", 0, "m4a")), msg::kAudioGone);
  EXPECT_EQ(error_of(resolve_meeting_audio_url(env_, "https://api.qova.test", "busy", 0, "m4a")), msg::kTooMany);
  EXPECT_EQ(error_of(resolve_meeting_audio_url(env_, "https://api.qova.test", "bare", 0, "m4a")),
            msg::kAudioLinkMissing);
  for (const auto& r : peer_->requests()) EXPECT_EQ(r.header("authorization"), "Bearer key-1");

  signed_in_ = false;
  // The signed-out sentence depends on the purpose: playing for meeting audio, downloading for an
  // artefact link.
  EXPECT_EQ(error_of(resolve_meeting_audio_url(env_, "https://api.qova.test", "m1", 0, "m4a")), msg::kSignInPlay);
  EXPECT_EQ(error_of(resolve_artefact_download_url(env_, "https://cdn.qova.test", "rel")), msg::kSignInDownload);
  // The key is available again, so the only thing wrong in the last call is that nobody answers.
  peer_->stop();
  signed_in_ = true;
  EXPECT_EQ(error_of(resolve_artefact_download_url(env_, "https://cdn.qova.test", "rel")), msg::kNetwork);
}

TEST(ArtefactCommands, SegmentDecodesAsAnUnsigned32BitNumber) {
  commands::Table table;
  register_commands(table);
  // The base is on no allowed list, so a call whose arguments decode ends at kBaseNotAllowed
  // without a request. That sentence is thus the sign that the segment was accepted, and a
  // different one that decoding refused it.
  auto call = [&](commands::Json segment) {
    commands::Json args = {
        {"apiBase", "https://not-ours.test"}, {"meetingId", "m"}, {"segment", segment}, {"ext", "wav"}};
    return table.find("resolve_meeting_audio_url")->body(commands::Call("resolve_meeting_audio_url", args, "main"));
  };
  // The two ends of the accepted range, 0 and 2^32 - 1.
  for (commands::Json ok : {commands::Json(0), commands::Json(4294967295u)})
    EXPECT_EQ(call(ok).error().message, msg::kBaseNotAllowed) << ok.dump();
  // A negative number, a fraction, a number in quotes and 2^32, one past the range. None may be
  // rounded, parsed or wrapped into a segment.
  for (commands::Json bad :
       {commands::Json(-1), commands::Json(1.5), commands::Json("1"), commands::Json(4294967296u)}) {
    auto r = call(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message, msg::kBaseNotAllowed) << bad.dump();
  }
}

}  // namespace
}  // namespace qova_desktop_app_lib::artefacts
