// The release check and its staged offers through download, install and
// discard, against the loopback release host with minisign-signed packages.
#include <future>
#include <regex>
#include <thread>
#include <utility>

#include "fixture.h"
#include "platform/base/uuid.h"

namespace qova_desktop_app_lib::release_channel::test {
namespace {

using OffersTest = ReleaseFixture;

// Tests check, download, install and discard directly on a ReleaseChannelState, without the
// command table. A check reads the catalog and manifest that the test has put on the host and
// stages an offer in the state's table; download and install then find that offer by its id.
// Between these steps the tests change the host's routes, the session or the table, and assert
// both the error and whether the offer is still there. This helper fills the check's arguments, by
// default for a running stable build 0.88.17.
CheckArgs args(Channel channel, std::optional<std::string> uid, Channel running = Channel::Stable,
               std::string running_release = "0.88.17") {
  CheckArgs a;
  a.channel = channel;
  a.running_channel = running;
  a.running_release_id = std::move(running_release);
  a.expected_uid = std::move(uid);
  return a;
}

TEST_F(OffersTest, ANewerReleaseIsStagedAndOfferedWithItsIdOnly) {
  publish(reference("0.89.0"), nullptr, 42);
  release("0.89.0");
  auto r = check(*state_, args(Channel::Stable, "user-1"));
  ASSERT_TRUE(r) << r.error().message;
  const std::string id = (*r)["offer"]["id"].get<std::string>();
  // Comparing the whole text pins the key order and shows that neither the package address nor the
  // signature is handed to the caller. The revision 42 comes straight from the catalog.
  EXPECT_EQ(r->dump(), R"({"kind":"offer","offer":{"id":")" + id +
                           R"(","releaseId":"0.89.0","version":"0.89.0","catalogRevision":42}})");
  // The pattern is a lower-case version 4 UUID: the third group starts with 4 and the fourth with
  // 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_TRUE(state_->contains(id));

  // A second check stages its own offer; the first one stays.
  auto again = check(*state_, args(Channel::Stable, std::nullopt));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE((*again)["offer"]["id"], id);
  EXPECT_EQ(state_->size(), 2u);
}

TEST_F(OffersTest, CheckOutcomesWithoutAnOffer) {
  // Alpha without a user fails before any request.
  auto alpha = check(*state_, args(Channel::Alpha, std::nullopt));
  ASSERT_FALSE(alpha);
  EXPECT_EQ(alpha.error().message, kSignInForAlpha);
  EXPECT_TRUE(host_.requests().empty());

  // No release for the channel, even when the running build is of another one.
  publish(reference("0.89.0"), nullptr);
  // Access is granted, so the empty alpha reference alone leads to the no-release answer.
  grant_alpha();
  auto none = check(*state_, args(Channel::Alpha, "user-1", Channel::Stable));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->dump(), R"({"kind":"no-release"})");

  // The catalog names the running release: nothing to offer.
  publish(reference("0.88.17"));
  release("0.88.17");
  auto same = check(*state_, args(Channel::Stable, "user-1"));
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->dump(), R"({"kind":"up-to-date"})");

  // A manifest naming another version than the catalog.
  publish(reference("0.89.0"));
  // The catalog says 0.89.0 while the manifest behind it says 0.89.1; such a pair is an error, not
  // an offer.
  release("0.89.0", "0.89.1");
  auto differs = check(*state_, args(Channel::Stable, "user-1"));
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message, kVersionDiffers);

  // A session of another account.
  auto foreign = check(*state_, args(Channel::Stable, "user-2"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, kOtherAccount);
  // None of the outcomes above may leave an offer in the table.
  EXPECT_EQ(state_->size(), 0u);
}

