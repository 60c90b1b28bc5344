#pragma once
// Services wired to libcurl and an in-process devsite: https://localhost stays the origin and the
// certificate name; CURLOPT_CONNECT_TO sends the connection to the ephemeral port.
#include <gtest/gtest.h>

#include <mutex>

#include "devsite/server.h"
#include "framework/clock.h"
#include "net/http.h"
#include "platform/credential_store.h"
#include "site_api/page_api.h"
#include "site_api/services.h"
#include "site_api/session.h"

namespace lh::site_api::testing {

// Records what the routine chose (the time limit above all) and hands the request to libcurl.
class RecordingTransport final : public net::Transport {
 public:
  explicit RecordingTransport(net::TransportSettings settings) : inner_(std::move(settings)) {}
  std::expected<std::unique_ptr<net::Response>, net::TransportError> send(net::Request r) override {
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(r);
    }
    return inner_.send(r);
  }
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
  Services services{.store = store, .locks = locks, .clock = clock};
  std::shared_ptr<RecordingTransport> transport;

  explicit SiteEnv(std::optional<std::chrono::milliseconds> timeout_cap = std::nullopt) {
    auto started = server.start();
    EXPECT_TRUE(started) << started.error();
    net::TransportSettings settings;
    settings.ca_bundle = net::default_ca_bundle();
    settings.connect_to = {server.connect_to()};
    settings.timeout_cap = timeout_cap;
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
