// The in-place path of read_json(): well-formed text is read straight from
// the caller's buffer, each string written once into storage of its final
// size. nlohmann's lexer instead grows a token buffer and a copy of the raw
// token byte by byte, which for one large string costs several times its
// size. Anything this path does not accept (every refusal, and the few
// cases it leaves alone) goes to the full reader, which gives the sentence.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/utf8.h"

namespace qova::base::json_detail {
namespace {

class InPlaceReader {
 public:
  InPlaceReader(std::string_view text, const JsonReadOptions& options) : s_(text), options_(options) {}

  std::optional<ordered_json> read() {
    ordered_json root;
    skip_space();
    if (!value(root, 0)) return std::nullopt;
    skip_space();
    if (options_.refuse_trailing_text && i_ != s_.size()) return std::nullopt;
    return root;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(ordered_json& out, std::size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        out = ordered_json(ordered_json::value_t::string);
        return string(out.get_ref<std::string&>());
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  // The items of an array or the members of an object, s_[i_] being the
  // opening bracket; `item` reads one.
  template <class Item>
  bool items(char close, Item item) {
    ++i_;
    skip_space();
    if (i_ < s_.size() && s_[i_] == close) {
      ++i_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      skip_space();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ',') {
        ++i_;
        skip_space();
        continue;
      }
      if (s_[i_] != close) return false;
      ++i_;
      return true;
    }
  }

  bool object(ordered_json& out, std::size_t depth) {
    if (depth > options_.max_depth) return false;
    out = ordered_json::object();
    auto& members = static_cast<ordered_json::object_t::Container&>(out.get_ref<ordered_json::object_t&>());
    return items('}',
                 [&] {
                   if (i_ >= s_.size() || s_[i_] != '"') return false;
                   std::string key;
                   if (!string(key)) return false;
                   skip_space();
                   if (i_ >= s_.size() || s_[i_] != ':') return false;
                   ++i_;
                   skip_space();
                   members.emplace_back(std::move(key), nullptr);
                   return value(members.back().second, depth);
                 }) &&
           unique_keys(members);
  }

  // A key written twice is left to the full reader (it refuses or keeps the
  // last value, as asked).
  static bool unique_keys(const ordered_json::object_t::Container& members) {
    if (members.size() < 2) return true;
    if (members.size() <= 8) {
      for (std::size_t a = 0; a < members.size(); ++a)
        for (std::size_t b = a + 1; b < members.size(); ++b)
          if (members[a].first == members[b].first) return false;
      return true;
    }
    std::vector<const std::string*> keys;
    keys.reserve(members.size());
    for (const auto& m : members) keys.push_back(&m.first);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (std::size_t k = 1; k < keys.size(); ++k)
      if (*keys[k] == *keys[k - 1]) return false;
    return true;
  }

  bool array(ordered_json& out, std::size_t depth) {
    if (depth > options_.max_depth) return false;
    out = ordered_json::array();
    auto& list = out.get_ref<ordered_json::array_t&>();
    return items(']', [&] {
      list.emplace_back();
      return value(list.back(), depth);
    });
  }

  static bool hex4_at(std::string_view t, std::size_t at, std::uint32_t& out) {
    if (at + 4 > t.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = t[at + k];
      std::uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
      out = out * 16 + d;
    }
    return true;
  }

  // s_[i_] is the opening quote. The text is scanned once for the closing
  // quote, so that the value's storage is sized once (never above the
  // literal's length), and then written.
  bool string(std::string& out) {
    const std::size_t begin = ++i_;
    std::size_t end = begin;
    bool escaped = false;
    for (;;) {
      const void* q = std::memchr(s_.data() + end, '"', s_.size() - end);
      if (!q) return false;
      end = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      std::size_t slashes = 0;
      while (end - slashes > begin && s_[end - slashes - 1] == '\\') ++slashes;
      if (slashes > 0) escaped = true;
      if (slashes % 2 == 0) break;
      ++end;
    }
    const std::string_view raw = s_.substr(begin, end - begin);
    i_ = end + 1;
    if (!escaped && std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
      if (!plain_text(raw)) return false;
      out.assign(raw.data(), raw.size());
      return true;
    }
    out.reserve(raw.size());
    std::size_t k = 0;
    while (k < raw.size()) {
      std::size_t run = k;
      while (k < raw.size() && raw[k] != '\\') ++k;
      if (!plain_text(raw.substr(run, k - run))) return false;
      out.append(raw.data() + run, k - run);
      if (k == raw.size()) break;
      if (++k == raw.size()) return false;
      switch (raw[k]) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4_at(raw, k + 1, cp)) return false;
          k += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low;
            if (k + 2 >= raw.size() || raw[k + 1] != '\\' || raw[k + 2] != 'u' || !hex4_at(raw, k + 3, low) ||
                low < 0xDC00 || low > 0xDFFF)
              return false;
            k += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_code_point(out, static_cast<char32_t>(cp));
          break;
        }
        default: return false;
      }
      ++k;
    }
    return true;
  }

  // No control character, and well-formed UTF-8 (the full reader refuses
  // both, with the place).
  static bool plain_text(std::string_view t) {
    std::size_t k = 0;
    while (k < t.size()) {
      const auto c = static_cast<unsigned char>(t[k]);
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++k;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence_at(t, k, bad);
      if (len == 0) return false;
      k += len;
    }
    return true;
  }

  // The JSON number grammar; integers that fit 64 bits as nlohmann keeps
  // them (unsigned unless negative), the rest as the nearest double. Out of
  // range values are the full reader's.
  bool number(ordered_json& out) {
    const std::size_t begin = i_;
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (s_[i_] >= '1' && s_[i_] <= '9') {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    } else {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      integer = false;
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    const char* first = s_.data() + begin;
    const char* last = s_.data() + i_;
    if (integer) {
      if (*first == '-') {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec != std::errc() || r.ptr != last) return false;
        out = v;
      } else {
        std::uint64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec != std::errc() || r.ptr != last) return false;
        out = v;
      }
      return true;
    }
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc() || r.ptr != last) return false;
    // A value that underflows to zero is left to the full reader.
    if (d == 0.0 && std::any_of(first, last, [](char c) { return c >= '1' && c <= '9'; })) return false;
    out = d;
    return true;
  }

  bool digits() {
    const std::size_t at = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > at;
  }

  std::string_view s_;
  const JsonReadOptions& options_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<ordered_json> read_json_in_place(std::string_view text, const JsonReadOptions& options) {
  try {
    return InPlaceReader(text, options).read();
  } catch (const std::exception&) {
    return std::nullopt;  // the full reader says why
  }
}

}  // namespace qova::base::json_detail