TEST_F(OffersTest, ChannelSwitchAndRecoveryOfferOlderReleases) {
  grant_alpha();
  release("0.80.0");
  // Switching from alpha to stable offers the older stable release.
  publish(reference("0.80.0"));
  // 0.80.0 is older than the running 0.88.17 and is offered only because the running channel
  // differs from the requested one.
  auto switched = check(*state_, args(Channel::Stable, "user-1", Channel::Alpha, "0.88.17"));
  ASSERT_TRUE(switched) << switched.error().message;
  EXPECT_EQ((*switched)["kind"], "offer");
  // The same release as the running one is no switch: version order decides.
  auto same_release = check(*state_, args(Channel::Stable, "user-1", Channel::Alpha, "0.80.0"));
  ASSERT_TRUE(same_release) << same_release.error().message;
  EXPECT_EQ((*same_release)["kind"], "up-to-date");
  // A recovery release is offered although older.
  publish(reference("0.80.0", true));
  // Both channels are stable here, so the recovery flag is the only reason to offer 0.80.0 to a
  // running 0.88.17.
  auto recovery = check(*state_, args(Channel::Stable, "user-1"));
  ASSERT_TRUE(recovery) << recovery.error().message;
  EXPECT_EQ((*recovery)["kind"], "offer");
  // The alpha check asked for access before and after the manifest.
  EXPECT_EQ(host_.count(kAccessPath), 0u);
  publish(nullptr, reference("0.80.0", true));
  auto alpha = check(*state_, args(Channel::Alpha, "user-1", Channel::Alpha, "0.80.0"));
  ASSERT_TRUE(alpha) << alpha.error().message;
  EXPECT_EQ(host_.count(kAccessPath), 2u);
}

TEST_F(OffersTest, DownloadReportsEveryChunkWithTheAnnouncedTotalOrNull) {
  std::string body(1000, 'x');
  // The bytes follow a pattern that repeats every 256, so the 400-byte chunks differ from one
  // another and a swapped or repeated chunk would break the signature.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  qova_plugin_tests::write_text(dir_ / "plain.bin", body);
  // The signature must be replaced before staging, because release() copies it into the manifest
  // that the check reads.
  signature_ = qova::peers::minisign_sign(key_, dir_ / "plain.bin");
  for (bool announce : {true, false}) {
    auto id = staged_offer();
    ASSERT_FALSE(id.empty());
    // staged_offer() has just put package_ at this address, so the route is replaced after
    // staging. The chunk sizes 400, 400 and 200 add up to the 1000 bytes of the body.
    host_.set("/pkg/0.89.0.tar.gz", ReleaseRoute{200, body, announce, {400, 400, 200}});
    std::vector<nlohmann::ordered_json> events;
    auto done = download(*state_, id, [&](const nlohmann::ordered_json& p) { events.push_back(p); });
    ASSERT_TRUE(done) << done.error().message;
    ASSERT_EQ(events.size(), 3u) << announce;
    const char* total = announce ? "1000" : "null";
    // Counts are running totals: 400, then 800, then 1000. When the host does not announce a
    // length, total is null rather than a guess.
    EXPECT_EQ(events[0].dump(), R"({"id":")" + id + R"(","downloaded":400,"total":)" + total + "}");
    EXPECT_EQ(events[1]["downloaded"], 800);
    EXPECT_EQ(events[2]["downloaded"], 1000);
    // A finished download puts the offer back in the table, ready for install.
    EXPECT_TRUE(state_->contains(id));
  }
}

TEST_F(OffersTest, DownloadThenInstallReplacesTheInstalledTreeAndUsesTheOfferUp) {
  auto id = staged_offer();
  ASSERT_TRUE(download(*state_, id, nullptr));
  // Downloading again fetches again and replaces the package.
  ASSERT_TRUE(download(*state_, id, nullptr));
  EXPECT_EQ(host_.count("/pkg/0.89.0.tar.gz"), 2u);
  // Downloading, even twice, leaves the installed tree alone; only install replaces it.
  EXPECT_FALSE(installed_new());
  auto done = install(*state_, id);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(installed_new());
  EXPECT_FALSE(state_->contains(id));
  // The successful install used the offer up, so its id is now as unknown as one that was never
  // staged.
  auto again = install(*state_, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kOfferExpired);
}

