// The compact JSON writer: the bytes nlohmann's dump(-1, ' ', false,
// error_handler_t::replace) gives, written without its per-character loop.
// A string is scanned sixty-four bytes at a time where the processor has
// AVX-512BW, else sixteen (eight where SSE2 is not there), for the bytes that
// need a look (controls, '"', '\\', and bytes of
// multi-byte sequences); plain blocks are stored whole straight into room
// made for them, and well-formed multi-byte sequences are copied as they are.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/base/ascii.h"
#include "platform/base/json.h"
#include "platform/base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Sixty-four bytes at a time where the processor has AVX-512BW, chosen when
// the program runs.
#if defined(__x86_64__) && defined(__GNUC__)
#define QOVA_JSON_WIDE_BLOCKS 1
#include <immintrin.h>
#endif

namespace qova::base {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is below 0x20, '"', '\\' or 0x80 and up.
inline bool needs_a_look(std::uint64_t w) {
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return ((below_space | quote | backslash) & kHighs) != 0 || (w & kHighs) != 0;
}

inline bool plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\' && c < 0x80; }

#if defined(__SSE2__)
// A bit for each of the sixteen bytes that is not plain. As signed bytes,
// 0x80 and up are negative: one compare finds them and the controls both.
inline unsigned not_plain_mask(__m128i v) {
  const __m128i hit =
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// The index of the first byte from `i` on that is not plain, or `n`.
inline std::size_t first_not_plain(const char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (needs_a_look(w)) break;
    i += 8;
  }
  while (i < n && plain(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Writes the escape of `c` (a byte below 0x80 that is not plain) at `q`.
inline char* write_escaped(char* q, unsigned char c) {
  char e = 0;
  switch (c) {
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    case '\b': e = 'b'; break;
    case '\t': e = 't'; break;
    case '\n': e = 'n'; break;
    case '\f': e = 'f'; break;
    case '\r': e = 'r'; break;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', hex_digit(c >> 4), hex_digit(c)};
      std::memcpy(q, u, 6);
      return q + 6;
    }
  }
  q[0] = '\\';
  q[1] = e;
  return q + 2;
}

inline bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The length of the well-formed sequence at s[i] (a byte of 0x80 and up), or
// 0. Two- and three-byte sequences, the common ones, are checked here.
inline std::size_t well_formed_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && continuation(s[i + 1])) return 2;
  if (((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) && i + 2 < s.size() && continuation(s[i + 1]) &&
      continuation(s[i + 2]))
    return 3;
  std::size_t bad = 0;
  return utf8_sequence_at(s, i, bad);
}

// The most text one byte of a string can become (a control as \u00XX).
constexpr std::size_t kWidest = 6;
// A string is written a part of this many bytes at a time, each into room
// for its widest text, so that nothing is checked per byte.
constexpr std::size_t kPart = 4096;

// The widest block a step reads and stores.
constexpr std::size_t kBlock = 64;
// The room a part of `len` bytes needs: one step may go up to a block past
// the part's end, and a block is stored whole before the count is known.
constexpr std::size_t room_for(std::size_t len) { return kWidest * (len + kBlock) + kBlock; }

// Writes the sequence at s[i] (a byte of 0x80 and up) at `q` and moves `i`
// past it: a well-formed one as it is, else one U+FFFD for each maximal
// ill-formed subpart, as nlohmann's replacing error handler gives.
inline char* write_sequence(char* q, std::string_view s, std::size_t& i) {
  const std::size_t len = well_formed_at(s, i);
  if (len > 0) {
    std::memcpy(q, s.data() + i, len);
    i += len;
    return q + len;
  }
  std::size_t bad = 0;
  utf8_sequence_at(s, i, bad);
  std::memcpy(q, "\xEF\xBF\xBD", 3);
  i += bad;
  return q + 3;
}

// Writes the text of s[i..] at `q` until `stop` is passed or the end; moves
// `i` past what was written and returns the end of the text.
char* write_part(char* q, std::string_view s, std::size_t& i, std::size_t stop) {
  const char* p = s.data();
  const std::size_t n = s.size();
  while (i < stop) {
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(q), v);
      const unsigned mask = not_plain_mask(v);
      if (mask == 0) {
        i += 16;
        q += 16;
        continue;
      }
      const auto k = static_cast<std::size_t>(__builtin_ctz(mask));
      i += k;
      q += k;
    } else
#endif
    {
      const std::size_t j = first_not_plain(p, i, std::min(n, i + 16));
      std::memcpy(q, p + i, j - i);
      q += j - i;
      i = j;
      if (i == n) break;
      if (i < stop && plain(static_cast<unsigned char>(p[i]))) continue;
      if (i >= stop) break;
    }
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      q = write_escaped(q, c);
      ++i;
      continue;
    }
    q = write_sequence(q, s, i);
  }
  return q;
}

