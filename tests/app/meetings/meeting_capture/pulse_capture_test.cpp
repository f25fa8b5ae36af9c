// A whole recording against a private PulseAudio daemon: a sine source as
// the microphone, a sine playing into the null sink as the system audio,
// the spool checked with sox.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/meetings/meeting_capture/support.h"

#include "peers/pulse_daemon.h"
#include "src/meetings/meeting_capture/meeting_capture.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::meeting_capture {
namespace {

namespace fs = std::filesystem;
using qova_test::PulseDaemon;
using qova_test::tone_power;

// One channel of a WAV file as floats, extracted by sox.
std::vector<float> channel_by_sox(const fs::path& wav, int channel) {
  auto raw = wav.parent_path() / ("channel" + std::to_string(channel) + ".raw");
  std::string cmd = "sox '" + wav.string() + "' -t raw -e floating-point -b 32 '" + raw.string() + "' remix " +
                    std::to_string(channel) + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> out;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), 4)) out.push_back(x);
  return out;
}

std::string sox_info(const fs::path& wav, const char* flag) {
  std::string cmd = std::string("sox --i ") + flag + " '" + wav.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 128> buf;
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

using qova_test::TempDir;

// Recordings of the daemon's default source and sink into `cache`.
Options pulse_options(const PulseDaemon& d, const TempDir& cache) {
  Options o;
  o.open_sources = pulse_sources({d.server()});
  o.recordings = std::make_shared<Recordings>([dir = cache.path()]() -> qova::base::Result<fs::path> { return dir; });
  return o;
}

TEST(MeetingCapturePulse, MicrophoneLeftSystemAudioRight) {
  auto d = PulseDaemon::start({"module-null-sink sink_name=spk",
                               "module-sine-source source_name=sine rate=48000 frequency=440",
                               "module-sine sink=spk frequency=1000"});
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->pactl({"set-default-source", "sine"}));
  ASSERT_TRUE(d->pactl({"set-default-sink", "spk"}));
  TempDir cache;
  MeetingCapture capture(pulse_options(*d, cache));

  std::mutex mu;
  std::vector<float> levels;
  auto sources = capture.start([&](float l) {
    std::lock_guard g(mu);
    levels.push_back(l);
  });
  ASSERT_TRUE(sources) << sources.error().message;
  EXPECT_EQ(to_json(*sources).dump(), R"({"mic":true,"systemAudio":true})");
  auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the recording's length
  auto stopped = capture.stop();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(stopped->rfind("recordings/spool-", 0), 0u);
  auto wav = cache.path() / *stopped;
  ASSERT_TRUE(fs::exists(wav));

  EXPECT_EQ(sox_info(wav, "-c"), "2");
  EXPECT_EQ(sox_info(wav, "-r"), "16000");
  EXPECT_EQ(sox_info(wav, "-b"), "16");
  {
    std::ifstream in(wav, std::ios::binary);
    std::array<unsigned char, 44> h{};
    in.read(reinterpret_cast<char*>(h.data()), 44);
    std::uint32_t data = h[40] | h[41] << 8 | h[42] << 16 | static_cast<std::uint32_t>(h[43]) << 24;
    EXPECT_EQ(fs::file_size(wav), 44u + data) << "a finished spool declares exactly what it holds";
    EXPECT_GT(data, 4u * 16000u) << "more than a second of audio";
  }
  auto left = channel_by_sox(wav, 1);
  auto right = channel_by_sox(wav, 2);
  ASSERT_GT(left.size(), 16000u);
  ASSERT_EQ(left.size(), right.size());
  // Each side, window by window: the microphone's tone only ever on the
  // left, the system's only on the right. The sources deliver in blocks of
  // their own (the sine source a second or more at a time), so either
  // side may be silent at the start or the end; each tone must be there
  // somewhere.
  constexpr std::size_t kWindow = 4000;
  int left_tone = 0, right_tone = 0;
  for (std::size_t at = 0; at + kWindow <= left.size(); at += kWindow) {
    std::vector<float> l(left.begin() + at, left.begin() + at + kWindow);
    std::vector<float> r(right.begin() + at, right.begin() + at + kWindow);
    EXPECT_LT(tone_power(l, 1000), 1e-4) << "system audio leaked into the left side at " << at;
    EXPECT_LT(tone_power(r, 440), 1e-4) << "the microphone leaked into the right side at " << at;
    if (tone_power(l, 440) > 0.01) ++left_tone;
    if (tone_power(r, 1000) > 0.01) ++right_tone;
  }
  EXPECT_GT(left_tone, 0);
  EXPECT_GT(right_tone, 0);

  std::lock_guard g(mu);
  // One per 100 ms period at most; a loaded machine may fall behind.
  EXPECT_GE(levels.size(), 10u);
  EXPECT_LE(levels.size(), static_cast<std::size_t>(elapsed.count() / 100 + 1));
  for (float x : levels) {
    EXPECT_GE(x, 0.0f);
    EXPECT_LE(x, 1.0f);
  }
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.0f);
}

