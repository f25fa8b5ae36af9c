#pragma once
// An in-memory keychain for unit tests. It behaves like the real one
// (a missing item is kKeychainNoEntryCode, a stored secret that is not UTF-8
// fails to read) and lets a test fail each kind of call with a given text,
// look at and plant stored secrets, and count the calls made.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/os/keychain.h"

namespace qova::os {

class MemoryKeychain final : public Keychain, public std::enable_shared_from_this<MemoryKeychain> {
 public:
  enum class Op { Open, Read, Write, Remove };

  base::Result<std::unique_ptr<KeychainEntry>> open(std::string_view service, std::string_view account) override;

  // The stored bytes of one item, or none.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;
  // Stores bytes as they are (any bytes, not only UTF-8), bypassing failures
  // and counters.
  void plant(std::string_view service, std::string_view account, std::string secret);
  void erase(std::string_view service, std::string_view account);

  // Makes every later call of that kind fail with `text` (none: succeed).
  void fail(Op op, std::optional<std::string> text);
  // Calls of that kind made so far (failed ones included).
  std::size_t count(Op op) const;
  // Every call of every kind.
  std::size_t calls() const;

 private:
  friend class MemoryKeychainEntry;
  using Key = std::pair<std::string, std::string>;
  base::Result<std::string> get(const Key& key);
  base::Result<void> set(const Key& key, std::string_view secret);
  base::Result<void> remove(const Key& key);
  std::optional<std::string> failure_locked(Op op);

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::map<Op, std::string> failures_;
  std::map<Op, std::size_t> counts_;
};

}  // namespace qova::os
