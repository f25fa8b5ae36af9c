/*
 * Carries an update offer from check through download to install, keeping it between commands in a
 * locked map under a random id. Download and install take the offer out of the map, confirm that
 * the catalog still names its release, and put it back when it can be used again. While it is out,
 * another command with the same id finds nothing and fails as expired. The lock is held only for
 * map operations, never across a request.
 */
#include "src/releases/release_channel/release_channel.h"

#include <chrono>

#include "platform/base/uuid.h"
#include "src/releases/release_channel/versions.h"

namespace qova_desktop_app_lib::release_channel {
namespace {

using nlohmann::ordered_json;
using qova::base::fail;
namespace updater = qova::shell::plugins::updater;

// Base of every check answer, such as {"kind":"up-to-date"}. Members keep their insertion order,
// so "kind" comes first.
ordered_json kind(const char* name) {
  ordered_json out = ordered_json::object();
  out["kind"] = name;
  return out;
}

// The catalog still names the offer's release for its channel.
Result<void> revalidate(const Settings& settings, const Staged& staged) {
  auto current = QOVA_TRY(catalog(settings, staged.dev));
  auto reference = reference_for(current, staged.channel);
  // Only the release id counts: a new catalog revision that names the same release leaves the
  // offer valid. A failed catalog request returns its own error, which after_failed_revalidation
  // must be able to tell from a withdrawal.
  if (!reference || reference->release_id != staged.release_id) return fail(kWithdrawn);
  return {};
}

// A failure that keeps the offer: it goes back unchanged, and the command
// fails with `why`, or with the put-back's sentence when that failed.
qova::base::Error kept_after(ReleaseChannelState& state, const std::string& id, Staged staged, qova::base::Error why) {
  if (auto back = state.put_back(id, std::move(staged)); !back) return back.error();
  return why;
}

// A failed re-validation: a withdrawal drops the offer, anything else keeps
// it.
qova::base::Error after_failed_revalidation(ReleaseChannelState& state, const std::string& id, Staged staged,
                                            qova::base::Error why) {
  // Withdrawal is recognised by its text, so kWithdrawn has to begin with kWithdrawnMark;
  // otherwise a withdrawn offer would be put back.
  if (why.message.starts_with(kWithdrawnMark)) return why;
  return kept_after(state, id, std::move(staged), std::move(why));
}

// The identity check of an offer made for a user; none without one.
Result<void> verify_expected(const Settings& settings, const std::optional<std::string>& expected_uid, Channel channel,
                             bool dev) {
  // Offers without a uid are stable ones, since check refuses alpha without an account.
  if (!expected_uid) return {};
  return verify_identity(settings, *expected_uid, channel, dev);
}

// Takes the offer and re-validates it, with the put-back rule.
Result<Staged> take_current(ReleaseChannelState& state, const std::string& id) {
  auto staged = state.take(id);
  if (!staged) return staged;
  if (auto ok = revalidate(state.settings(), *staged); !ok)
    return std::unexpected(after_failed_revalidation(state, id, std::move(*staged), ok.error()));
  return staged;
}

}  // namespace

Result<void> ReleaseChannelState::stage(const std::string& id, Staged staged) {
  auto g = QOVA_TRY(offers_.lock_or(kPoisoned));
  (*g).insert_or_assign(id, std::move(staged));
  return {};
}

Result<Staged> ReleaseChannelState::take(const std::string& id) {
  auto g = QOVA_TRY(offers_.lock_or(kPoisoned));
  // Extracting moves the offer out without copying its package and removes it in the same locked
  // step, so of two simultaneous calls only one gets it.
  auto node = (*g).extract(id);
  if (node.empty()) return fail(kOfferExpired);
  return std::move(node.mapped());
}

Result<void> ReleaseChannelState::put_back(const std::string& id, Staged staged) {
  return stage(id, std::move(staged));
}

void ReleaseChannelState::remove(const std::string& id) {
  auto g = offers_.lock_or(kPoisoned);
  if (!g) return;
  // The node is declared after the guard and would be destroyed before it, still under the lock.
  // Hence the explicit unlock below.
  auto node = (**g).extract(id);
  g->unlock();  // the offer is dropped outside the lock
}

// A poisoned lock reads as an empty map here, and as "not contained" in contains().
std::size_t ReleaseChannelState::size() {
  auto g = offers_.lock_or(kPoisoned);
  return g ? (**g).size() : 0;
}

bool ReleaseChannelState::contains(const std::string& id) {
  auto g = offers_.lock_or(kPoisoned);
  return g && (**g).contains(id);
}

Result<ordered_json> check(ReleaseChannelState& state, const CheckArgs& args) {
  const auto& settings = state.settings();
  if (args.channel == Channel::Alpha && !args.expected_uid) return fail(kSignInForAlpha);
  QOVA_TRY(verify_expected(settings, args.expected_uid, args.channel, args.dev));
  auto current = QOVA_TRY(catalog(settings, args.dev));
  auto reference = reference_for(current, args.channel);
  if (!reference) return kind("no-release");
  auto url = QOVA_TRY(manifest_url(settings, *reference));

  // Both must differ. Running stable "1.4.0" with alpha naming "1.5.0" gives true; alpha naming
  // "1.4.0" gives false, as that release is already running.
  const bool switch_flag = args.channel != args.running_channel && reference->release_id != args.running_release_id;
  // A copy, so the endpoint and comparator of this check do not end up in the shared settings.
  auto config = settings.updater;
  config.endpoints = {url.to_string()};
  config.comparator = compare_versions(switch_flag, reference->recovery);
  config.timeout = std::chrono::seconds(20);
  auto made = QOVA_TRY(updater::Updater::create(std::move(config)));
  auto found = QOVA_TRY(made.check());
  if (!found) return kind("up-to-date");
  // The manifest has to agree with the catalog, or the page would be offered one version and
  // receive another.
  if (found->version() != reference->version) return fail(kVersionDiffers);
  // Checked again because the account may have changed during the requests above; nothing has been
  // staged yet.
  QOVA_TRY(verify_expected(settings, args.expected_uid, args.channel, args.dev));

  const std::string id = qova::base::Uuid::v4().to_string();
  // The empty package marks the offer as not downloaded, which install tests. The id and version
  // returned below come from `reference`, as `found` is moved from here.
  Staged staged{std::move(*found), reference->release_id, args.expected_uid, std::nullopt, args.channel, args.dev};
  QOVA_TRY(state.stage(id, std::move(staged)));

  ordered_json offer = ordered_json::object();
  offer["id"] = id;
  offer["releaseId"] = reference->release_id;
  offer["version"] = reference->version;
  offer["catalogRevision"] = current.revision;
  auto out = kind("offer");
  out["offer"] = std::move(offer);
  return out;
}

Result<void> download(ReleaseChannelState& state, const std::string& id, const ProgressSink& progress,
                      const qova::rt::CancelToken& cancel) {
  const auto& settings = state.settings();
  auto staged = QOVA_TRY(take_current(state, id));
  // From here on a failure drops the offer (it simply goes out of scope).
  QOVA_TRY(verify_expected(settings, staged.expected_uid, staged.channel, staged.dev));
  std::uint64_t downloaded = 0;
  auto package = QOVA_TRY(staged.update.download(
      [&](std::size_t chunk, std::optional<std::uint64_t> total) {
        // Chunks are summed, so sizes 100 and 50 are reported as 100 and then 150. The total is
        // null while the size is unknown.
        downloaded += chunk;
        if (!progress) return;
        ordered_json payload = ordered_json::object();
        payload["id"] = id;
        payload["downloaded"] = downloaded;
        payload["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
        progress(payload);
      },
      cancel));
  // A transfer can take long enough for the account to change. On failure the package is dropped
  // together with the offer.
  QOVA_TRY(verify_expected(settings, staged.expected_uid, staged.channel, staged.dev));
  staged.bytes = std::move(package);
  return state.put_back(id, std::move(staged));
}

Result<void> install(ReleaseChannelState& state, const std::string& id) {
  const auto& settings = state.settings();
  auto staged = QOVA_TRY(take_current(state, id));
  if (staged.expected_uid) {
    // Unlike in download, a failed identity check keeps the offer and its package, so install can
    // be tried again.
    if (auto ok = verify_install_identity(settings, *staged.expected_uid, staged.channel, staged.dev); !ok)
      return fail(kept_after(state, id, std::move(staged), ok.error()));
  }
  // The offer is not put back on this path, so a new check is needed before it can be downloaded.
  if (!staged.bytes) return fail(kNotDownloaded);
  auto package = std::move(*staged.bytes);
  staged.bytes.reset();
  auto installed = staged.update.install(package);
  if (installed) return {};
  // The package returns to the offer before it is put back, so another try needs no second
  // download. After a successful install the offer is gone and its id no longer works.
  staged.bytes = std::move(package);
  return fail(kept_after(state, id, std::move(staged), installed.error()));
}

void discard(ReleaseChannelState& state, const std::string& id) { state.remove(id); }

}  // namespace qova_desktop_app_lib::release_channel
