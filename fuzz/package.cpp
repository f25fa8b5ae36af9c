// The updater's package unpacker. The input is the tar stream (compressed
// here, so mutations reach the tar reader) or, when it starts with the gzip
// magic, the package itself. Properties: a refused package leaves the
// installed tree as it was, nothing is left beside it, and every installed
// link stays inside the tree.
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/target.h"
#include "platform/shell/plugins/package.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<std::uint8_t> out(deflateBound(&zs, size) + 32);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = static_cast<uInt>(size);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

const fs::path& folder() {
  static const fs::path f = [] {
    fs::path p = fs::temp_directory_path() / ("qova-fuzz-package-" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path target = folder() / "Qova.app";
  fs::remove_all(target);
  fs::create_directories(target);
  std::ofstream(target / "marker") << "installed";

  std::vector<std::uint8_t> archive =
      size >= 2 && data[0] == 0x1f && data[1] == 0x8b ? std::vector<std::uint8_t>(data, data + size) : gzip(data, size);
  auto done = qova::shell::plugins::package::install_tree(archive, target);

  std::size_t beside = 0;
  for (const auto& e : fs::directory_iterator(folder())) beside += e.path() != target;
  QOVA_FUZZ_CHECK(beside == 0);
  if (!done) {
    std::ifstream in(target / "marker");
    std::string text;
    in >> text;
    QOVA_FUZZ_CHECK(text == "installed");
    return 0;
  }
  const fs::path root = target.lexically_normal();
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) continue;
    fs::path lands = (it->path().parent_path() / fs::read_symlink(it->path())).lexically_normal();
    auto rel = lands.lexically_relative(root);
    QOVA_FUZZ_CHECK(!rel.empty() && *rel.begin() != "..");
  }
  return 0;
}
