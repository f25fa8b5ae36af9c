// Reading the catalog, choosing a channel's release, the immutable manifest
// address and the identity checks, against the loopback hosts.
#include "fixture.h"

namespace qova_desktop_app_lib::release_channel::test {
namespace {

using CatalogTest = ReleaseFixture;

// Follows a release from the catalog to the checks that come before it is used, with a loopback
// host that answers by path and records requests. A catalog is fetched and parsed strictly, a
// reference is chosen for a channel, with a platform override ahead of the channel's own entry,
// and its manifest address is compared with the one its version implies. The last tests check that
// the signed-in account is the expected one and, for alpha, that the access service agrees. Tests
// set the host's answers before the call and then look at the error text or the recorded requests.
TEST_F(CatalogTest, CatalogDocumentsAreReadStrictly) {
  const std::string refs = R"("channels":{"stable":)" + reference("1.4.0").dump() + "}";
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  } cases[] = {
      {"minimal, no overrides", R"({"schemaVersion":1,"revision":3,)" + refs + "}", true},
      {"unknown keys ignored", R"({"schemaVersion":1,"revision":3,"extra":[1],)" + refs + "}", true},
      {"overrides null", R"({"schemaVersion":1,"revision":3,"overrides":null,)" + refs + "}", false},
      {"duplicate key", R"({"schemaVersion":1,"revision":3,"revision":4,)" + refs + "}", false},
      {"trailing text", R"({"schemaVersion":1,"revision":3,)" + refs + "} {}", false},
      {"missing revision", R"({"schemaVersion":1,)" + refs + "}", false},
      {"missing channels", R"({"schemaVersion":1,"revision":3})", false},
      {"negative revision", R"({"schemaVersion":1,"revision":-1,)" + refs + "}", false},
      {"reference without manifestUrl",
       R"({"schemaVersion":1,"revision":3,"channels":{"alpha":{"releaseId":"1","version":"1"}}})", false},
      {"recovery not a boolean",
       R"({"schemaVersion":1,"revision":3,"channels":{"alpha":{"releaseId":"1","version":"1","manifestUrl":"x","recovery":"yes"}}})",
       false},
      {"case-sensitive keys", R"({"SchemaVersion":1,"revision":3,)" + refs + "}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_catalog(c.body);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
  }
  // Shows what absent optional parts become: `recovery` reads as false, and the alpha channel and
  // the overrides stay empty.
  auto minimal = parse_catalog(cases[0].body);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->revision, 3u);
  ASSERT_TRUE(minimal->channels.stable);
  EXPECT_FALSE(minimal->channels.stable->recovery);
  EXPECT_FALSE(minimal->channels.alpha);
  EXPECT_FALSE(minimal->stable_overrides);
}

TEST_F(CatalogTest, OnlySchemaOneIsAcceptedAndOutOfRangeIsAReadingError) {
  // A schema of 2 is read and then turned down as unsupported. 256, one more than an unsigned byte
  // holds, fails earlier, while the document is being read, so its error is a different one.
  for (int schema : {2, 256}) {
    json c = {{"schemaVersion", schema}, {"revision", 1}, {"channels", json::object()}};
    host_.set("/qova-desktop/channels.json", ReleaseRoute{200, c.dump()});
    auto got = catalog(state_->settings(), false);
    ASSERT_FALSE(got) << schema;
    if (schema == 2) {
      EXPECT_EQ(got.error().message, kUnsupportedSchema);
    } else {
      EXPECT_NE(got.error().message, kUnsupportedSchema);
      EXPECT_TRUE(got.error().message.starts_with("The release catalog could not be read:")) << got.error().message;
    }
  }
}

TEST_F(CatalogTest, ALargeCatalogIsReadAndAnOversizedOneIsRefusedAsTooLarge) {
  // Ten thousand channels beside stable: unknown keys, ignored.
  json channels = {{"stable", reference("1.4.0")}};
  for (int i = 0; i < 10'000; ++i) channels["channel-" + std::to_string(i)] = reference("1.4." + std::to_string(i));
  json c = {{"schemaVersion", 1}, {"revision", 5}, {"channels", channels}};
  const std::string large = c.dump();
  // Guards the test itself: the body must really be large for the success below to mean something.
  ASSERT_GT(large.size(), 1'300'000u);
  host_.set("/qova-desktop/channels.json", ReleaseRoute{200, large});
  auto read = catalog(state_->settings(), false);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->channels.stable->release_id, "1.4.0");

  // Past 16 MiB, announced or not: the host answered, the answer is too large.
  c["padding"] = std::string(17u << 20, 'x');
  // Without an announced length the size cannot be judged before the body arrives, so both ways
  // are tried.
  for (bool announce : {true, false}) {
    host_.set("/qova-desktop/channels.json", ReleaseRoute{200, c.dump(), announce});
    auto refused = catalog(state_->settings(), false);
    ASSERT_FALSE(refused) << announce;
    EXPECT_EQ(refused.error().message, "The answer to the release catalog request is too large (more than 16 MiB).");
  }
}

TEST_F(CatalogTest, DevReadsTheStagingCatalogAndStatusFailuresAreReported) {
  // Published at the staging path alone: finding revision 11 shows that the flag selects this
  // path, and the production request below gets a 404.
  publish(reference("2.0.0"), nullptr, 11, "/qova-desktop/staging/channels.json");
  auto staging = catalog(state_->settings(), true);
  ASSERT_TRUE(staging) << staging.error().message;
  EXPECT_EQ(staging->revision, 11u);

  auto missing = catalog(state_->settings(), false);  // nothing at the production path
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "The release catalog request failed with status 404 Not Found.");
}