// The packages here carry valid signatures, so download accepts them; it is install that compares
// the version declared inside the package with the offered one and refuses.
TEST_F(OffersTest, ASignedPackageOfAnotherVersionIsNotInstalledInPlaceOfTheOffer) {
  struct Case {
    const char* name;
    std::optional<std::string> declared;  // none: no Info.plist
    std::string error;
  } cases[] = {
      {"an older signed release", "0.88.10",
       "The update package is version 0.88.10, not the offered 0.89.0, so it was not installed."},
      {"no version at all", std::nullopt, "The update package does not declare its version, so it was not installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir_ / c.name);
    package_ = qova::peers::make_app_package(dir_ / c.name, c.declared);
    // The signing tool's own trusted comment names only the file.
    signature_ = qova::peers::minisign_sign(key_, dir_ / c.name / "Qova.app.tar.gz", false,
                                            "timestamp:1700000000\tfile:Qova.app.tar.gz");
    auto id = staged_offer();
    ASSERT_TRUE(download(*state_, id, nullptr));
    auto got = install(*state_, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_FALSE(installed_new());
    // The refused install must also clean up after itself: the bundle is the only entry left in
    // its parent folder, with no unpacked copy beside it.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(install_dir_.parent_path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"Qova.app"});
    EXPECT_TRUE(state_->contains(id));  // a failed install keeps its package
    // The offer outlived the failed install, so it is removed by hand before the next case stages
    // its own.
    discard(*state_, id);
  }

  // A channel switch to an older release installs that release.
  fs::create_directories(dir_ / "older");
  package_ = qova::peers::make_app_package(dir_ / "older", "0.80.0");
  signature_ = qova::peers::minisign_sign(key_, dir_ / "older/Qova.app.tar.gz", false, "release 0.80.0");
  publish(reference("0.80.0"));
  release("0.80.0");
  // The package is held against the offer, not against the running build: 0.80.0 matches the
  // offered 0.80.0 and installs although 0.88.17 is running.
  auto switched = check(*state_, args(Channel::Stable, std::nullopt, Channel::Alpha, "0.88.17"));
  ASSERT_TRUE(switched) << switched.error().message;
  const std::string id = (*switched)["offer"]["id"];
  ASSERT_TRUE(download(*state_, id, nullptr));
  auto installed = install(*state_, id);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(installed_new());
}

TEST_F(OffersTest, ATamperedPackageIsRefusedAndItsOfferDropped) {
  auto id = staged_offer();
  auto tampered = package_;
  // Flipping one bit keeps the length unchanged, so only the signature check can notice the
  // difference.
  tampered[tampered.size() / 2] ^= 0x01;
  host_.set("/pkg/0.89.0.tar.gz", ReleaseRoute{200, tampered});
  auto got = download(*state_, id, nullptr);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("does not match the downloaded package"), std::string::npos)
      << got.error().message;
  // A bad signature costs the offer its place, so a new check is needed before another attempt.
  EXPECT_FALSE(state_->contains(id));
  EXPECT_FALSE(installed_new());
}

// Installing without a package takes the offer out and does not put it back: the first call
// reports the missing download, the second an expired offer.
TEST_F(OffersTest, InstallBeforeDownloadDropsTheOffer) {
  auto id = staged_offer();
  auto first = install(*state_, id);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, kNotDownloaded);
  auto second = install(*state_, id);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kOfferExpired);
}

TEST_F(OffersTest, ReValidationKeepsTheOfferUnlessTheReleaseWasWithdrawn) {
  auto id = staged_offer();
  // Download reads the catalog again before fetching the package. A server error there says
  // nothing about the release itself, so the offer stays and can be tried again.
  host_.set("/qova-desktop/channels.json", ReleaseRoute{500, "down"});
  auto failed = download(*state_, id, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The release catalog request failed with status 500 Internal Server Error.");
  EXPECT_TRUE(state_->contains(id));

  publish(reference("0.89.0"));
  ASSERT_TRUE(download(*state_, id, nullptr));

  // Only the catalog changes; the 0.89.0 manifest and package are still on the host. Install also
  // reads the catalog again, and a reference to another release counts as a withdrawal.
  publish(reference("0.90.0"));  // the channel moved on
  auto withdrawn = install(*state_, id);
  ASSERT_FALSE(withdrawn);
  EXPECT_EQ(withdrawn.error().message, kWithdrawn);
  EXPECT_FALSE(state_->contains(id));
  EXPECT_FALSE(installed_new());

  auto other = staged_offer();
  // A channel with no release at all is a withdrawal too, this time noticed by download.
  publish(nullptr);
  auto gone = download(*state_, other, nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, kWithdrawn);
  EXPECT_FALSE(state_->contains(other));
}

TEST_F(OffersTest, SignedOutDownloadDropsTheOfferButInstallKeepsIt) {
  auto id = staged_offer();
  ASSERT_TRUE(download(*state_, id, nullptr));
  sign_out();
  // The offer is bound to user-1, so both steps need that session. Install has to be tried first,
  // because the failing download removes the offer.
  auto installing = install(*state_, id);
  ASSERT_FALSE(installing);
  EXPECT_EQ(installing.error().message, "Not signed in");
  EXPECT_TRUE(state_->contains(id));
  auto downloading = download(*state_, id, nullptr);
  ASSERT_FALSE(downloading);
  EXPECT_EQ(downloading.error().message, "Not signed in");
  EXPECT_FALSE(state_->contains(id));
}

TEST_F(OffersTest, AFailedInstallKeepsThePackageAndAnOfferWithoutUserNeedsNoSession) {
  // No installed tree to replace: the updater's install fails.
  state_ = std::make_shared<ReleaseChannelState>(settings(""));
  sign_out();
  auto id = staged_offer(std::nullopt);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(download(*state_, id, nullptr));
  // The second round shows that the first failure lost nothing: a dropped package would give the
  // not-downloaded error, and a dropped offer would fail the contains check.
  for (int i = 0; i < 2; ++i) {
    auto got = install(*state_, id);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message, kNotDownloaded);
    EXPECT_TRUE(state_->contains(id));
  }
  // One fetch served both install attempts.
  EXPECT_EQ(host_.count("/pkg/0.89.0.tar.gz"), 1u);
  EXPECT_EQ(host_.count(kAccessPath), 0u);
}

