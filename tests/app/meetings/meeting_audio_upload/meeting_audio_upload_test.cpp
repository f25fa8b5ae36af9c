// Meeting audio: recording paths, upload addresses, media types, and the
// uploads against an HTTPS fake of the product API under its real name.
#include "src/meetings/meeting_audio_upload/meeting_audio_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "app/meetings/meeting_wav_parts/wav_fixture.h"
#include "peers/peer_server.h"
#include "platform/os/keychain_memory.h"
#include "platform/rt/cancel.h"
#include "src/accounts/auth/context.h"
#include "src/accounts/auth/session_access.h"
#include "src/accounts/auth/session_state.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::meeting_audio_upload {
namespace {

namespace fs = std::filesystem;
using qova::peers::CannedResponse;
using qova::peers::PeerServer;
using qova::peers::RecordedRequest;
using wav_test::frames_file;
using wav_test::write_wav;

// Every expiry in these tests is measured from this fixed instant, since the session's clock
// returns it instead of the real time. A session with `expires_at` at 1'800'003'600 therefore has
// an hour left however long a test runs.
constexpr std::int64_t kNow = 1'800'000'000;

// Both hosts must also be in the peer's `dns_names` in `SetUp`, because the peer answers over
// HTTPS under these names. The function itself, not its value, goes into the environment, and the
// address test calls it directly.
qova::net::Endpoints api_endpoints() {
  qova::net::Endpoints e;
  e.api_base = "https://api.qova.test";
  e.dev_api_base = "https://api.dev.qova.test";
  return e;
}

// Fixture that signs in `user-1`, starts the HTTPS peer and builds an environment pointing at
// both. Tests write recordings under the temporary folder, plan them, and send them through the
// helpers below.
class MeetingAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = tmp_.path();
    // Recording paths in the tests are relative to the cache folder and start with `recordings/`,
    // so this subfolder has to exist before `write_wav` or a stream opens a file in it.
    fs::create_directories(cache_ / "recordings");

    // The peer has to be running before the environment is filled, because `client_options()`
    // comes from the started peer and leads the real host names to it.
    qova::peers::PeerOptions po;
    po.dns_names = {"api.qova.test", "api.dev.qova.test"};
    auto peer = PeerServer::start(po);
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);

    auth::Context c;
    c.keychain = std::make_shared<qova::os::MemoryKeychain>();
    c.clock = [] { return kNow; };
    auth_ = std::make_shared<auth::SessionState>(std::move(c));
    // The environment built below is given no session. The commands reach this one because it is
    // installed here, which is why `auth_->cache(...)` in a test changes what they see.
    auth::install_session_state(auth_);
    auth::NativeSession s;
    s.refresh_token = "rt-1";
    s.id_token = "tok-1";
    s.id_token_fingerprint = auth::id_token_fingerprint("tok-1");
    // Set against the fixed clock, so the cached token counts as current and `tok-1` is the bearer
    // token the peer receives.
    s.expires_at = kNow + 3600;
    s.firebase_api_key = "fb";
    s.uid = "user-1";
    auth_->cache(s);

    // The closures capture local copies instead of `this`, so an `Environment` copied out of the
    // fixture, as the command table test does, depends on no fixture member.
    auto cache = cache_;
    env_.recordings = std::make_shared<Recordings>([cache]() -> Result<fs::path> { return cache; });
    auto capturing = capturing_;
    // Reads the shared flag at each call, so a test can start or stop "capturing" after the
    // environment is built and copies of the environment follow it too.
    env_.is_capturing = [capturing] { return capturing->load(); };
    env_.endpoints = api_endpoints;
    env_.client_options = peer_->client_options();
  }
  void TearDown() override { peer_->stop(); }

  // The commands' steps against this test's environment.
  Result<meeting_wav_parts::WavPlan> plan_wav(std::string_view label, const MeetingWavPlanInput& in) {
    return plan_meeting_wav(env_, label, in);
  }
  // The default token never cancels, so only the cancellation test has to pass one.
  Result<MeetingAudioFileResponse> upload_part(std::string_view label, const MeetingWavPartInput& in,
                                               const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never()) {
    return upload_meeting_wav_part(env_, label, in, cancel);
  }
  Result<MeetingAudioFileResponse> upload_whole(std::string_view label, const MeetingAudioFileInput& in) {
    return upload_meeting_audio_file(env_, label, in);
  }

  fs::path rec(const std::string& rel) const { return cache_ / rel; }

  // Gives a valid request for segment 7 of meeting `m-1`, which arrives at the peer as `POST
  // /meetings/m-1/audio/7`. Tests for refusals take this value and spoil one field. `source` has
  // to come from a plan of the same file, as the upload compares it with the file on disk.
  MeetingWavPartInput part_input(std::string path, std::uint32_t part, const WavSourceSnapshot& source) {
    return MeetingWavPartInput{"https://api.qova.test/", "m-1", 7, std::move(path), part, source, "user-1"};
  }

  qova::testing::TempDir tmp_{"qova-meeting-audio"};
  fs::path cache_;
  std::unique_ptr<PeerServer> peer_;
  std::shared_ptr<auth::SessionState> auth_;  // this test's own
  // Shared with the closure in `env_.is_capturing`. It starts false because planning and part
  // uploads are refused while it is true.
  std::shared_ptr<std::atomic<bool>> capturing_ = std::make_shared<std::atomic<bool>>(false);
  Environment env_;  // this test's own
};