TEST_F(CatalogTest, ThePlatformOverrideWinsOnlyWhenItNamesARelease) {
  auto body = [](json channels, json overrides) {
    json c = {{"schemaVersion", 1}, {"revision", 1}, {"channels", channels}};
    // A null argument leaves the key out, since a catalog with `"overrides":null` is refused and
    // `value()` would then throw.
    if (!overrides.is_null()) c["overrides"] = overrides;
    return parse_catalog(c.dump()).value();
  };
  // x86-64 override null, another platform's set: the channel's own entry.
  auto fallback = body({{"alpha", reference("1.0.0")}},
                       {{"alpha", {{"darwin-x86_64", nullptr}, {"darwin-aarch64", reference("9.0.0")}}}});
  // A null override does not mean "no release": the choice falls back to the channel's entry. The
  // 9.0.0 of the other platform must not appear.
  EXPECT_EQ(reference_for(fallback, Channel::Alpha)->release_id, "1.0.0");
  // The override is chosen although the channel names nothing.
  auto overridden = body({{"alpha", nullptr}}, {{"alpha", {{"darwin-x86_64", reference("1.1.0")}}}});
  EXPECT_EQ(reference_for(overridden, Channel::Alpha)->release_id, "1.1.0");
  // Neither the channel nor an override names a stable release, so there is no reference at all.
  EXPECT_FALSE(reference_for(overridden, Channel::Stable));
  // One channel's override does not touch the other channel.
  auto other = body({{"stable", reference("1.0.0")}}, {{"alpha", {{"darwin-x86_64", reference("1.1.0")}}}});
  EXPECT_EQ(reference_for(other, Channel::Stable)->release_id, "1.0.0");
}

TEST_F(CatalogTest, ManifestAddressesMustBeTheReleasesImmutableOne) {
  const std::string immutable = "Release manifest must be an immutable releases.qova.test URL";
  const std::string base = "https://releases.qova.test/qova-desktop/releases/1.4.0/latest.json";
  struct Case {
    const char* name;
    std::string release_id, version, url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"the immutable address", "1.4.0", "1.4.0", base, ""},
      {"port and user information are not looked at", "1.4.0", "1.4.0",
       "https://u:p@releases.qova.test:8443/qova-desktop/releases/1.4.0/latest.json", ""},
      {"release id differs", "1.4.0-a", "1.4.0", base, std::string(kInvalidReference)},
      {"empty version", "", "", base, std::string(kInvalidReference)},
      {"build suffix", "1.4.0+build", "1.4.0+build", base, std::string(kInvalidReference)},
      {"slash", "1.4/0", "1.4/0", base, std::string(kInvalidReference)},
      {"non-ASCII", "1.4.\xC3\xA9", "1.4.\xC3\xA9", base, std::string(kInvalidReference)},
      {"bare question mark", "1.4.0", "1.4.0", base + "?", immutable},
      {"query", "1.4.0", "1.4.0", base + "?x=1", immutable},
      {"fragment", "1.4.0", "1.4.0", base + "#top", immutable},
      {"plain http", "1.4.0", "1.4.0", "http://releases.qova.test/qova-desktop/releases/1.4.0/latest.json", immutable},
      {"another host", "1.4.0", "1.4.0", "https://cdn.qova.test/qova-desktop/releases/1.4.0/latest.json", immutable},
      {"another version", "1.4.0", "1.4.0", "https://releases.qova.test/qova-desktop/releases/1.3.0/latest.json",
       immutable},
      {"trailing slash", "1.4.0", "1.4.0", base + "/", immutable},
  };
  for (const auto& c : cases) {
    auto got = manifest_url(state_->settings(), Reference{c.release_id, c.version, c.url, false});
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
  // Text that does not parse as an address gets an error of its own, not the sentence about
  // immutable addresses.
  auto unparsable = manifest_url(state_->settings(), Reference{"1.4.0", "1.4.0", "not a url", false});
  ASSERT_FALSE(unparsable);
  EXPECT_NE(unparsable.error().message, immutable);
}