TEST(MeetingCapturePulse, NoOutputMeansMicrophoneOnlyWithASilentRightSide) {
  auto d = PulseDaemon::start({"module-sine-source source_name=sine rate=16000 frequency=440"});
  ASSERT_TRUE(d);
  TempDir cache;
  MeetingCapture capture(pulse_options(*d, cache));
  testing::internal::CaptureStderr();
  auto sources = capture.start({});
  ASSERT_TRUE(sources) << sources.error().message;
  EXPECT_EQ(to_json(*sources).dump(), R"({"mic":true,"systemAudio":false})");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the recording's length
  auto stopped = capture.stop();
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(err.find("system audio"), std::string::npos) << "no output is no failure: " << err;
  auto left = channel_by_sox(cache.path() / *stopped, 1);
  auto right = channel_by_sox(cache.path() / *stopped, 2);
  ASSERT_GT(left.size(), 4000u);
  EXPECT_GT(tone_power(left, 440), 0.01);
  EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float x) { return x == 0.0f; }));
}

TEST(MeetingCapturePulse, NoServerNoAudioNoFile) {
  TempDir cache;
  Options o;
  o.open_sources = pulse_sources({"unix:/nonexistent/qova-no-pulse"});
  o.recordings = std::make_shared<Recordings>([&]() -> qova::base::Result<fs::path> { return cache.path(); });
  MeetingCapture capture(std::move(o));
  testing::internal::CaptureStderr();
  auto r = capture.start({});
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Couldn't capture any audio — grant microphone and screen recording access.");
  EXPECT_NE(
      err.find("[meeting_capture] system audio: shareable content failed: Couldn't connect to the audio server: "),
      std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_empty(cache.path() / "recordings"));
}

