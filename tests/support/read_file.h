#pragma once
// The whole content of a file, as text or bytes; empty when it cannot be
// read.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qova::testing {

template <class Out = std::string>
Out read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Out(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qova::testing