// Holds a download inside its progress callback while the main thread tries the other operations
// on the same id.
TEST_F(OffersTest, WhileADownloadRunsItsOfferIsOutOfTheTable) {
  auto id = staged_offer();
  std::promise<void> in_flight, go;
  auto go_signal = go.get_future().share();
  bool first = true;
  std::thread downloading([&] {
    auto done = download(*state_, id, [&](const nlohmann::ordered_json&) {
      // Only the first chunk signals and waits. Later chunks must return at once, since setting
      // the promise a second time would throw.
      if (!std::exchange(first, false)) return;
      in_flight.set_value();
      go_signal.wait();
    });
    EXPECT_TRUE(done) << done.error().message;
  });
  if (in_flight.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // The callback may still reach its wait after the timeout, so it is released before the join;
    // otherwise the join could block for ever. The join must come before FAIL returns, because
    // destroying a joinable thread ends the process.
    go.set_value();
    downloading.join();
    FAIL() << "the download never received a chunk";
  }
  // These calls return while the download is still held, which shows that they do not wait for it:
  // the offer is simply not in the table.
  auto second = download(*state_, id, nullptr);
  auto installing = install(*state_, id);
  discard(*state_, id);  // changes nothing while the offer is out
  go.set_value();
  downloading.join();
  // The fatal assertions come after the join, so an early return cannot leave the thread running.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, kOfferExpired);
  ASSERT_FALSE(installing);
  EXPECT_EQ(installing.error().message, kOfferExpired);
  // The finished download put its offer back, so the discard made in the meantime had no lasting
  // effect.
  EXPECT_TRUE(state_->contains(id));
  EXPECT_EQ(host_.count("/pkg/0.89.0.tar.gz"), 1u);
}

TEST_F(OffersTest, DiscardForgetsAnOfferAndIgnoresUnknownIds) {
  auto id = staged_offer();
  // An unknown id is ignored and must not disturb the offer that is staged.
  discard(*state_, "no-such-offer");
  EXPECT_TRUE(state_->contains(id));
  discard(*state_, id);
  EXPECT_FALSE(state_->contains(id));
  auto got = download(*state_, id, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, kOfferExpired);
}

TEST_F(OffersTest, APoisonedTableStagesNothingAndTakesNothing) {
  auto id = staged_offer();
  // The offer is staged before the lock is poisoned, so the download below fails because of the
  // table and not because its id is unknown.
  StateTestAccess::poison(*state_);
  // The host and session are still in order, so the check fails only because its new offer cannot
  // be stored.
  auto checked = check(*state_, args(Channel::Stable, "user-1"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, kPoisoned);
  auto downloading = download(*state_, id, nullptr);
  ASSERT_FALSE(downloading);
  EXPECT_EQ(downloading.error().message, kPoisoned);
  discard(*state_, id);  // does nothing and does not fail
}

}  // namespace
}  // namespace qova_desktop_app_lib::release_channel::test
