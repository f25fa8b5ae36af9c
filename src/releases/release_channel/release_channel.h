#pragma once
// Release check, staged offers, and their download, install and discard.
//
// A check asks the catalog which release the chosen channel offers, points
// the updater at that release's immutable manifest and, when the updater
// finds an update, stages it in ReleaseChannelState under a fresh random id;
// only the id travels to the web client. Download and install take the
// offer out of the table while they run (a second call for the same id
// meanwhile gets "Release offer expired"), re-read the catalog, and put the
// offer back or drop it as the outcome says.
//
// The table's lock is held for one map operation at a time, never across a
// network wait. Once the lock is poisoned every operation but discard fails
// with kPoisoned and drops the offer it holds.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/rt/cancel.h"
#include "platform/rt/poisonable_mutex.h"
#include "platform/shell/plugins/updater.h"
#include "src/releases/release_channel/catalog.h"

namespace qova_desktop_app_lib::release_channel {

inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kOfferExpired = "Release offer expired";
inline constexpr std::string_view kWithdrawn =
    "RELEASE_WITHDRAWN: This release was withdrawn. Check for updates again.";
inline constexpr std::string_view kWithdrawnMark = "RELEASE_WITHDRAWN:";
inline constexpr std::string_view kNotDownloaded = "Release is not downloaded";
inline constexpr std::string_view kSignInForAlpha = "Sign in to verify Alpha access";
inline constexpr std::string_view kVersionDiffers = "Release manifest version differs from catalog";
inline constexpr std::string_view kProgressEvent = "release-channel://download-progress";

// One staged offer.
struct Staged {
  qova::shell::plugins::updater::Update update;
  std::string release_id;
  std::optional<std::string> expected_uid;
  // The verified package once downloaded, in a temporary file of its own.
  std::optional<qova::shell::plugins::updater::Package> bytes;
  Channel channel = Channel::Stable;
  bool dev = false;
};

// The process-wide table of staged offers. Registered empty at start-up.
class ReleaseChannelState {
 public:
  explicit ReleaseChannelState(Settings settings) : settings_(std::move(settings)) {}

  const Settings& settings() const { return settings_; }

  // Each takes the lock for one map operation.
  Result<void> stage(const std::string& id, Staged staged);
  Result<Staged> take(const std::string& id);
  Result<void> put_back(const std::string& id, Staged staged);
  void remove(const std::string& id);

  std::size_t size();  // for tests; 0 when poisoned
  bool contains(const std::string& id);

 private:
  friend struct StateTestAccess;
  Settings settings_;
  qova::rt::PoisonableMutex<std::map<std::string, Staged>> offers_;
};

struct CheckArgs {
  Channel channel = Channel::Stable;
  Channel running_channel = Channel::Stable;
  std::string running_release_id;
  std::optional<std::string> expected_uid;
  bool dev = false;
};

// {"kind":"no-release"}, {"kind":"up-to-date"} or
// {"kind":"offer","offer":{"id","releaseId","version","catalogRevision"}}.
Result<nlohmann::ordered_json> check(ReleaseChannelState& state, const CheckArgs& args);

// Receives each progress payload {"id","downloaded","total"}.
using ProgressSink = std::function<void(const nlohmann::ordered_json& payload)>;

// A cancel of `cancel` (the calling page went away) ends the transfer; the
// offer is dropped as on any other failed download.
Result<void> download(ReleaseChannelState& state, const std::string& id, const ProgressSink& progress,
                      const qova::rt::CancelToken& cancel = qova::rt::CancelToken::never());
Result<void> install(ReleaseChannelState& state, const std::string& id);
void discard(ReleaseChannelState& state, const std::string& id);

}  // namespace qova_desktop_app_lib::release_channel