// The sound server killed mid-recording and started again: both sources
// are told lost and then back with how long they were away, the
// recording goes on through the loss (the gap is silence in place, so the
// spool lasts as long as the recording did), and after the server's
// return both tones are recorded again and the level rises again.
TEST(MeetingCapturePulse, ASoundServerThatGoesAndComesBackIsToldAndRecordedAgain) {
  auto d = PulseDaemon::start({"module-null-sink sink_name=spk",
                               "module-sine-source source_name=sine rate=16000 frequency=440",
                               "module-sine sink=spk frequency=1000"});
  ASSERT_TRUE(d);
  auto set_up = [&] { return d->pactl({"set-default-source", "sine"}) && d->pactl({"set-default-sink", "spk"}); };
  ASSERT_TRUE(set_up());
  TempDir cache;
  MeetingCapture capture(pulse_options(*d, cache));

  std::mutex mu;
  std::vector<SourceChange> changes;
  std::vector<float> levels;
  auto count = [&](const std::string& source, bool back) {
    std::lock_guard g(mu);
    return std::count_if(changes.begin(), changes.end(),
                         [&](const SourceChange& c) { return c.source == source && c.lost_ms.has_value() == back; });
  };
  testing::internal::CaptureStderr();
  auto began = std::chrono::steady_clock::now();
  auto sources = capture.start(
      [&](float l) {
        std::lock_guard g(mu);
        levels.push_back(l);
      },
      [&](const SourceChange& c) {
        std::lock_guard g(mu);
        changes.push_back(c);
      });
  ASSERT_TRUE(sources) << sources.error().message;
  EXPECT_EQ(to_json(*sources).dump(), R"({"mic":true,"systemAudio":true})");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // recorded before the server goes

  d->kill();
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(qova::testing::wait_until([&] { return count("mic", false) == 1 && count("systemAudio", false) == 1; },
                                        std::chrono::seconds(10)))
      << "both sources are told lost";
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the time the server stays away
  ASSERT_TRUE(d->restart());
  ASSERT_TRUE(set_up());
  EXPECT_TRUE(qova::testing::wait_until([&] { return count("mic", true) == 1 && count("systemAudio", true) == 1; },
                                        std::chrono::seconds(20)))
      << "both sources are told back";
  const auto lost_for = std::chrono::steady_clock::now() - killed;
  std::size_t levels_before_return = 0;
  {
    std::lock_guard g(mu);
    levels_before_return = levels.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // recorded after it is back
  auto stopped = capture.stop();
  const auto recorded = std::chrono::steady_clock::now() - began;
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped) << stopped.error().message << "\n" << err;
  EXPECT_NE(err.find("[meeting_capture] mic: lost;"), std::string::npos) << err;
  EXPECT_NE(err.find("[meeting_capture] systemAudio: back after "), std::string::npos) << err;

  std::lock_guard g(mu);
  ASSERT_EQ(changes.size(), 4u);
  for (const auto& c : changes) {
    if (!c.lost_ms) continue;
    EXPECT_GE(*c.lost_ms, 1000u) << c.source << " was away while the server was";
    EXPECT_LE(*c.lost_ms, static_cast<std::uint64_t>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(lost_for).count() + 1000))
        << c.source;
    EXPECT_GE(c.at_ms, 4000u) << c.source << " came back after the restart";
    EXPECT_EQ(to_json(c).dump(),
              fmt::format(R"({{"source":"{}","atMs":{},"lostMs":{}}})", c.source, c.at_ms, *c.lost_ms));
  }
  ASSERT_GT(levels.size(), levels_before_return + 5);
  EXPECT_GT(*std::max_element(levels.begin() + static_cast<std::ptrdiff_t>(levels_before_return), levels.end()), 0.0f)
      << "the level rises again once the server is back";

  auto wav = cache.path() / *stopped;
  auto left = channel_by_sox(wav, 1);
  auto right = channel_by_sox(wav, 2);
  ASSERT_EQ(left.size(), right.size());
  const double seconds = static_cast<double>(left.size()) / 16000.0;
  const double wall = std::chrono::duration<double>(recorded).count();
  EXPECT_NEAR(seconds, wall, 1.0) << "the loss is kept in place as silence, not closed up";
  // Window by window: silence on both sides while the server was away,
  // and each tone both before the kill and after the return. The sine
  // source delivers in blocks of a second or so, and a null sink's monitor
  // brings its first audio only a second or so after it is followed, so
  // the edges of each stretch are left out and each tone need only be
  // there somewhere.
  const double kill_at = std::chrono::duration<double>(killed - began).count();
  const double back_at = static_cast<double>(changes.back().at_ms) / 1000.0;
  std::string table;
  int loud_in_gap = 0, silent = 0;
  int mic_before = 0, mic_after = 0, system_before = 0, system_after = 0;
  for (std::size_t at = 0; at + 4000 <= left.size(); at += 4000) {
    const double from = static_cast<double>(at) / 16000.0, to = from + 0.25;
    std::vector<float> a(left.begin() + at, left.begin() + at + 4000);
    std::vector<float> b(right.begin() + at, right.begin() + at + 4000);
    const double mic_tone = tone_power(a, 440), system_tone = tone_power(b, 1000);
    table += fmt::format("{:.2f} s: mic {:.4f}, system {:.4f}\n", from, mic_tone, system_tone);
    if (from > kill_at + 1.5 && to < back_at - 0.3) {
      ++silent;
      if (mic_tone > 1e-4 || system_tone > 1e-4) ++loud_in_gap;
    }
    const bool loud_mic = mic_tone > 0.01, loud_system = system_tone > 0.01;
    if (to < kill_at) {
      mic_before += loud_mic;
      system_before += loud_system;
    } else if (from > back_at) {
      mic_after += loud_mic;
      system_after += loud_system;
    }
  }
  const std::string where = fmt::format("lost at {:.2f} s, back at {:.2f} s:\n{}", kill_at, back_at, table);
  EXPECT_GE(silent, 4) << where;
  EXPECT_EQ(loud_in_gap, 0) << where;
  EXPECT_GE(mic_before, 2) << where;
  EXPECT_GE(system_before, 2) << where;
  EXPECT_GE(mic_after, 2) << where;
  EXPECT_GE(system_after, 2) << where;
}

