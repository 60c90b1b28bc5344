#pragma once
// SiteState: what the site host remembers about its windows, in three independently synchronised
// parts (window state under `state`, download times under `downloads`, the atomic child counter).
//
// Lock order (a rule): SITE_WINDOW_LOCK (site_api::SessionLocks::site_window), then SESSION_LOCK,
// then the PendingChallenges mutex, then `state`. Nothing takes an earlier one while holding
// `state`. `downloads` is taken alone. Both SiteState mutexes are used even when poisoned.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "framework/sync.h"
#include "site_host/account_action_gate.h"
#include "site_host/rules/cookie_rules.h"
#include "site_host/rules/download_rules.h"
#include "site_host/rules/link_rules.h"
#include "site_host/rules/page_policy.h"
#include "util/url.h"

namespace lh::site_host {

inline constexpr std::uint64_t kCounterMax = UINT64_MAX;
inline constexpr char kMainLabel[] = "main";
inline constexpr char kSiteLabel[] = "site";
inline constexpr char kChildLabelPrefix[] = "site-child-";

using SteadyTime = std::chrono::steady_clock::time_point;
using UrlDigest = std::array<std::uint8_t, 32>;

struct PendingRoute {
  std::string path;
  std::uint64_t id = 0;
  friend bool operator==(const PendingRoute&, const PendingRoute&) = default;
};

struct CurrentPage {
  util::Url url;
  std::uint64_t ticket = 0;
};

struct EntryPending {
  UrlDigest url_digest{};
  friend bool operator==(const EntryPending&, const EntryPending&) = default;
};
struct EntryOpened {
  std::uint64_t ticket = 0;
  UrlDigest url_digest{};
  friend bool operator==(const EntryOpened&, const EntryOpened&) = default;
};
struct EntryLoaded {
  std::uint64_t ticket = 0;
  friend bool operator==(const EntryLoaded&, const EntryLoaded&) = default;
};
using EntryStage = std::variant<EntryPending, EntryOpened, EntryLoaded>;

struct EntryHandoff {
  ActionSnapshot owner;
  SessionCookieState cookie_state;
  EntryStage stage;
  friend bool operator==(const EntryHandoff&, const EntryHandoff&) = default;
};

struct SiteWindowState {
  std::optional<std::uint64_t> reveal_ticket;
  std::uint64_t reveal_counter = 0;
  OutsideOpens outside_opens;
  std::optional<PendingRoute> pending_route;
  std::uint64_t route_counter = 0;
  std::optional<CurrentPage> current_page;
  std::optional<EntryHandoff> entry_handoff;
  std::optional<ActionSnapshot> session_owner;
  std::map<std::string, ProviderRecord> providers;  // by window label
  std::map<std::string, util::Url> window_pages;
  std::set<std::filesystem::path> active_downloads;  // path order compares by component
  std::uint64_t open_ticket = 0;
  bool session_established = false;
  bool site_opened = false;
  bool handoff_in_progress = false;
  bool host_ready = false;
  bool page_confirmed = false;
  // Set by each successful ensure_app_host_cookie, cleared when browsing data is cleared: the
  // new-window handler must answer at once and decides from this instead of a cookie round trip.
  bool app_host_cookie_verified = false;
};

struct SiteState {
  explicit SiteState(SiteWindowState initial) : state(std::move(initial)) {}
  framework::Poisonable<SiteWindowState> state;
  framework::Poisonable<DownloadTimes> downloads;  // download_times, oldest first
  std::atomic<std::uint64_t> child_counter{0};
};

// The initial window state: everything empty, absent, zero or false.
SiteWindowState new_site_state();

// The number of the next child window (saturates at the largest value).
std::uint64_t next_child_number(SiteState& state);
std::string child_label(std::uint64_t n);

// ---- steps run under the `state` mutex (the caller holds it) ----

struct OpenBegin {
  std::optional<CurrentPage> taken_page;
  std::uint64_t ticket = 0;
  bool old_page_confirmed = false;
};

UrlDigest url_digest(std::string_view url_text);

std::optional<OpenBegin> begin_site_open(SiteWindowState& s, bool flag,
                                         const std::optional<ActionSnapshot>& owner,
                                         const std::optional<std::string>& target);
bool owner_matches_site(const SiteWindowState& s, const ActionSnapshot& snapshot);
bool route_ready(const SiteWindowState& s, const PendingRoute& route, const ActionSnapshot& owner);

struct DestinationToken {
  PendingRoute route;
  ActionSnapshot owner;
  std::uint64_t open_ticket = 0;
};
bool destination_ready(const SiteWindowState& s, const DestinationToken& token);
bool destination_still_ready_locked(const SiteWindowState& s, const DestinationToken& token);
bool destination_step_current_locked(const SiteWindowState& s, const DestinationToken& token,
                                     const OpenBegin& begin);
bool route_step_current_locked(const SiteWindowState& s, const OpenBegin& begin,
                               const PendingRoute& route, const ActionSnapshot& owner);

enum class SignOutReason : std::uint8_t {
  SignedOut = 0,
  NativeSignOut = 1,
  EntryClosed = 2,
  GoogleUnavailable = 3,
  SignInRequired = 4,
};
const char* sign_out_reason_text(SignOutReason reason);

bool reset_site_session(SiteWindowState& s, SignOutReason reason,
                        const std::optional<std::string>& return_path);
std::optional<PendingRoute> put_pending_route(SiteWindowState& s, std::string path);
bool clear_pending_route_if(SiteWindowState& s, const std::optional<PendingRoute>& ticket);

// ---- operations that take the `state` mutex themselves ----

std::optional<OpenBegin> begin_site_open_locked(SiteState& state, bool flag,
                                                const std::optional<ActionSnapshot>& owner,
                                                const std::optional<std::string>& target);
std::optional<OpenBegin> begin_destination_open(SiteState& state, const DestinationToken& token);
std::optional<OpenBegin> begin_route_open(SiteState& state, const PendingRoute& route,
                                          const ActionSnapshot& owner, const CurrentPage& expected);
bool destination_still_ready(SiteState& state, const DestinationToken& token);
bool destination_step_current(SiteState& state, const DestinationToken& token,
                              const OpenBegin& begin);
bool route_step_current(SiteState& state, const OpenBegin& begin, const PendingRoute& route,
                        const ActionSnapshot& owner);
// `origin` is the configured site origin (the expected page must yield a site path on it).
bool restore_current_page(SiteState& state, std::string_view origin, const OpenBegin& begin,
                          const ActionSnapshot& owner, const util::Url& expected,
                          const std::optional<std::string>& present_url);
std::optional<PendingRoute> peek_pending_route(SiteState& state);
void forget_site_window(SiteState& state, const std::string& label);
// A path that passes the site-path checks becomes the pending route; anything else is dropped.
void store_pending_route(SiteState& state, const std::optional<std::string>& path);

// ---- return to sign-in ----

struct ReturnToken {
  ActionSnapshot owner;
  std::uint64_t open_ticket = 0;
  std::uint64_t route_counter = 0;
  bool session_established = false;
};
std::optional<ReturnToken> take_return_token(SiteState& state, const ActionSnapshot& owner);
bool reset_for_return(SiteState& state, const ReturnToken& token, SignOutReason reason,
                      const std::optional<std::string>& return_path);
struct CloseDecision {
  bool exit = false;
  std::optional<ReturnToken> token;
};
CloseDecision decide_site_close(SiteState& state);

}  // namespace lh::site_host
