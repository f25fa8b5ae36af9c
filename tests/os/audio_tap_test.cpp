// Placement on the recording's timeline with a scripted clock and scripted
// deliveries: a monitor that makes audio in real time and hands it over
// late, in bursts, after a pause or too fast must stay within 100 ms of
// the time it was made, late audio must never push the rest back, and a
// microphone that starts late or pauses must go where its audio belongs
// while a steady one is never cut or padded.
#include "platform/os/audio_tap.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qova::os::audio {
namespace {

constexpr std::int64_t kRate = 16000;
constexpr std::int64_t kDispatch = kRate / 10;  // the owner takes every 100 ms
constexpr std::int64_t kBound = kRate / 10;     // 100 ms

// Sample k of a source carries k + 1 in millionths, so that the output
// tells which source sample landed where.
float code(std::int64_t k) { return static_cast<float>(static_cast<double>(k + 1) * 1e-6); }
std::int64_t decode(float x) { return std::llround(static_cast<double>(x) * 1e6) - 1; }

// What one run handed out, and how far each source sample landed from the
// tap position at which it was made.
struct Run {
  std::vector<float> out;
  std::int64_t worst_lag = 0;  // largest |lag|, in samples
  std::int64_t lag_at_end = 0;
  bool in_order = true;
  std::int64_t carried = 0;  // source samples handed out
};

// A source that starts making audio at tap position `begins`, `latency`
// samples before it can be handed over, and keeps what it made until
// `hands_over(dispatch)` says so. The clock takes after each dispatch.
struct Source {
  std::int64_t begins = 0;
  std::int64_t latency = 160;  // 10 ms
  std::function<bool(int)> hands_over = [](int) { return true; };
  double speed = 1.0;  // samples made per tap sample
};

Run run(const Source& src, int dispatches) {
  TapClock clock;
  Run r;
  std::int64_t made = 0, handed = 0;
  for (int d = 1; d <= dispatches; ++d) {
    const std::int64_t now = d * kDispatch;
    const std::int64_t until = now - src.latency;
    if (until > src.begins)
      made = std::max(made, static_cast<std::int64_t>(static_cast<double>(until - src.begins) * src.speed));
    if (src.hands_over(d) && made > handed) {
      std::vector<float> chunk;
      for (std::int64_t k = handed; k < made; ++k) chunk.push_back(code(k));
      // Handed over as the server does, in fragments of 20 ms or less.
      // Each fragment belongs where it arrived: the newest ends now.
      const auto first = now - static_cast<std::int64_t>(chunk.size());
      for (std::size_t at = 0; at < chunk.size(); at += 320)
        clock.arrive(7, std::span<const float>(chunk).subspan(at, std::min<std::size_t>(320, chunk.size() - at)),
                     first + static_cast<std::int64_t>(at));
      handed = made;
    }
    const std::int64_t first = clock.handed_out();
    auto out = clock.take(now);
    EXPECT_EQ(clock.handed_out(), first + static_cast<std::int64_t>(out.size()));
    r.out.insert(r.out.end(), out.begin(), out.end());
  }
  std::int64_t last = -1;
  for (std::size_t j = 0; j < r.out.size(); ++j) {
    if (r.out[j] == 0.0f) continue;
    const std::int64_t k = decode(r.out[j]);
    const std::int64_t made_at = src.begins + static_cast<std::int64_t>(static_cast<double>(k) / src.speed);
    const std::int64_t lag = static_cast<std::int64_t>(j) - made_at;
    r.worst_lag = std::max(r.worst_lag, std::abs(lag));
    r.lag_at_end = lag;
    if (k <= last) r.in_order = false;
    last = k;
    ++r.carried;
  }
  return r;
}

TEST(TapClock, LateAndBurstyDeliveriesStayWithin100Ms) {
  struct Case {
    std::string name;
    Source src;
  };
  const std::vector<Case> cases = {
      {"on time", {}},
      {"every third dispatch", {.hands_over = [](int d) { return d % 3 == 0; }}},
      {"held 1.3 s at the start", {.hands_over = [](int d) { return d > 13; }}},
      {"held 0.5 s every 2 s", {.hands_over = [](int d) { return d % 20 < 15 || d % 20 == 19; }}},
      {"bursts of late audio at random", {.hands_over = [](int d) { return (d * 7919 % 13) < 6; }}},
      {"late by 90 ms", {.latency = 1440}},
      {"starts late", {.begins = 2 * kRate}},
      {"runs 1 % fast", {.speed = 1.01}},
      {"runs 1 % slow", {.speed = 0.99}},
  };
  for (const auto& c : cases) {
    auto r = run(c.src, 300);  // 30 s
    EXPECT_EQ(static_cast<std::int64_t>(r.out.size()), 300 * kDispatch - 1280) << c.name << ": the tap's own clock";
    EXPECT_LE(r.worst_lag, kBound) << c.name;
    EXPECT_TRUE(r.in_order) << c.name;
    // The audio keeps coming through: what arrives too late to be placed
    // is dropped, the rest is carried (a third at the least, here).
    EXPECT_GE(r.carried, static_cast<std::int64_t>(10 * kRate * std::min(1.0, c.src.speed))) << c.name;
  }
}

TEST(TapClock, LateAudioFillsTheSilenceItWasWaitedForOrIsDropped) {
  // Made in real time, handed over once at 200 ms: the part due before the
  // first take went out as silence, the rest lands where it was made.
  TapClock clock;
  EXPECT_EQ(clock.take(kDispatch), std::vector<float>(kDispatch - 1280, 0.0f));
  std::vector<float> made;
  for (std::int64_t k = 0; k < 2 * kDispatch; ++k) made.push_back(code(k));
  clock.arrive(1, made, 0);
  auto out = clock.take(2 * kDispatch);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kDispatch));
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(decode(out[i]), kDispatch - 1280 + static_cast<std::int64_t>(i));
  // The rest follows in order, then silence: nothing handed out twice.
  out = clock.take(3 * kDispatch);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kDispatch));
  for (std::size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i] == 0.0f ? -1 : decode(out[i]), i < 1280 ? 2 * kDispatch - 1280 + static_cast<std::int64_t>(i) : -1)
        << i;
}