// ---- addresses, media types, limits

TEST(UploadAddress, OnlyTheProductApiRootIsAllowed) {
  const auto e = api_endpoints();
  const std::string not_allowed = "The API address is not allowed for meeting audio.";
  struct Case {
    const char* base;
    std::string result;
  };
  // The accepted spellings all come out in one form: the host in lower case, the default port 443
  // dropped, and a single slash before `meetings`. Another scheme, port, path, query, fragment,
  // user name or host is refused with one sentence, while text that does not parse as a URL gets
  // its own.
  const Case cases[] = {
      {"https://api.qova.test", "https://api.qova.test/meetings/m-1/audio/7"},
      {"https://api.qova.test/", "https://api.qova.test/meetings/m-1/audio/7"},
      {"https://API.Qova.Test/", "https://api.qova.test/meetings/m-1/audio/7"},
      {"https://api.qova.test:443/", "https://api.qova.test/meetings/m-1/audio/7"},
      {"https://api.dev.qova.test", "https://api.dev.qova.test/meetings/m-1/audio/7"},
      {"http://api.qova.test/", not_allowed},
      {"https://api.qova.test:8443/", not_allowed},
      {"https://api.qova.test/v1/", not_allowed},
      {"https://api.qova.test/?a=1", not_allowed},
      {"https://api.qova.test/#x", not_allowed},
      {"https://me@api.qova.test/", not_allowed},
      {"https://evil.test/", not_allowed},
      {"not a url", "The API address is invalid."},
  };
  for (const auto& c : cases) {
    auto r = api_upload_url(c.base, "m-1", 7, e);
    // The address and the error text share one expected column, so a row that succeeds where it
    // should fail shows the address it produced.
    EXPECT_EQ(r ? *r : r.error().message, c.result) << c.base;
  }
  // The segment's upper bound is inclusive: nine digits pass and the first ten-digit number is
  // refused.
  EXPECT_TRUE(api_upload_url("https://api.qova.test", "m", 999'999'999, e));
  EXPECT_EQ(api_upload_url("https://api.qova.test", "m", 1'000'000'000, e).error().message,
            "The meeting audio segment is invalid.");
  // An identifier may have 1 to 128 characters. It becomes a path segment of the address, and a
  // dot or a slash in it is refused.
  EXPECT_TRUE(api_upload_url("https://api.qova.test", std::string(128, 'a'), 0, e));
  for (const std::string& id : {std::string(129, 'a'), std::string("a.b"), std::string(""), std::string("a/b")})
    EXPECT_EQ(api_upload_url("https://api.qova.test", id, 0, e).error().message, "The meeting identifier is invalid.")
        << id;
  // With no hosts configured nothing is allowed.
  EXPECT_EQ(api_upload_url("https://api.qova.test", "m", 0, qova::net::Endpoints{}).error().message, not_allowed);
}

TEST(UploadMime, EssenceMustBeAListedAudioType) {
  for (const char* ok : {"audio/wav", "audio/ogg", "audio/mp4", "audio/webm", "audio/webm;codecs=opus"})
    EXPECT_TRUE(valid_audio_mime(ok)) << ok;
  // The type before the semicolon has to match exactly, so upper case or a space before the
  // semicolon fails. Control characters are refused in the parameters as well. The long row has 10
  // + 119 = 129 characters, one over the limit.
  for (const std::string& bad : {std::string("AUDIO/WAV"), std::string("audio/mpeg"), std::string("audio/wav ;x"),
                                 std::string("audio/wav;\x01"), "audio/wav;" + std::string(119, 'x'), std::string("")})
    EXPECT_FALSE(valid_audio_mime(bad)) << bad;
  // 10 + 118 = 128 characters, the longest value accepted.
  EXPECT_TRUE(valid_audio_mime("audio/wav;" + std::string(118, 'x')));
}

TEST(UploadLimit, GrowsWithTheContentUpToTenMinutes) {
  // The limit is 90 s plus 1 ms for every 25 bytes, rounded down, so a single byte adds nothing.
  EXPECT_EQ(upload_time_limit(1).count(), 90'000);
  // 8'388'588 / 25 = 335'543 whole milliseconds, and with the base of 90'000 that gives 425'543.
  EXPECT_EQ(upload_time_limit(8'388'588).count(), 425'543);
  // The first size to reach the cap exactly: 12'750'000 / 25 = 510'000, plus 90'000. At 200 MiB,
  // the next row, the formula alone would give far more, and the result stays at ten minutes.
  EXPECT_EQ(upload_time_limit(12'750'000).count(), 600'000);
  EXPECT_EQ(upload_time_limit(209'715'200).count(), 600'000);
}

// ---- the part upload

TEST_F(MeetingAudio, PlansAndUploadsAPartWithTheExactBody) {
  // Chosen so that the last part is short: part 2 starts at frame 4'194'272, which leaves 32
  // frames, or 128 bytes at 4 bytes a frame.
  const std::uint64_t frames = 4'194'304;
  // Real bytes at the end of the file, where part 2 reads.
  write_wav(rec("recordings/spool-1.wav"), frames_file(frames), static_cast<std::uint32_t>(4 * frames));
  {
    // Opening with both `in` and `out` keeps the existing contents; `out` alone would truncate the
    // file. The enclosing block closes the stream before planning, because a write that landed
    // after the plan would change the modification time the plan records.
    std::fstream f(rec("recordings/spool-1.wav"), std::ios::in | std::ios::out | std::ios::binary);
    // 44 header bytes plus 4 bytes for each of the 4'194'272 frames before part 2 is offset
    // 16'777'132. The 128 bytes written from there end exactly at the end of the file.
    f.seekp(static_cast<std::streamoff>(44 + 4 * 4'194'272));
    for (int i = 0; i < 128; ++i) f.put(static_cast<char>(i + 1));
  }
  auto plan = plan_wav("main", {"recordings/spool-1.wav", "user-1"});
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->parts.size(), 3u);

  peer_->on("POST", "/meetings/m-1/audio/7", CannedResponse::json(200, R"({"audioKey":"ak-7","extra":true})"));
  auto sent = upload_part("main", part_input("recordings/spool-1.wav", 2, plan->source));
  ASSERT_TRUE(sent) << sent.error().message;
  // The size counts the part as sent, its own 44-byte WAV header plus 128 bytes of samples, and
  // not the recording on disk. Unknown fields of the reply, here `extra`, are dropped.
  EXPECT_EQ(sent->to_json().dump(), R"({"audioKey":"ak-7","sizeBytes":172})");

  ASSERT_EQ(peer_->request_count(), 1u);
  const auto r = peer_->requests()[0];
  EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  const auto type = r.header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=----QovaMeeting-")) << type;
  const std::string boundary = type.substr(std::string("multipart/form-data; boundary=").size());
  // The fixed start `----QovaMeeting-` has 16 characters and 36 more follow. Only their number is
  // checked; the expected body below is built with the boundary that was actually received.
  EXPECT_EQ(boundary.size(), 16u + 36u);
  // Each delimiter line puts two more dashes before the boundary. The file name is the segment
  // number, 7, so the recording's local name does not appear in the request.
  const std::string preamble = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"7\"\r\n"
                               "Content-Type: audio/wav\r\n\r\n";
  const std::string epilogue = "\r\n--" + boundary + "--\r\n";
  // The header describes the part alone, 32 frames and 172 bytes in total, so the uploaded piece
  // is a complete WAV file. The string copies the 44 bytes within this statement, while whatever
  // `header()` returned is still alive.
  std::string content(reinterpret_cast<const char*>(meeting_wav_parts::WavPart{2, 4'194'272, 32, 172}.header().data()),
                      44);
  for (int i = 0; i < 128; ++i) content.push_back(static_cast<char>(i + 1));
  EXPECT_EQ(r.body, preamble + content + epilogue);
  // The length is announced up front and covers the multipart framing as well as the 172 bytes of
  // content.
  EXPECT_EQ(r.header("content-length"), std::to_string(preamble.size() + 172 + epilogue.size()));
}

TEST_F(MeetingAudio, RepliesGiveTheirSentences) {
  // Eight frames of 4 bytes give 32 bytes of sample data, small enough for a plan with a single
  // part, index 0.
  write_wav(rec("recordings/a.wav"), frames_file(8), 32);
  auto plan = plan_wav("main", {"recordings/a.wav", "user-1"});
  ASSERT_TRUE(plan) << plan.error().message;
  struct Case {
    const char* name;
    CannedResponse reply;
    std::string result;
  };
  // An error status carries the reply's text, cut to 200 characters, or just the number when there
  // is none. The size check comes before the status matters: 4097 bytes are too many for a 200 and
  // a 500 alike. In a success the key must appear once, as non-empty text, and nothing but white
  // space may follow the JSON.
  const Case cases[] = {
      {"500 with text", CannedResponse::text(500, "oops"), "Meeting audio upload failed (500): oops"},
      {"404 empty", CannedResponse::status_only(404), "Meeting audio upload failed (404)"},
      {"302", CannedResponse::redirect(302, "https://api.qova.test/meetings/m-1/audio/8"),
       "Meeting audio upload failed (302)"},
      {"long error", CannedResponse::text(500, std::string(300, 'e')),
       "Meeting audio upload failed (500): " + std::string(200, 'e')},
      {"missing key", CannedResponse::json(200, R"({"other":"x"})"), "Meeting audio upload failed: invalid response"},
      {"key twice", CannedResponse::json(200, R"({"audioKey":"a","audioKey":"b"})"),
       "Meeting audio upload failed: invalid response"},
      {"key not text", CannedResponse::json(200, R"({"audioKey":5})"), "Meeting audio upload failed: invalid response"},
      {"not json", CannedResponse::text(200, "fine"), "Meeting audio upload failed: invalid response"},
      {"trailing text", CannedResponse::json(200, R"({"audioKey":"a"} x)"),
       "Meeting audio upload failed: invalid response"},
      {"empty key", CannedResponse::json(200, R"({"audioKey":""})"),
       "Meeting audio upload failed: response missing audioKey"},
      {"4097 bytes", CannedResponse::text(200, std::string(4097, 'x')), "The meeting audio response was too large."},
      {"4097 bytes error", CannedResponse::text(500, std::string(4097, 'x')),
       "The meeting audio response was too large."},
      {"not utf-8", CannedResponse::text(500, "\xff\xfe"), "The meeting audio response was invalid."},
      {"key and white space", CannedResponse::json(201, "{\"audioKey\":\"k\"}\n "), "k"},
  };
  for (const auto& c : cases) {
    // Clearing first makes the count below apply to this case alone. A followed redirect would
    // show up as a second request.
    peer_->clear_requests();
    peer_->enqueue(c.reply);
    auto sent = upload_part("main", part_input("recordings/a.wav", 0, plan->source));
    EXPECT_EQ(sent ? sent->audio_key : sent.error().message, c.result) << c.name;
    // Redirects are never followed.
    EXPECT_EQ(peer_->request_count(), 1u) << c.name;
  }

  // A peer on another port is the wrong host: nothing is sent.
  peer_->clear_requests();
  // Everything but the address is valid, so the refusal can only come from the host check, even
  // though the peer is really listening at that origin.
  auto foreign = part_input("recordings/a.wav", 0, plan->source);
  foreign.api_base = peer_->origin();
  EXPECT_EQ(upload_part("main", foreign).error().message, "The API address is not allowed for meeting audio.");
  EXPECT_EQ(peer_->request_count(), 0u);

  // No answer at all.
  auto unreachable = part_input("recordings/a.wav", 0, plan->source);
  // Stopped only now, because the cases above need the peer. The address stays an allowed one, so
  // this failure comes from the connection and gets the general sentence.
  peer_->stop();
  EXPECT_EQ(upload_part("main", unreachable).error().message, "The meeting audio upload failed.");
}

TEST_F(MeetingAudio, TheCallersCancelEndsAnUnansweredUploadBeforeItsLimit) {
  write_wav(rec("recordings/a.wav"), frames_file(8), 32);
  auto plan = plan_wav("main", {"recordings/a.wav", "user-1"});
  ASSERT_TRUE(plan) << plan.error().message;
  peer_->enqueue(CannedResponse::hang_forever());
  qova::rt::CancelToken page_gone;
  // `upload_part` blocks the test's thread, so the cancel has to come from another one. Waiting
  // for the request to arrive makes it hit an upload already under way, not one that has yet to
  // start.
  std::thread page([&] {
    qova::testing::wait_until([&] { return peer_->request_count() > 0; }, std::chrono::seconds(20));
    page_gone.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto sent = upload_part("main", part_input("recordings/a.wav", 0, plan->source), page_gone);
  // Joined before the assertions, because a failing `ASSERT` returns at once and destroying a
  // thread that is still joinable terminates the process.
  page.join();
  ASSERT_FALSE(sent);
  // An unreachable peer gives the same sentence, so the text alone does not prove that the cancel
  // worked; the elapsed time below does.
  EXPECT_EQ(sent.error().message, "The meeting audio upload failed.");
  // The transfer's own limit is at least 90 s; the cancel ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(MeetingAudio, RefusesBeforeSendingWhenTheCallOrTheFileIsWrong) {
  write_wav(rec("recordings/a.wav"), frames_file(8), 32);
  auto plan = plan_wav("main", {"recordings/a.wav", "user-1"});
  ASSERT_TRUE(plan) << plan.error().message;
  // Any request would be answered with success, so a check that let a call through would show as a
  // wrong result and in the request count at the end.
  peer_->set_default(CannedResponse::json(200, R"({"audioKey":"k"})"));

  // The label names the calling window. All three operations accept `main` and refuse the others
  // tried here with the same sentence.
  EXPECT_EQ(plan_wav("launcher", {"recordings/a.wav", "user-1"}).error().message, kMainWindowOnly);
  EXPECT_EQ(upload_part("recorder-pill", part_input("recordings/a.wav", 0, plan->source)).error().message,
            kMainWindowOnly);
  EXPECT_EQ(upload_whole("reminder-0", {"https://api.qova.test", "m-1", 1, "recordings/a.wav", "audio/wav", "user-1"})
                .error()
                .message,
            kMainWindowOnly);
  // An empty expected user is treated like a wrong one and does not mean "any account".
  for (const char* uid : {"", "user-2"}) {
    EXPECT_EQ(plan_wav("main", {"recordings/a.wav", uid}).error().message,
              "This recording belongs to a different signed-in account.");
    auto in = part_input("recordings/a.wav", 0, plan->source);
    in.expected_uid = uid;
    EXPECT_EQ(upload_part("main", in).error().message, "This recording belongs to a different signed-in account.");
  }
  // The file's eight frames fit in one part, so index 1 is the first one past the end.
  EXPECT_EQ(upload_part("main", part_input("recordings/a.wav", 1, plan->source)).error().message,
            "The meeting audio part is out of range.");
  auto off_by_one = plan->source;
  // Moves the recorded time by one nanosecond while keeping it a valid number: a final 3 becomes
  // 4, and a final 9 becomes 8 because adding one would leave the digits. The size still matches,
  // so the time alone must give the change away.
  off_by_one.modified_ns.back() = off_by_one.modified_ns.back() == '9' ? '8' : off_by_one.modified_ns.back() + 1;
  EXPECT_EQ(upload_part("main", part_input("recordings/a.wav", 0, off_by_one)).error().message,
            "The recording changed since planning; its source is kept on this device.");

  capturing_->store(true);
  EXPECT_EQ(plan_wav("main", {"recordings/a.wav", "user-1"}).error().message,
            "Stop the current recording before planning playback audio.");
  EXPECT_EQ(upload_part("main", part_input("recordings/a.wav", 0, plan->source)).error().message,
            "Stop the current recording before planning playback audio.");
  // The whole-file upload makes no capture check.
  EXPECT_TRUE(upload_whole("main", {"https://api.qova.test", "m-1", 1, "recordings/a.wav", "audio/wav", "user-1"}));
  capturing_->store(false);
  // Counts the whole test: the one request is the whole-file upload made during capture, and none
  // of the refused calls reached the peer.
  EXPECT_EQ(peer_->request_count(), 1u);

  // Clears the cached session. The capture flag is already back to false, so the missing sign-in
  // is what decides the answer.
  auth_->cache(std::nullopt);
  EXPECT_EQ(plan_wav("main", {"recordings/a.wav", "user-1"}).error().message, "Not signed in");
}

TEST_F(MeetingAudio, AFileReplacedDuringTheUploadIsRefusedAfterTheAnswer) {
  write_wav(rec("recordings/a.wav"), frames_file(8), 32);
  auto plan = plan_wav("main", {"recordings/a.wav", "user-1"});
  ASSERT_TRUE(plan) << plan.error().message;
  const auto target = rec("recordings/a.wav");
  const auto other = rec("recordings/b.wav");
  // The handler runs after the request has arrived and before the reply goes out, which places the
  // replacement inside the upload. The size is the same as before, and the modification time is
  // set explicitly to an old date so that it differs from the planned one however fast the test
  // runs.
  peer_->on("POST", "/meetings/m-1/audio/7", [&](const RecordedRequest&) {
    write_wav(other, frames_file(8), 32);
    struct timespec t[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ::utimensat(AT_FDCWD, other.c_str(), t, 0);
    // Renaming swaps in a different file under the same path in one step, so the path is never
    // missing or half written.
    fs::rename(other, target);
    return CannedResponse::json(200, R"({"audioKey":"k"})");
  });
  // The peer did answer with a key, yet the caller gets an error: the source is compared again
  // after the reply, and the key is withheld when it no longer matches.
  EXPECT_EQ(upload_part("main", part_input("recordings/a.wav", 0, plan->source)).error().message,
            "The recording changed during upload; its source is kept on this device.");
  EXPECT_EQ(peer_->request_count(), 1u);
}

// ---- the whole-file upload

TEST_F(MeetingAudio, UploadsAWholeFileUnchanged) {
  const auto path = rec("recordings/take.webm");
  {
    std::ofstream f(path, std::ios::binary);
    // The pattern repeats every 251 bytes, which does not line up with power-of-two buffer sizes,
    // so a block that was skipped, repeated or swapped would show in the comparison.
    for (int i = 0; i < 100'000; ++i) f.put(static_cast<char>(i % 251));
  }
  peer_->on("POST", "/meetings/m-2/audio/3", CannedResponse::json(200, R"({"audioKey":"whole"})"));
  auto sent = upload_whole(
      "main", {"https://api.qova.test", "m-2", 3, "recordings/take.webm", "audio/webm;codecs=opus", "user-1"});
  ASSERT_TRUE(sent) << sent.error().message;
  // The whole-file upload adds no header of its own, so the reported size is exactly the file's
  // 100'000 bytes.
  EXPECT_EQ(sent->to_json().dump(), R"({"audioKey":"whole","sizeBytes":100000})");
  const auto parts = peer_->requests()[0].multipart();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "3");
  // The media type is passed on with its parameters, not reduced to the part before the semicolon.
  EXPECT_EQ(parts[0].content_type, "audio/webm;codecs=opus");
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(parts[0].data, bytes);

  std::ofstream(rec("recordings/empty.webm")).close();
  // An empty recording is refused with the same sentence as one that is too large.
  EXPECT_EQ(upload_whole("main", {"https://api.qova.test", "m-2", 3, "recordings/empty.webm", "audio/webm", "user-1"})
                .error()
                .message,
            "The recording audio exceeds the 200 MiB playback limit.");
  // The file is the one uploaded successfully above; only the media type is at fault.
  EXPECT_EQ(upload_whole("main", {"https://api.qova.test", "m-2", 3, "recordings/take.webm", "audio/mpeg", "user-1"})
                .error()
                .message,
            "The recording audio format is invalid.");
}

TEST_F(MeetingAudio, TheRowsRunAgainstTheManagedEnvironmentOnly) {
  write_wav(rec("recordings/a.wav"), frames_file(8), 32);
  commands::Table table;
  register_commands(table);
  const auto* row = table.find("plan_meeting_wav");
  ASSERT_NE(row, nullptr);
  // The row takes its fields under `input` with camel-case names, unlike the direct calls in the
  // other tests.
  const auto args = commands::Json::parse(R"({"input":{"path":"recordings/a.wav","expectedUid":"user-1"}})");

  // An empty registry makes the row fail before it plans anything, with an error that names the
  // missing state and the command.
  commands::StateRegistry none;
  auto refused = row->body(commands::Call("plan_meeting_wav", args, "main", &none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "state not managed for field `state` on command `plan_meeting_wav`. You must call `.manage()` before "
            "using this command");

  commands::StateRegistry states;
  // The registry holds a copy of the environment, found by its type. The copy shares the
  // recordings and the capture flag with the fixture's own.
  states.manage(std::make_shared<Environment>(env_));
  auto planned = row->body(commands::Call("plan_meeting_wav", args, "main", &states));
  ASSERT_TRUE(planned) << planned.error().message;
  EXPECT_EQ(std::get<commands::Json>(planned->value)["totalFrames"], 8);

  // Without recordings nothing is found, and nothing is made up.
  Environment bare = env_;
  // Only this copy loses its recordings. The file is still on disk, so the refusal shows that no
  // other folder is tried.
  bare.recordings.reset();
  EXPECT_EQ(plan_meeting_wav(bare, "main", {"recordings/a.wav", "user-1"}).error().message,
            "The recording folder is unavailable.");
}

// Inputs may come as an object with named fields or as an array in field order, and the nested
// `source` follows the same rule.
TEST(UploadInputs, DecodeFromObjectsAndArrays) {
  using commands::Decode;
  using commands::Json;
  auto a = Decode<MeetingWavPartInput>::from(Json::parse(
      R"({"apiBase":"b","meetingId":"m","segment":1,"path":"p","partIndex":2,"source":{"sizeBytes":48,"modifiedNs":"9"},"expectedUid":"u"})"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->source.modified_ns, "9");
  EXPECT_EQ(a->part_index, 2u);
  auto b = Decode<MeetingWavPartInput>::from(Json::parse(R"(["b","m",1,"p",2,[48,"9"],"u"])"));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->expected_uid, "u");
  // Fields are checked in order, so the error names the first one absent after `apiBase` and not
  // the whole list.
  EXPECT_EQ(Decode<MeetingWavPartInput>::from(Json::parse(R"({"apiBase":"b"})")).error().message,
            "missing field `meetingId`");
  // The segment is unsigned: -1 is refused during decoding and does not wrap round to a large
  // number.
  EXPECT_FALSE(Decode<MeetingAudioFileInput>::from(
      Json::parse(R"({"apiBase":"b","meetingId":"m","segment":-1,"path":"p","mimeType":"x","expectedUid":"u"})")));
  auto c = Decode<MeetingWavPlanInput>::from(Json::parse(R"(["recordings/a.wav","u"])"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, "recordings/a.wav");
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting_audio_upload
