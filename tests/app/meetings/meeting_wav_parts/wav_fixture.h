#pragma once
// Recordings for the WAV suites: files with a canonical header, sparse
// beyond it so that large ones cost no disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace qova_desktop_app_lib::wav_test {

struct HeaderFields {
  std::uint32_t riff_extra = 36;  // RIFF size - data size
  std::uint16_t channels = 2;
  std::uint32_t rate = 16000;
  std::uint32_t byte_rate = 64000;
  std::uint16_t align = 4;
  std::uint16_t bits = 16;
};

inline void put32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// A file of `size` bytes whose header declares `declared` data bytes.
// The frames are zero (a sparse file).
inline void write_wav(const std::filesystem::path& path, std::uint64_t size, std::uint32_t declared,
                      HeaderFields f = {}) {
  std::filesystem::create_directories(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  unsigned char h[44] = {};
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, declared + f.riff_extra);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, f.channels);
  put32(h + 24, f.rate);
  put32(h + 28, f.byte_rate);
  put16(h + 32, f.align);
  put16(h + 34, f.bits);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, declared);
  std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(size, 44));
  ASSERT_EQ(::write(fd, h, head), static_cast<ssize_t>(head));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

inline std::uint64_t frames_file(std::uint64_t frames) { return 44 + 4 * frames; }

}  // namespace qova_desktop_app_lib::wav_test