TEST(TapClock, AResumedStreamStartsWhereItArrivesNotWhereItPaused) {
  // Nothing is made while a player pauses: laid on in order, the audio
  // after the pause would follow the audio before it, 3.5 s in the past.
  TapClock clock;
  std::vector<float> before, after;
  for (std::int64_t k = 0; k < kRate; ++k) before.push_back(code(k));
  for (std::int64_t k = kRate; k < kRate + kRate / 2; ++k) after.push_back(code(k));
  clock.arrive(1, before, 0);
  auto first = clock.take(kRate);
  clock.arrive(1, after, 4 * kRate);  // half a second made just before a take 3.5 s later
  auto out = clock.take(4 * kRate + kRate / 2);
  ASSERT_FALSE(out.empty());
  // The new audio is the last half second before the take, delayed by the
  // tap's 80 ms like everything else.
  const std::int64_t base = static_cast<std::int64_t>(first.size());
  std::int64_t first_new = -1;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i] != 0.0f && decode(out[i]) >= kRate) {
      first_new = base + static_cast<std::int64_t>(i);
      break;
    }
  EXPECT_EQ(first_new, 4 * kRate);
}

TEST(TapClock, StreamsAreSummedAndAForgottenOneDropsWhatItHeld) {
  TapClock clock;
  clock.arrive(1, std::vector<float>(kDispatch, 0.25f), 0);
  clock.arrive(2, std::vector<float>(kDispatch, 0.5f), 0);
  auto out = clock.take(kDispatch);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kDispatch - 1280));
  for (float x : out) ASSERT_EQ(x, 0.75f);
  clock.arrive(1, std::vector<float>(kDispatch, 0.25f), kDispatch);
  clock.arrive(2, std::vector<float>(kDispatch, 0.5f), kDispatch);
  clock.forget(2);
  out = clock.take(2 * kDispatch);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(kDispatch));
  for (float x : out) ASSERT_EQ(x, 0.25f);
}

