#pragma once
// The whole content of a file, as text or bytes; empty when it cannot be
// read (missing, a folder, a read error).
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <system_error>

namespace qova::testing {

template <class Out = std::string>
Out read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Out();
  std::ifstream in(path, std::ios::binary);
  try {
    return Out(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return Out();
  }
}

}  // namespace qova::testing
