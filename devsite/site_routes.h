#pragma once
// The demo workspace that devsite serves: one demo account, its sessions, the API routes the built
// subsystems call and simple site pages. Add routes in install_site_routes.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "devsite/pairing_routes.h"
#include "devsite/server.h"

namespace lh::devsite {

struct DemoAccount {
  std::string email = "demo@lanternhook.test";
  std::string password;  // from the command line or the environment, never a built-in secret
  std::string user_id = "user_demo";
  std::string name = "Demo User";
  std::string tenant_id = "tenant_demo";
  std::string tenant_name = "Demo Workspace";
  // The authenticator code of the demo account; empty: sign-in needs no second step. With one, a
  // password sign-in answers a challenge that the code or a device approval (the page
  // /dev/device-requests) completes.
  std::string mfa_code;
  // The workspace's MCP key (devsite/mcp_routes.h); empty: no key is accepted.
  std::string mcp_key;
};

// A sign-in challenge of the demo account, with its device request.
struct DemoChallenge {
  std::string device_request_id;
  int match_number = 0;
  enum class Device { Pending, Approved, Denied } device = Device::Pending;
  // Device checks of this challenge answered "not approved yet".
  int pending_answers = 0;
};

class DemoSite {
 public:
  explicit DemoSite(DemoAccount account);
  const DemoAccount& account() const { return account_; }
  // Milliseconds since 1970 by which new sessions are dated: the system clock, or the clock a test
  // runs the program on, so session lifetimes agree with it.
  std::int64_t now_ms() const;
  void set_time_source(std::function<std::int64_t()> now_ms);
  // A fresh session token (payload.signature, payload base64url JSON with sid and exp in ms).
  std::string issue_session(std::int64_t now_ms, std::int64_t lifetime_ms = 7LL * 24 * 3600 * 1000);
  // The session's sid when the token was issued here and is not revoked.
  std::optional<std::string> session_sid(const std::string& token) const;
  void revoke(const std::string& token);
  // Ends every session with this sid; whether there was one.
  bool revoke_sid(const std::string& sid);
  std::size_t live_sessions() const;

  // A new challenge (its server handle) for the demo account.
  std::string open_challenge();
  std::optional<DemoChallenge> challenge(const std::string& handle) const;
  void close_challenge(const std::string& handle);
  // Approves or denies the device request with that id; false when none is pending.
  bool decide_device_request(const std::string& request_id, bool approve);
  // Counts a device check of the challenge that was answered "not approved yet".
  void count_pending_answer(const std::string& handle);
  std::map<std::string, DemoChallenge> challenges() const;

  // The browser hand-off requests and codes (devsite/pairing_routes.h).
  PairingDesk& pairing() { return pairing_; }
  const PairingDesk& pairing() const { return pairing_; }

 private:
  DemoAccount account_;
  std::string signing_key_;                    // random per process
  std::function<std::int64_t()> time_source_;  // under mutex_
  mutable std::mutex mutex_;
  std::map<std::string, std::string> sessions_;      // token -> sid
  std::map<std::string, DemoChallenge> challenges_;  // server handle -> challenge
  PairingDesk pairing_;
};

// The em_session cookie value of a request, if any.
std::optional<std::string> request_session(const RecordedRequest& request);
// The token of an "Authorization: Bearer <token>" header (a browser-paired session), if any.
std::optional<std::string> request_bearer(const RecordedRequest& request);

// Whether the request carries a live session of the site: its em_session cookie, else its bearer
// token.
bool signed_in(const RecordedRequest& request, const DemoSite& site);
// The site's refusal as JSON: {"ok": false, "error": {"code": code, "message": message}}.
void respond_site_error(Exchange& ex, int status, std::string_view code, std::string_view message,
                        const HeaderList& extra = {});

void install_site_routes(Server& server, DemoSite& site);

}  // namespace lh::devsite