TEST(TapClock, AStreamGoesWhereItsAudioBelongsNotWhereItWasTaken) {
  // Two monitors whose audio of one instant is handed over at different
  // takes: each lands at the position it names, so the two line up.
  TapClock clock;
  std::vector<float> click(16, 0.5f);
  std::vector<float> quiet(kDispatch - 16, 0.0f);
  std::vector<float> burst = quiet;
  burst.insert(burst.end(), click.begin(), click.end());
  clock.arrive(1, burst, 0);  // its click at kDispatch - 16, taken at once
  auto out = clock.take(kDispatch + 1280);
  clock.arrive(2, std::vector<float>(kDispatch + 1280 - 16 - 960, 0.0f), 0);
  clock.arrive(2, click, kDispatch - 16);  // the same instant, a take later
  auto more = clock.take(2 * kDispatch + 1280);
  out.insert(out.end(), more.begin(), more.end());
  ASSERT_GT(out.size(), static_cast<std::size_t>(kDispatch));
  EXPECT_EQ(out[kDispatch - 16], 0.5f) << "the first stream's click where it belongs";
  EXPECT_EQ(out[kDispatch - 17], 0.0f);
}

// A scripted microphone delivering its frames at each dispatch: where the
// placement puts frame k, against the position at which it was made.
struct Mic {
  std::int64_t begins = 0;                                                        // position of its first frame
  std::function<bool(int)> delivers = [](int) { return true; };                   // else it holds what it made
  std::function<bool(std::int64_t)> pauses = [](std::int64_t) { return false; };  // makes nothing then
  std::int64_t jitter = 0;  // read this much late at every second dispatch
};

struct MicRun {
  std::int64_t worst_lag = 0;  // |placed - made|, over every frame
  std::int64_t inserted = 0;   // silence frames placed
  std::int64_t frames = 0;     // frames placed
};

// Drop-outs of `ms` milliseconds every 2 s, the first at 1 s: the source
// makes nothing then.
std::function<bool(std::int64_t)> drop_outs(std::int64_t ms) {
  return [ms](std::int64_t k) { return k >= kRate && (k - kRate) % (2 * kRate) < ms * kRate / 1000; };
}

MicRun run_mic(const Mic& mic, int dispatches) {
  auto placement = Placement::microphone(kRate);
  MicRun r;
  std::vector<std::int64_t> made_at;  // position each undelivered frame was made at
  std::int64_t clock = mic.begins;
  for (int d = 1; d <= dispatches; ++d) {
    const std::int64_t now = d * kDispatch;
    for (; clock < now; ++clock)
      if (!mic.pauses(clock)) made_at.push_back(clock);
    if (!mic.delivers(d) || made_at.empty()) continue;
    const auto n = static_cast<std::int64_t>(made_at.size());
    const std::int64_t read_at = now + (d % 2 == 0 ? mic.jitter : 0);
    r.inserted += placement.place(read_at - n, n);
    std::int64_t pos = placement.next() - n;
    for (std::int64_t i = 0; i < n; ++i, ++pos)
      r.worst_lag = std::max(r.worst_lag, std::abs(pos - made_at[static_cast<std::size_t>(i)]));
    r.frames += n;
    made_at.clear();
  }
  return r;
}