TEST_F(CatalogTest, StableChecksTheSessionButNeverAsksForAlphaAccess) {
  // The fixture starts signed in as user-1. The expected user is compared with that session, so
  // user-2 fails here, and after signing out even user-1 does.
  EXPECT_TRUE(verify_identity(state_->settings(), "user-1", Channel::Stable, false));
  auto other = verify_identity(state_->settings(), "user-2", Channel::Stable, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kOtherAccount);
  sign_out();
  auto out = verify_identity(state_->settings(), "user-1", Channel::Stable, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "Not signed in");
  // Covers the three calls above, the successful one included: the stable channel sends no access
  // request.
  EXPECT_EQ(host_.count(kAccessPath), 0u);
}

TEST_F(CatalogTest, AlphaAccessNeedsAnEligibleOpenOrAllowlistReply) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: verified
  } cases[] = {
      {200, R"({"mode":"open","eligible":true})", ""},
      {200, R"({"mode":"allowlist","eligible":true,"note":"x"})", ""},
      {200, R"({"mode":"Open","eligible":true})", std::string(kAlphaNotVerified)},
      {200, R"({"mode":"open","eligible":false})", std::string(kAlphaNotVerified)},
      {200, R"({"mode":"closed","eligible":true})", std::string(kAlphaNotVerified)},
      {403, R"({"mode":"open","eligible":true})", "The alpha access request failed with status 403 Forbidden."},
      {200, R"({"mode":"open"})", "The alpha access reply could not be read: missing field `eligible`."},
  };
  for (const auto& c : cases) {
    host_.set(kAccessPath, ReleaseRoute{c.status, c.body});
    auto got = verify_identity(state_->settings(), "user-1", Channel::Alpha, false);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.body << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_EQ(got.error().message, c.error) << c.body;
    }
  }
  auto requests = host_.requests();
  ASSERT_FALSE(requests.empty());
  // The last request shows where the access question goes and that it carries the token of the
  // signed-in user.
  EXPECT_EQ(requests.back().host, "api.qova.test");
  EXPECT_EQ(requests.back().authorization, "Bearer id-token-of-user-1");
}

TEST_F(CatalogTest, AnotherAccountFailsBeforeTheAccessRequestAndDevUsesTheDevelopmentHost) {
  // Access is granted beforehand, so the failure below can come only from the account, and the
  // count of 0 shows that the comparison precedes the request.
  grant_alpha("open");
  auto other = verify_identity(state_->settings(), "user-2", Channel::Alpha, false);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, kOtherAccount);
  EXPECT_EQ(host_.count(kAccessPath), 0u);

  EXPECT_TRUE(verify_identity(state_->settings(), "user-1", Channel::Alpha, true));
  // Exactly one request so far, so the host checked next belongs to the development call.
  ASSERT_EQ(host_.count(kAccessPath), 1u);
  EXPECT_EQ(host_.requests().back().host, "api.dev.qova.test");

  // The check made for an install keeps the same account rule: user-1 passes for alpha, and
  // another user is refused on stable too.
  EXPECT_TRUE(verify_install_identity(state_->settings(), "user-1", Channel::Alpha, false));
  auto install_other = verify_install_identity(state_->settings(), "user-3", Channel::Stable, false);
  ASSERT_FALSE(install_other);
  EXPECT_EQ(install_other.error().message, kOtherAccount);
}

}  // namespace
}  // namespace qova_desktop_app_lib::release_channel::test
