// The keychain contract, run against the in-memory double and against the
// real Secret Service (a private gnome-keyring on the session bus that
// scripts/with-services starts).
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os/keychain.h"
#include "platform/os/keychain_memory.h"

namespace qova::os {
namespace {

// One service name per test process: ctest runs the cases in parallel
// against one keyring, and they must not see each other's items.
const std::string& service_name() {
  // Built once at the first call, so every case in this process gets the same name.
  static const std::string name = "ai.tessiro.desktop.keychain-test-" + std::to_string(::getpid());
  return name;
}

bool have_session_bus() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as no bus.
  return bus && *bus;
}

// Returns the command's standard output unchanged, final newline included. The exit status is
// dropped, so a command that fails silently looks like one that prints nothing.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The parameter names the backend, and each case runs once per backend with a fixture of its own.
class KeychainContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // A new double starts empty and needs no bus, so this half of the contract runs everywhere.
    if (GetParam() == "memory") {
      keychain_ = std::make_shared<MemoryKeychain>();
      return;
    }
    if (!have_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset: run under scripts/with-services.";
    keychain_ = system_keychain();
    // The cases share one service name, so items left by an earlier one are removed first; that
    // there is usually nothing to remove is no failure. An account used by a new case has to be
    // added to this list.
    for (const char* account : {"a", "b", "bytes"}) {
      auto e = keychain_->open(service_name(), account);
      ASSERT_TRUE(e) << e.error().message;
      (void)(*e)->remove();
    }
  }
  std::unique_ptr<KeychainEntry> entry(const char* account) {
    auto e = keychain_->open(service_name(), account);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded and the caller gets null to check.
    EXPECT_TRUE(e) << e.error().message;
    return e ? std::move(*e) : nullptr;
  }
  std::shared_ptr<Keychain> keychain_;
};

TEST_P(KeychainContract, MissingItemIsToldApartFromOtherFailures) {
  auto a = entry("a");
  ASSERT_TRUE(a);
  auto read = a->get_secret();
  ASSERT_FALSE(read);
  EXPECT_TRUE(is_no_entry(read.error())) << read.error().message;
  auto removed = a->remove();
  ASSERT_FALSE(removed);
  EXPECT_TRUE(is_no_entry(removed.error()));
}

TEST_P(KeychainContract, SetCreatesThenReplacesAndItemsAreIndependent) {
  auto a = entry("a");
  auto b = entry("b");
  ASSERT_TRUE(a && b);
  // The empty string is a secret like the others and must read back as such, not as a missing
  // item. The first round creates the item, the next three replace it, and "x" remains.
  const std::string cases[] = {"first", "", "second \"quoted\" {json} ünïcödé ✓", "x"};
  for (const auto& secret : cases) {
    ASSERT_TRUE(a->set_secret(secret));
    EXPECT_EQ(a->get_secret().value(), secret);
    EXPECT_TRUE(is_no_entry(b->get_secret().error()));
  }
  ASSERT_TRUE(b->set_secret("other"));
  EXPECT_EQ(a->get_secret().value(), "x");
  // A fresh entry for the same pair sees the same item.
  EXPECT_EQ(entry("b")->get_secret().value(), "other");
  ASSERT_TRUE(a->remove());
  EXPECT_TRUE(is_no_entry(a->get_secret().error()));
  EXPECT_EQ(b->get_secret().value(), "other");
}

TEST_P(KeychainContract, SecretThatIsNotUtf8IsAReadFailure) {
  auto e = entry("bytes");
  ASSERT_TRUE(e);
  // 0xC0 cannot occur in UTF-8. Storing these 4 bytes succeeds; it is the read that has to refuse
  // them, with an error distinct from a missing item.
  ASSERT_TRUE(e->set_secret(std::string("ok\xC0\xAF", 4)));
  auto read = e->get_secret();
  ASSERT_FALSE(read);
  EXPECT_FALSE(is_no_entry(read.error()));
  EXPECT_EQ(read.error().message, "the stored secret is not valid UTF-8");
}

TEST_P(KeychainContract, OpenRefusesAnUnusablePair) {
  EXPECT_FALSE(keychain_->open("", "a"));
  EXPECT_FALSE(keychain_->open(service_name(), ""));
}

// The parameter becomes part of the test's name, where googletest accepts letters, digits and
// underscores, hence "secret_service" without a hyphen.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainContract, ::testing::Values("memory", "secret_service"),
                         [](const auto& info) { return info.param; });

TEST(SecretServiceKeychain, ItemsAreTheOnesSecretToolSees) {
  if (!have_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset: run under scripts/with-services.";
  auto kc = system_keychain();
  auto e = kc->open(service_name(), "interop");
  ASSERT_TRUE(e) << e.error().message;
  // Quotes and a blank in the secret show that it is stored byte for byte; secret-tool adds no
  // newline when it writes to a pipe.
  ASSERT_TRUE((*e)->set_secret(R"({"k":"v w"})"));
  EXPECT_EQ(run(std::string("secret-tool lookup service ") + service_name() + " account interop"), R"({"k":"v w"})");

  // And the other way round: an item written by another tool is found, and
  // replaced rather than shadowed by a second one.
  ASSERT_TRUE((*e)->remove());
  // printf adds no newline, so the stored secret is exactly "from-tool". Our own item was removed
  // just before, so this one is the tool's creation.
  ASSERT_EQ(std::system((std::string("printf 'from-tool' | secret-tool store --label=t service ") + service_name() +
                         " account interop")
                            .c_str()),
            0);
  EXPECT_EQ((*e)->get_secret().value(), "from-tool");
  ASSERT_TRUE((*e)->set_secret("ours"));
  EXPECT_EQ(run(std::string("secret-tool lookup service ") + service_name() + " account interop"), "ours");
  // A shadowing second item would make the count 2. The newline in "1\n" is grep's.
  EXPECT_EQ(run(std::string("secret-tool search --all service ") + service_name() +
                " account interop 2>&1 | grep -c '^secret = '"),
            "1\n");
  // The fixture's clean-up does not cover "interop", so the test removes its item itself.
  ASSERT_TRUE((*e)->remove());
  EXPECT_EQ(run(std::string("secret-tool lookup service ") + service_name() + " account interop"), "");
}

TEST(MemoryKeychain, InjectedFailuresAndCounts) {
  auto kc = std::make_shared<MemoryKeychain>();
  // An injected failure stays in force for its operation until it is cleared with nullopt.
  kc->fail(MemoryKeychain::Op::Open, "no bus");
  auto e = kc->open(service_name(), "a");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "no bus");
  kc->fail(MemoryKeychain::Op::Open, std::nullopt);
  auto ok = kc->open(service_name(), "a").value();
  kc->fail(MemoryKeychain::Op::Write, "locked");
  EXPECT_EQ(ok->set_secret("s").error().message, "locked");
  // A failed write must leave nothing behind.
  EXPECT_FALSE(kc->peek(service_name(), "a"));
  kc->fail(MemoryKeychain::Op::Write, std::nullopt);
  ASSERT_TRUE(ok->set_secret("s"));
  EXPECT_EQ(kc->peek(service_name(), "a"), "s");
  // Failed calls count too: one refused and one good open, one refused and one good write. That
  // makes 4 in total, so the two peeks are not counted.
  EXPECT_EQ(kc->count(MemoryKeychain::Op::Open), 2u);
  EXPECT_EQ(kc->count(MemoryKeychain::Op::Write), 2u);
  EXPECT_EQ(kc->calls(), 4u);
}

}  // namespace
}  // namespace qova::os