// This file's folder. A compiler handed a relative path (as ccache hands
// it) names the file from the build folder, the one above the test's.
fs::path source_folder() {
  fs::path file(__FILE__);
  if (file.is_relative()) file = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / file;
  return file.parent_path();
}

// Where each click starts: the first sample above a quarter of full scale,
// a quarter of a second at least after the one before.
std::vector<double> click_times(const std::vector<float>& x) {
  std::vector<double> out;
  for (std::size_t i = 0; i < x.size();) {
    if (std::abs(x[i]) > 0.25f) {
      out.push_back(static_cast<double>(i) / 16000.0);
      i += 4000;
    } else {
      ++i;
    }
  }
  return out;
}

// Which click each arrival of a plain recorder is: the last one written no
// later than it (a recorder hears a click after it is written, and well
// within the clicks' spacing of 0.7 s). An arrival too late for any click,
// and a click claimed twice, count for none.
std::map<std::size_t, double> by_click(const std::vector<double>& arrivals, const std::vector<double>& written) {
  std::map<std::size_t, double> out;
  std::set<std::size_t> claimed_twice;
  for (double at : arrivals) {
    // The arrival is worked out from chunk times, so it may come a little
    // before the write it follows.
    auto after = std::upper_bound(written.begin(), written.end(), at + 0.05);
    if (after == written.begin()) continue;
    const auto k = static_cast<std::size_t>(after - written.begin() - 1);
    if (at - written[k] > 0.6) continue;
    if (!out.emplace(k, at).second) claimed_twice.insert(k);
  }
  for (auto k : claimed_twice) out.erase(k);
  return out;
}

