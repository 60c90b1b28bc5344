#pragma once
// Services wired to libcurl and an in-process devsite: https://localhost stays the origin and the
// certificate name; CURLOPT_CONNECT_TO sends the connection to the ephemeral port. The transport's
// time limits run on a clock of the test's (`limits`): they end an exchange only when the test
// moves that clock past them, never because the machine was slow.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "devsite/server.h"
#include "framework/clock.h"
#include "net/http.h"
#include "platform/credential_store.h"
#include "site_api/page_api.h"
#include "site_api/services.h"
#include "site_api/session.h"

namespace lh::site_api::testing {

// Past any time limit the routine gives a request.
inline constexpr auto kPastTheLimit = std::chrono::hours(1);

// Records what the routine chose (the time limit above all) and hands the request to libcurl.
class RecordingTransport final : public net::Transport {
 public:
  explicit RecordingTransport(net::TransportSettings settings) : inner_(std::move(settings)) {}
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(net::Request r) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(r);
    }
    auto answer = inner_.send(r);
    if (answer && after_head) after_head(r);
    return answer;
  }
  // Called once an answer's head has arrived (set before the first request).
  std::function<void(const net::Request&)> after_head;
  std::vector<net::Request> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  net::CurlTransport inner_;
  mutable std::mutex mutex_;
  std::vector<net::Request> sent_;
};

struct SiteEnv {
  devsite::Server server;
  platform::MemoryCredentialStore store;
  SessionLocks locks;
  framework::FakeClock clock;
  framework::FakeClock limits;  // the transport's
  Services services{.store = store, .locks = locks, .clock = clock};
  std::shared_ptr<RecordingTransport> transport;

  SiteEnv() {
    auto started = server.start();
    EXPECT_TRUE(started) << started.error();
    net::TransportSettings settings;
    settings.ca_bundle = net::default_ca_bundle();
    settings.connect_to = {server.connect_to()};
    settings.clock = [this] { return limits.steady_now(); };
    transport = std::make_shared<RecordingTransport>(settings);
    services.transport = transport;
  }
  std::string service() const { return credential_service_name(services.origin); }
  void put_session(const std::string& v) { (void)store.write(service(), "em_session", v); }
  std::optional<std::string> stored() const { return store.peek(service(), "em_session"); }
};

inline ApiRequestArgs args(std::string method, std::string path) {
  return ApiRequestArgs{"https://localhost", std::move(method), std::move(path)};
}

}  // namespace lh::site_api::testing
