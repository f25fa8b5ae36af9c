#pragma once
// The row kit every page call is written with, app commands and plugin
// commands alike: a row names the command, its lane and its body; a body
// returns an Answer (a Reply, or the failure's sentence) and one adapter
// hands it to the call's Responder. A body whose answer comes later (a
// dialog's choice) is given a Completion to call once instead.
#include <cstdint>
#include <functional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/base/json_text.h"

namespace qova::shell {

// Raw bytes for the page (an ArrayBuffer there).
struct Bytes {
  std::vector<std::uint8_t> data;
};

// A successful answer: a JSON value (null for unit results), raw bytes, or
// JSON text written compactly already (the page sees it as it would the
// same value).
struct Reply {
  std::variant<nlohmann::ordered_json, Bytes, base::JsonText> value;
  Reply() : value(nlohmann::ordered_json(nullptr)) {}
  Reply(nlohmann::ordered_json v) : value(std::move(v)) {}            // NOLINT: implicit by design
  Reply(Bytes b) : value(std::move(b)) {}                             // NOLINT
  Reply(std::vector<std::uint8_t> b) : value(Bytes{std::move(b)}) {}  // NOLINT
  Reply(base::JsonText t) : value(std::move(t)) {}                    // NOLINT
};

// What a body returns.
using Answer = base::Result<Reply>;

// Where a body runs. Main: on the main thread. Async: on the async pool.
// Blocking: on the blocking pool, for bodies that wait on disks, dialogs or
// the keychain, so that no async thread sits idle behind them.
enum class Lane { Main, Async, Blocking };

// The answer of a deferred body, to call once; later calls are ignored.
// Copyable, for the callbacks that carry it.
using Completion = std::function<void(Answer)>;

}  // namespace qova::shell