// Clicks played at the same instants into a pipe-source microphone and,
// through a 20 ms pacat, into the sink; plain recorders of the two sources
// run beside the recording. The microphone's audio starts some time after
// the recording does, as a real one may, and with `mic_gaps` it drops out
// after every click for those lengths in turn. The spool must hold every
// click on both channels, and its system click must trail the
// microphone's by what the plain recorders saw, within 100 ms, at every
// click both plain recorders caught (on a loaded machine a plain recorder
// may miss one; all but two must be there); without drop-outs the clicks
// also keep their spacing (nothing inserted or dropped).
void expect_clicks_line_up(const std::string& mic_gaps) {
  SCOPED_TRACE(mic_gaps.empty() ? std::string("no drop-outs") : "drop-outs of " + mic_gaps + " ms");
  auto d = PulseDaemon::start({"module-null-sink sink_name=spk"});
  ASSERT_TRUE(d);
  auto fifo = d->dir() / "fifo";
  ASSERT_TRUE(d->pactl({"load-module", "module-pipe-source", "source_name=mic", "file=" + fifo.string(), "format=s16le",
                        "rate=16000", "channels=1"}));
  ASSERT_TRUE(d->pactl({"set-default-source", "mic"}));
  ASSERT_TRUE(d->pactl({"set-default-sink", "spk"}));
  TempDir cache;
  MeetingCapture capture(pulse_options(*d, cache));
  testing::internal::CaptureStderr();
  auto sources = capture.start({});
  ASSERT_TRUE(sources) << sources.error().message;
  EXPECT_EQ(to_json(*sources).dump(), R"({"mic":true,"systemAudio":true})");

  const auto out = d->dir() / "plain.json";
  const auto player = source_folder() / "click_player.py";
  std::string cmd = "python3 '" + player.string() + "' '" + d->server() + "' '" + fifo.string() +
                    "' mic spk spk.monitor '" + out.string() + "' 6.5 --detach";
  if (!mic_gaps.empty()) cmd += " --mic-gaps " + mic_gaps;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  qova::testing::wait_until([&] { return fs::exists(out); }, std::chrono::seconds(60));
  auto stopped = capture.stop();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(fs::exists(out)) << "the player did not finish";
  ASSERT_TRUE(stopped) << stopped.error().message;

  std::ifstream in(out);
  auto plain = nlohmann::json::parse(in);
  const auto played = plain["played"].get<std::vector<double>>();
  ASSERT_GE(played.size(), 6u);
  ASSERT_EQ(plain["written"].size(), played.size());
  for (const auto& w : plain["written"]) ASSERT_TRUE(w.is_number()) << "the player did not write every click";
  const auto written = plain["written"].get<std::vector<double>>();
  const auto mic = by_click(plain["mic"].get<std::vector<double>>(), written);
  const auto monitor = by_click(plain["monitor"].get<std::vector<double>>(), written);
  auto wav = cache.path() / *stopped;
  auto left = click_times(channel_by_sox(wav, 1));
  auto right = click_times(channel_by_sox(wav, 2));
  ASSERT_EQ(left.size(), played.size());
  ASSERT_EQ(right.size(), played.size());
  // Click by click against what the plain recorders saw of the same click
  // (on a loaded machine the player itself may fall behind for a moment,
  // which both see alike).
  std::string table;
  int off = 0;
  std::size_t compared = 0;
  for (std::size_t i = 0; i < played.size(); ++i) {
    const double ours = right[i] - left[i];
    if (mic.contains(i) && monitor.contains(i)) {
      const double theirs = monitor.at(i) - mic.at(i);
      table += fmt::format("click {}: ours {:.3f} s, the plain recorders' {:.3f} s\n", i, ours, theirs);
      if (std::abs(ours - theirs) > 0.1) ++off;
      ++compared;
    } else {
      table += fmt::format("click {}: ours {:.3f} s; missed by the plain {} recorder\n", i, ours,
                           mic.contains(i) ? "monitor" : "microphone");
    }
    if (i > 0 && mic_gaps.empty()) {
      EXPECT_NEAR(left[i] - left[i - 1], played[i] - played[i - 1], 0.002)
          << "the microphone's click " << i << " moved: audio was inserted or dropped";
    }
  }
  EXPECT_GE(compared + 2, played.size()) << "the plain recorders missed too many clicks to compare:\n" << table;
  EXPECT_EQ(off, 0) << "the system channel's delay after the microphone:\n" << table;
}

TEST(MeetingCapturePulse, BothChannelsLineUpAsPlainRecordersOfTheSourcesSeeThem) { expect_clicks_line_up(""); }

// Drop-outs shorter than any tolerance that closes them up until their sum
// passes it: each must be filled as it happens.
TEST(MeetingCapturePulse, MicrophoneDropOutsKeepTheChannelsTogetherAtEveryClick) {
  expect_clicks_line_up("200,120,250,100");
}

}  // namespace
}  // namespace qova_desktop_app_lib::meeting_capture
