#pragma once
// Shared set-up of the connect suites (tool connects and custom MCP server
// connects): the fake product API over HTTPS under its real-looking names,
// hooks that record what the connect opens and prints, a signed-in key, and
// a browser that follows the provider's consent page back to the loopback
// server and keeps every byte it was answered.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/accounts/oauth/page_response.h"
#include "peers/product_api_peer.h"
#include "platform/net/endpoints.h"
#include "platform/net/http.h"
#include "platform/rt/cancel.h"
#include "src/accounts/integrations/connect.h"
#include "src/accounts/integrations/hooks.h"
#include "support/wait_until.h"

namespace qova_desktop_app_lib::integrations::test {

using oauth::test::expected_page_response;
using qova::peers::ProductApiPeer;

inline constexpr const char* kKey = "id-token-of-user-1";

class ConnectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = ProductApiPeer::start();
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    peer_->set_api_key(kKey);
    endpoints_ = std::make_shared<qova::net::Endpoints>();
    endpoints_->api_base = peer_->base();
    endpoints_->dev_api_base = peer_->dev_base();
    endpoints_->ca_file = peer_->ca_file();
    endpoints_->host_map = peer_->host_map();
    install();
  }

  void TearDown() override {
    join_browser();
    EXPECT_TRUE(wait_for_failure_reports(std::chrono::seconds(15)));
    set_connect_hooks({});
    peer_.reset();
  }

  void install() {
    ConnectHooks h;
    h.open_url = [this](std::string_view url) -> qova::base::Result<void> {
      {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(url);
      }
      if (open_failure_) return qova::base::fail(*open_failure_);
      if (browse_) {
        std::lock_guard lock(mutex_);
        browsers_.emplace_back([this, u = std::string(url)] { browse_(u); });
      }
      return {};
    };
    if (use_system_opener_) h.open_url = nullptr;
    h.focus_main_window = [this] { ++focus_count_; };
    h.api_key = [this]() -> qova::base::Result<std::string> {
      if (!signed_in_) return qova::base::fail("You are not signed in.");
      return std::string(kKey);
    };
    h.endpoints = endpoints_;
    h.print_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    h.callback_limit = callback_limit_;
    h.start_request_limit = start_request_limit_;
    set_connect_hooks(std::move(h));
  }

  // The browser follows the consent page to the loopback server, first
  // sending `before` there (whole raw requests), and keeps each answer.
  void follow_consent(std::vector<std::string> before = {}) {
    browse_ = [this, before](const std::string& consent_url) {
      auto target = peer_->return_address(consent_url);
      if (!target) return record_answer("<no consent page>");
      auto split = qova::peers::split_loopback_address(*target);
      if (!split) return record_answer("<not a loopback address>");
      for (const auto& raw : before)
        record_answer(qova::peers::loopback_exchange(split->first, raw).value_or("<failed>"));
      record_answer(
          qova::peers::loopback_exchange(split->first, qova::peers::browser_request(split->second, split->first))
              .value_or("<failed>"));
    };
  }

  void record_answer(std::string bytes) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(bytes));
  }

  void join_browser() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(browsers_);
    }
    for (auto& t : threads) t.join();
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::vector<std::string> answers() {
    join_browser();
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Waits until the peer has received `n` requests under `prefix`.
  bool wait_for(std::string_view prefix, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return qova::testing::wait_until([&] { return peer_->count(prefix) >= n; }, limit);
  }

  // Runs `body` while no new file descriptor can be made, so anything that
  // tries to bind a listener (or open a socket) fails.
  template <class F>
  auto without_new_descriptors(F body) {
    // The token every command call starts from is made first: UBSan's
    // first type check of an object opens a pipe of its own, which would
    // fail inside the body and be reported as a bad object.
    (void)qova::rt::CancelToken::never();
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &tight);
    auto result = body();
    ::setrlimit(RLIMIT_NOFILE, &old);
    return result;
  }

  std::unique_ptr<ProductApiPeer> peer_;
  std::shared_ptr<qova::net::Endpoints> endpoints_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<std::string> answers_;
  std::vector<std::string> lines_;
  std::vector<std::thread> browsers_;
  std::function<void(const std::string&)> browse_;
  std::optional<std::string> open_failure_;
  std::atomic<int> focus_count_{0};
  bool signed_in_ = true;
  bool use_system_opener_ = false;  // the shell's opener (GIO) instead of the recording one
  std::chrono::milliseconds callback_limit_{std::chrono::seconds(10)};
  std::chrono::milliseconds start_request_limit_{std::chrono::seconds(10)};
};

}  // namespace qova_desktop_app_lib::integrations::test
