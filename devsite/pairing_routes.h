#pragma once
// The demo site's browser hand-off. A desktop registers a request; the user approves or denies it
// on the page /dev/pairing-requests (also served at the browser address /settings/apps), or a test
// does so through the PairingDesk; the desktop polls with the request's poll token and redeems the
// code of an approval, or a code made on that page, for a session of its own.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devsite/server.h"

namespace lh::devsite {

class DemoSite;

struct DemoHandoff {
  std::string request_id;
  std::string poll_token;
  int match_number = 0;
  std::int64_t expires_at_ms = 0;
  std::string email_hint;
  std::string device_label;
  enum class Decision { Pending, Approved, Denied } decision = Decision::Pending;
  std::string handoff_code;  // given at approval
};

// Requests and codes of the hand-off, shared by the routes and tests. Thread-safe.
class PairingDesk {
 public:
  static constexpr std::int64_t kLifetimeMs = 120'000;

  DemoHandoff open(std::string email_hint, std::string device_label, std::int64_t now_ms);
  std::optional<DemoHandoff> find(const std::string& request_id) const;
  std::vector<DemoHandoff> requests() const;
  // Approves (a fresh ddd-ddd code) or denies a pending request; false when there is none.
  bool decide(const std::string& request_id, bool approve, std::int64_t now_ms);
  // A code as "Settings > Apps" shows it (six digits), valid for the lifetime.
  std::string issue_code(std::int64_t now_ms);
  // Takes a code once; false when unknown, used or expired.
  bool take_code(const std::string& code, std::int64_t now_ms);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DemoHandoff> requests_;  // by request id
  std::map<std::string, std::int64_t> codes_;    // code -> expiry
};

// The hand-off API and the approval page. Called by install_site_routes.
void install_pairing_routes(Server& server, DemoSite& site);

}  // namespace lh::devsite
