#pragma once
// One fuzz target: a function of arbitrary bytes that must return without
// crashing, hanging or tripping a sanitizer. replay_main.cpp runs it over the
// committed corpus; the instrumented build (QOVA_FUZZ) hands it to afl-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional: runs once before the first input, so that what a reader caches
// on first use is in place before afl-fuzz measures paths.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace qova::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken property of the reader: reported on stderr and aborts, so the
// fuzzer keeps the input as a crash and the replay test fails.
[[noreturn]] void fail(const char* what);

#define QOVA_FUZZ_CHECK(cond)               \
  do {                                      \
    if (!(cond)) ::qova::fuzz::fail(#cond); \
  } while (0)

}  // namespace qova::fuzz