TEST(Placement, AMicrophoneGoesWhereItsAudioArrived) {
  struct Case {
    std::string name;
    Mic mic;
    bool steady;  // nothing inserted or dropped
  };
  const std::vector<Case> cases = {
      {"from the start", {}, true},
      {"starts 290 ms late", {.begins = 4640}, true},
      {"starts 3 s late", {.begins = 3 * kRate}, true},
      {"read up to 60 ms late", {.jitter = 960}, true},
      {"every other dispatch", {.delivers = [](int d) { return d % 2 == 0; }}, true},
      {"paused 2 s", {.pauses = [](std::int64_t k) { return k >= 5 * kRate && k < 7 * kRate; }}, false},
      // Indistinguishable from a drop-out when it is read: led by silence
      // once, then that much ahead, which absorbs every later late read.
      {"late by 90 ms at every second read", {.jitter = 1440}, false},
      {"drop-outs of 40 ms every 2 s", {.pauses = drop_outs(40)}, false},
      {"drop-outs of 100 ms every 2 s", {.pauses = drop_outs(100)}, false},
      {"drop-outs of 120 ms every 2 s", {.pauses = drop_outs(120)}, false},
      {"drop-outs of 200 ms every 2 s", {.pauses = drop_outs(200)}, false},
      {"drop-outs of 250 ms every 2 s", {.pauses = drop_outs(250)}, false},
  };
  for (const auto& c : cases) {
    auto r = run_mic(c.mic, 150);
    EXPECT_LE(r.worst_lag, kBound) << c.name;
    if (c.steady) {
      EXPECT_EQ(r.inserted, c.mic.begins) << c.name << ": silence only before the first frame";
    }
  }
}

TEST(Placement, SilenceFillsALateStartOrAGapAndNoFrameIsEverCut) {
  auto p = Placement::microphone(kRate);
  EXPECT_EQ(p.place(4640, 320), 4640) << "290 ms of silence before a late start";
  EXPECT_EQ(p.next(), 4960);
  EXPECT_EQ(p.place(4960 + 959, 320), 0) << "within the tolerance: in order";
  EXPECT_EQ(p.place(p.next() + 961, 320), 961) << "beyond it: a gap";
  const std::int64_t next = p.next();
  EXPECT_EQ(p.place(next - 20000, 320), 0) << "audio that runs ahead stays in order";
  EXPECT_EQ(p.next(), next + 320);
  auto burst = Placement::microphone(kRate);
  EXPECT_EQ(burst.place(-20000, 20320), 0) << "a first burst longer than the time since the start is kept whole";
  EXPECT_EQ(burst.next(), 20320);
}

// A source gone with its server: its place fills with silence as time
// passes, and the reopened stream's first delivery goes where it belongs,
// never over that silence.
TEST(Placement, AGoneSourceIsSilenceAndItsReturnGoesWhereItBelongs) {
  auto p = Placement::microphone(kRate);
  EXPECT_EQ(p.place(0, 1600), 0);
  EXPECT_EQ(p.fill_to(1600 + 900), 0) << "within the bound: nothing yet";
  EXPECT_EQ(p.fill_to(4800), 3200) << "beyond it: silence up to the present";
  EXPECT_EQ(p.next(), 4800);
  EXPECT_EQ(p.fill_to(4800), 0);
  p.reopened();
  EXPECT_EQ(p.place(6400, 320), 1600) << "back later: silence up to where it belongs";
  EXPECT_EQ(p.next(), 6720);

  // Back with a block that reaches into the silence handed out meanwhile:
  // the frames that belong there are dropped, the rest follows at once.
  auto q = Placement::microphone(kRate);
  EXPECT_EQ(q.place(0, 1600), 0);
  EXPECT_EQ(q.fill_to(16000), 14400);
  q.reopened();
  EXPECT_EQ(q.place(16000 - 8000, 8320), -8000);
  EXPECT_EQ(q.next(), 16320);
  EXPECT_EQ(q.place(16000 - 8000, 320), 0) << "only the first delivery after the return is cut; later ones keep order";
  EXPECT_EQ(q.next(), 16640);

  auto r = Placement::microphone(kRate);
  EXPECT_EQ(r.place(0, 1600), 0);
  EXPECT_EQ(r.fill_to(16000), 14400);
  r.reopened();
  EXPECT_EQ(r.place(16000 - 500, 800), 0) << "within the bound of the present: kept whole, in order";
  EXPECT_EQ(r.next(), 16800);
}

}  // namespace
}  // namespace qova::os::audio
