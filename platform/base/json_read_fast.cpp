// The in-place path of read_json(): well-formed text is read straight from
// the caller's buffer, each string written once into storage of its final
// size. nlohmann's lexer instead grows a token buffer and a copy of the raw
// token byte by byte, which for one large string costs several times its
// size. Anything this path does not accept (every refusal, and the few
// cases it leaves alone) goes to the full reader, which gives the sentence.
//
// Given the text's own storage, the reader can do better for the string
// that fills most of it (a large argument): it reads and checks the whole
// text first, leaving that string empty and noting where it is, and only
// once everything is accepted decodes it to the front of the text and hands
// it the text's storage. The string's place is noted as a path of indices,
// not a pointer: the members of an object are copied, not moved, when their
// vector grows (its elements have a const key).
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/utf8.h"

namespace qova::base::json_detail {
namespace {

bool hex4_at(std::string_view t, std::size_t at, std::uint32_t& out) {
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

// No control character, and well-formed UTF-8 (the full reader refuses
// both, with the place).
bool plain_text(std::string_view t) {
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

// Where decode() puts a string's bytes: nowhere (it only counts them), at
// the end of a std::string, or at a pointer.
struct CountBytes {
  std::size_t size = 0;
  void put(const char*, std::size_t n) { size += n; }
};
struct AppendBytes {
  std::string& out;
  void put(const char* p, std::size_t n) { out.append(p, n); }
};
// Writes over the text it reads from: `at` never passes the byte being read
// (it starts before the string, and no escape decodes longer than it is
// written), so each run moves down or stays.
struct OverwriteBytes {
  char* at;
  void put(const char* p, std::size_t n) {
    std::memmove(at, p, n);
    at += n;
  }
};

// Decodes the body of a string literal (between its quotes) into `sink`.
// With `check`, the runs between escapes are checked as plain_text();
// without, the text is known to be good.
template <bool check, class Sink>
bool decode(std::string_view raw, Sink& sink) {
  std::size_t k = 0;
  while (k < raw.size()) {
    const std::size_t run = k;
    const void* slash = std::memchr(raw.data() + k, '\\', raw.size() - k);
    k = slash ? static_cast<std::size_t>(static_cast<const char*>(slash) - raw.data()) : raw.size();
    if constexpr (check) {
      if (!plain_text(raw.substr(run, k - run))) return false;
    }
    sink.put(raw.data() + run, k - run);
    if (k == raw.size()) break;
    if (++k == raw.size()) return false;
    char c;
    switch (raw[k]) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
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
        std::string bytes;  // at most 4, in place
        append_code_point(bytes, static_cast<char32_t>(cp));
        sink.put(bytes.data(), bytes.size());
        ++k;
        continue;
      }
      default: return false;
    }
    sink.put(&c, 1);
    ++k;
  }
  return true;
}

class InPlaceReader {
 public:
  InPlaceReader(std::string_view text, const JsonReadOptions& options) : s_(text), options_(options) {}
  // A reader that may give one string value `text`'s storage.
  InPlaceReader(std::string& text, const JsonReadOptions& options, std::size_t take_from)
      : s_(text), options_(options), text_(&text), take_from_(take_from) {}

  std::optional<ordered_json> read() {
    ordered_json root;
    skip_space();
    if (!value(root, 0)) return std::nullopt;
    skip_space();
    if (options_.refuse_trailing_text && i_ != s_.size()) return std::nullopt;
    if (taken_) give_text(root);
    return root;
  }

 private:
  // The string value to be given the text's storage.
  struct Taken {
    std::vector<std::size_t> path;  // indices from the root down to it
    std::string_view raw;           // its literal, between the quotes
    std::size_t size = 0;           // decoded
  };

  // Whether a string value of `size` bytes (decoded; the literal's length
  // bounds it) takes the text's storage: it must be large and fill at least
  // half of it, so that a small string never keeps a large text's storage
  // alive. Two strings cannot both fill half.
  bool takes(std::size_t size) const { return text_ && !taken_ && size >= take_from_ && size >= text_->capacity() / 2; }

  void give_text(ordered_json& root) {
    ordered_json* node = &root;
    for (std::size_t index : taken_->path) {
      if (node->is_array())
        node = &node->get_ref<ordered_json::array_t&>()[index];
      else
        node = &static_cast<ordered_json::object_t::Container&>(node->get_ref<ordered_json::object_t&>())[index].second;
    }
    OverwriteBytes front{text_->data()};
    decode<false>(taken_->raw, front);  // checked while reading
    text_->resize(taken_->size);
    node->get_ref<std::string&>() = std::move(*text_);
  }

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
        return string(out.get_ref<std::string&>(), true);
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
    path_.push_back(0);
    const bool ok = items('}', [&] {
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string key;
      if (!string(key, false)) return false;
      skip_space();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      skip_space();
      path_.back() = members.size();
      members.emplace_back(std::move(key), nullptr);
      return value(members.back().second, depth);
    });
    path_.pop_back();
    return ok && unique_keys(members);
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
    path_.push_back(0);
    const bool ok = items(']', [&] {
      path_.back() = list.size();
      list.emplace_back();
      return value(list.back(), depth);
    });
    path_.pop_back();
    return ok;
  }

  // s_[i_] is the opening quote. The text is scanned once for the closing
  // quote, so that the value's storage is sized once (never above the
  // literal's length), and then written. A `value` string may instead be
  // left empty, to take the text's storage once all of it is read.
  bool string(std::string& out, bool value) {
    const std::size_t begin = ++i_;
    std::size_t end = begin;
    for (;;) {
      const void* q = std::memchr(s_.data() + end, '"', s_.size() - end);
      if (!q) return false;
      end = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      std::size_t slashes = 0;
      while (end - slashes > begin && s_[end - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) break;
      ++end;
    }
    const std::string_view raw = s_.substr(begin, end - begin);
    i_ = end + 1;
    if (value && takes(raw.size())) {
      CountBytes count;
      if (!decode<true>(raw, count)) return false;
      if (takes(count.size)) {
        taken_ = Taken{path_, raw, count.size};
        return true;
      }
      out.reserve(count.size);
      AppendBytes append{out};
      return decode<false>(raw, append);
    }
    out.reserve(raw.size());
    AppendBytes append{out};
    return decode<true>(raw, append);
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
  std::vector<std::size_t> path_;  // the index within each open array/object
  std::string* text_ = nullptr;    // the text whose storage may be given
  std::size_t take_from_ = 0;
  std::optional<Taken> taken_;
};

}  // namespace

std::optional<ordered_json> read_json_in_place(std::string_view text, const JsonReadOptions& options) {
  try {
    return InPlaceReader(text, options).read();
  } catch (const std::exception&) {
    return std::nullopt;  // the full reader says why
  }
}

std::optional<ordered_json> read_json_in_place_taking(std::string& text, const JsonReadOptions& options,
                                                      std::size_t take_from) {
  try {
    return InPlaceReader(text, options, take_from).read();
  } catch (const std::exception&) {
    return std::nullopt;  // nothing was written into `text` yet
  }
}

}  // namespace qova::base::json_detail
