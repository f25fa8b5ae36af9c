// The grant file reader: any file content loads (repaired or empty), and a
// loaded store written back loads unchanged.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/target.h"
#include "src/files/grant_store.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace files = qova_desktop_app_lib::files;
  // Made once per process and reused for later inputs. The process id keeps parallel runs apart,
  // and remove_all clears what an earlier process with the same id left.
  static const fs::path folder = [] {
    fs::path p = fs::temp_directory_path() / ("qova-fuzz-grants-" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  const fs::path file = folder / files::kGrantsFileName;
  {
    // The inner block closes the stream, so the bytes are flushed before the load; trunc drops the
    // tail of a longer previous input.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto store = files::load_grant_store(file);
  QOVA_FUZZ_CHECK(store.version == 1);
  QOVA_FUZZ_CHECK(store.grants.size() <= files::kMaxGrants);
  const fs::path copy = folder / "copy" / files::kGrantsFileName;
  // The round trip is checked only when the write succeeds.
  if (files::persist_grant_store(copy, store)) QOVA_FUZZ_CHECK(files::load_grant_store(copy) == store);
  return 0;
}
