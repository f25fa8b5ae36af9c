// A 256 KiB answer shaped like a file read ({"content": <text lines>}) made
// into JSON text three ways: nlohmann's dump (what the bridge did), our
// writer, and Boost.JSON's serializer (from a value already built, and
// including the building of that value from ours).
#include <benchmark/benchmark.h>

#include <string>

#include "platform/base/json.h"

#ifdef QOVA_BENCH_BOOST_JSON
#include <boost/json.hpp>
#endif

namespace {

using qova::base::ordered_json;

std::string text_lines(std::size_t bytes, bool non_ascii) {
  std::string s;
  s.reserve(bytes);
  const std::string line = non_ascii ? "Grüße, café — naïve façade; \"quoted\" text\tand more\n"
                                     : "The quick brown fox jumps over the lazy dog; \"quoted\"\ttext\n";
  while (s.size() + line.size() <= bytes) s += line;
  s.append(bytes - s.size(), 'x');
  return s;
}

ordered_json answer(bool non_ascii) { return ordered_json{{"content", text_lines(256 * 1024, non_ascii)}}; }

void BM_NlohmannDump(benchmark::State& state) {
  const auto v = answer(state.range(0) != 0);
  for (auto _ : state) {
    std::string s = v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 1024);
}
BENCHMARK(BM_NlohmannDump)->Arg(0)->Arg(1);

void BM_AppendJson(benchmark::State& state) {
  const auto v = answer(state.range(0) != 0);
  for (auto _ : state) {
    std::string s;
    qova::base::append_json(s, v);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 1024);
}
BENCHMARK(BM_AppendJson)->Arg(0)->Arg(1);

#ifdef QOVA_BENCH_BOOST_JSON
void BM_BoostSerialize(benchmark::State& state) {
  boost::json::object o;
  o["content"] = text_lines(256 * 1024, state.range(0) != 0);
  const boost::json::value v(std::move(o));
  for (auto _ : state) {
    std::string s = boost::json::serialize(v);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 1024);
}
BENCHMARK(BM_BoostSerialize)->Arg(0)->Arg(1);

// The bridge holds nlohmann values: Boost's serializer would first need its
// own copy of the answer.
void BM_BoostFromNlohmann(benchmark::State& state) {
  const auto v = answer(state.range(0) != 0);
  for (auto _ : state) {
    boost::json::object o;
    o["content"] = v["content"].get_ref<const std::string&>();
    std::string s = boost::json::serialize(o);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256 * 1024);
}
BENCHMARK(BM_BoostFromNlohmann)->Arg(0)->Arg(1);
#endif

}  // namespace

BENCHMARK_MAIN();
