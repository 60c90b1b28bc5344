#pragma once
// Site-API services wired to libcurl and an in-process devsite serving the demo workspace with its
// form upload routes (https://localhost stays the origin; CURLOPT_CONNECT_TO sends it to the port).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../../support/xorshift_bytes.h"
#include "devsite/form_upload_routes.h"
#include "devsite/server.h"
#include "devsite/site_routes.h"
#include "framework/clock.h"
#include "net/http.h"
#include "platform/credential_store.h"
#include "site_api/services.h"
#include "site_api/session.h"
#include "util/crypto.h"

namespace lh::form_upload::testing {

// The in-memory store, with a hook that runs before each read (the test may change the entry
// there, as another command would between two steps of an upload).
class HookedStore final : public platform::CredentialStore {
 public:
  std::expected<std::optional<std::string>, platform::StoreError> read(
      std::string_view service, std::string_view entry) override {
    std::function<void(int)> hook;
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      hook = before_read_;
      n = ++reads_;
    }
    if (hook) hook(n);
    return inner.read(service, entry);
  }
  std::expected<void, platform::StoreError> write(std::string_view service, std::string_view entry,
                                                  std::string_view secret) override {
    return inner.write(service, entry, secret);
  }
  std::expected<void, platform::StoreError> remove(std::string_view service,
                                                   std::string_view entry) override {
    return inner.remove(service, entry);
  }
  // `hook(n)` runs before the n-th read from now on (counting from 1).
  void before_read(std::function<void(int)> hook) {
    std::lock_guard lock(mutex_);
    before_read_ = std::move(hook);
    reads_ = 0;
  }

  platform::MemoryCredentialStore inner;

 private:
  std::mutex mutex_;
  std::function<void(int)> before_read_;
  int reads_ = 0;
};

// Bytes of every value, in a fixed pseudo-random order.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
  return test_support::xorshift_bytes(n, seed * 2654435761u + 1, 24);
}

inline std::string sha_hex(const std::vector<std::uint8_t>& bytes) {
  return util::to_hex(util::sha256({reinterpret_cast<const char*>(bytes.data()), bytes.size()}));
}

struct FormEnv {
  devsite::DemoSite site{devsite::DemoAccount{.password = "correct horse"}};
  devsite::Server server;
  std::shared_ptr<devsite::FormUploads> uploads;
  HookedStore store;
  site_api::SessionLocks locks;
  framework::FakeClock clock;
  site_api::Services services{.store = store, .locks = locks, .clock = clock};
  std::string session;

  FormEnv() {
    devsite::install_site_routes(server, site);
    uploads = devsite::install_form_upload_routes(server, site);
    auto started = server.start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    services.transport_settings.ca_bundle = net::default_ca_bundle();
    services.transport_settings.connect_to = {server.connect_to()};
  }
  ~FormEnv() { server.stop(); }

  std::string service() const { return site_api::credential_service_name(services.origin); }
  void sign_in() {
    session = site.issue_session(site.now_ms());
    put_session(session);
  }
  void put_session(const std::string& value) {
    ASSERT_TRUE(store.inner.write(service(), "em_session", value));
  }
  std::optional<std::string> stored() const { return store.inner.peek(service(), "em_session"); }
  // "METHOD path" of every request devsite received, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path());
    return out;
  }
};

}  // namespace lh::form_upload::testing
