#pragma once
// One JSON value written as compact text already: a large answer that is
// cheaper to keep as text than to build as a value each time. The text is
// one string, or parts in order (the kept texts of a store's records and
// the commas between them, say) that the parts' owner keeps alive for as
// long as any copy of the JsonText is; either way it is copied once, into
// wherever it goes.
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qova::base {

class JsonText {
 public:
  JsonText() = default;
  explicit JsonText(std::string text) {
    auto owned = std::make_shared<const std::string>(std::move(text));
    parts_.push_back(*owned);
    size_ = owned->size();
    keep_ = std::move(owned);
  }
  // `parts` point into what `keep` holds.
  JsonText(std::vector<std::string_view> parts, std::shared_ptr<const void> keep)
      : parts_(std::move(parts)), keep_(std::move(keep)) {
    for (auto p : parts_) size_ += p.size();
  }

  // Text the caller keeps alive for as long as the JsonText is.
  static JsonText borrowed(std::string_view text) { return JsonText({text}, nullptr); }

  const std::vector<std::string_view>& parts() const { return parts_; }
  // Whether an owner keeps the parts (so that a copy stays good).
  bool owned() const { return keep_ != nullptr; }
  std::size_t size() const { return size_; }
  // The size() bytes of the text, written at `out`.
  void copy_to(char* out) const {
    for (auto p : parts_) {
      if (p.empty()) continue;
      std::memcpy(out, p.data(), p.size());
      out += p.size();
    }
  }
  // Whether `other` is this text for certain: the same parts of the same
  // owner (whose parts never change while it keeps them).
  bool same_parts(const JsonText& other) const {
    if (!owned() || keep_ != other.keep_ || parts_.size() != other.parts_.size()) return false;
    for (std::size_t i = 0; i < parts_.size(); ++i)
      if (parts_[i].data() != other.parts_[i].data() || parts_[i].size() != other.parts_[i].size()) return false;
    return true;
  }
  std::string joined() const {
    std::string out(size_, '\0');
    copy_to(out.data());
    return out;
  }

 private:
  std::vector<std::string_view> parts_;
  std::shared_ptr<const void> keep_;
  std::size_t size_ = 0;
};

}  // namespace qova::base