#if QOVA_JSON_WIDE_BLOCKS
// write_part() a block of 64 bytes at a time. A block of text mostly holds
// a line break or two, so the bytes that need a look in a block are gone
// through one after the other from its mask, rather than the scan stopping
// and starting again at each: the branches then follow the text's lines.
__attribute__((target("avx512f,avx512bw,bmi"))) char* write_part_wide(char* q, std::string_view s, std::size_t& i,
                                                                      std::size_t stop) {
  const char* p = s.data();
  const std::size_t n = s.size();
  const __m512i space = _mm512_set1_epi8(0x20);
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  while (i < stop) {
    if (i + kBlock > n) return write_part(q, s, i, stop);
    const __m512i v = _mm512_loadu_si512(p + i);
    // As signed bytes, 0x80 and up are below 0x20 too.
    std::uint64_t mask =
        _mm512_cmplt_epi8_mask(v, space) | _mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash);
    _mm512_storeu_si512(q, v);
    if (mask == 0) {
      i += kBlock;
      q += kBlock;
      continue;
    }
    // Bytes [from, 64) of the block are stored at q, those before the next
    // one that needs a look in their place.
    std::size_t from = 0;
    bool sequence = false;
    while (mask != 0) {
      const auto k = static_cast<std::size_t>(__builtin_ctzll(mask));
      q += k - from;
      const auto c = static_cast<unsigned char>(p[i + k]);
      if (c >= 0x80) {
        i += k;
        sequence = true;
        break;
      }
      q = write_escaped(q, c);
      from = k + 1;
      mask &= mask - 1;
      if (from < kBlock) _mm512_storeu_si512(q, _mm512_maskz_loadu_epi8(~0ull >> from, p + i + from));
    }
    if (sequence) {
      q = write_sequence(q, s, i);
      continue;
    }
    q += kBlock - from;
    i += kBlock;
  }
  return q;
}

bool g_narrow_blocks = false;

bool wide_blocks() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") != 0;
  }();
  return has && !g_narrow_blocks;
}
#endif

void append_string(std::string& out, std::string_view s) {
  const std::size_t n = s.size();
  out.reserve(out.size() + n + n / 16 + 2 + room_for(std::min(n, kPart)));
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    const std::size_t stop = std::min(n, i + kPart);
    const std::size_t used = out.size();
#if QOVA_JSON_WIDE_BLOCKS
    if (wide_blocks()) {
      out.resize_and_overwrite(used + room_for(stop - i), [&](char* buf, std::size_t) {
        return static_cast<std::size_t>(write_part_wide(buf + used, s, i, stop) - buf);
      });
      continue;
    }
#endif
    out.resize_and_overwrite(used + room_for(stop - i), [&](char* buf, std::size_t) {
      return static_cast<std::size_t>(write_part(buf + used, s, i, stop) - buf);
    });
  }
  out.push_back('"');
}

void append_value(std::string& out, const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::null: out.append("null", 4); return;
    case ordered_json::value_t::boolean:
      if (v.get<bool>())
        out.append("true", 4);
      else
        out.append("false", 5);
      return;
    case ordered_json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: {
      std::array<char, 24> buf;
      auto r = v.is_number_unsigned() ? std::to_chars(buf.data(), buf.data() + buf.size(), v.get<std::uint64_t>())
                                      : std::to_chars(buf.data(), buf.data() + buf.size(), v.get<std::int64_t>());
      out.append(buf.data(), r.ptr);
      return;
    }
    case ordered_json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) {
        out.append("null", 4);
        return;
      }
      // nlohmann's own shortest round-trip form (Grisu2), as its dump writes.
      std::array<char, 64> buf;
      char* end = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), d);
      out.append(buf.data(), end);
      return;
    }
    case ordered_json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const ordered_json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case ordered_json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.get_ref<const ordered_json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_value(out, item);
      }
      out.push_back('}');
      return;
    }
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded:
      // Never in an answer; nlohmann's own form.
      out += v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
      return;
  }
}

}  // namespace

void append_json(std::string& out, const ordered_json& value) { append_value(out, value); }

namespace json_detail {
void use_narrow_string_blocks(bool narrow) {
#if QOVA_JSON_WIDE_BLOCKS
  g_narrow_blocks = narrow;
#else
  (void)narrow;
#endif
}
}  // namespace json_detail

}  // namespace qova::base
