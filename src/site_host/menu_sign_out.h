#pragma once
// The menu's sign-out: a new account action that cancels every earlier one, then, while that
// action stays current, the session cookie is read, the session ended at the site, the origin's
// cookies cleared and the user returned to `main`. The stored em_session entry is not touched.
//
// The user's decision outlives the program: the sign-out is farewell work (its request to the site
// gets the exit's grace), and an exit while it is still the current action takes its cookies
// along (end_menu_sign_out_at_exit), so the next start finds no trace of the session.
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "framework/app.h"
#include "site_host/rules/cookie_rules.h"
#include "site_host/site_state.h"

namespace lh::site_host {

struct SiteSignOut {
  std::string token;
  ActionSnapshot owner;
  std::optional<PendingRoute> route_ticket;
  std::optional<std::vector<Cookie>> cookies;
  std::optional<std::string> session;
};

// The latest menu sign-out under way, as the exit needs it. Given to the app as a service; without
// it the sign-out runs as before and an exit leaves its cookies. Its mutex is a leaf lock, held
// only to copy or set these fields.
class SignOutUnderWay {
 public:
  struct Progress {
    std::string token;
    std::optional<std::vector<Cookie>> cookies;  // what the sign-out read, once it has
    bool exit_took_over = false;
    std::optional<std::string> exit_session;  // the session the exit found for it
  };
  void begin(const std::string& token);
  // The list the sign-out read; answers the session an exit that came first found for it.
  std::optional<std::string> read(const std::string& token, const std::vector<Cookie>& cookies);
  void end(const std::string& token);
  // The exit's turn: the progress of the sign-out under way, from now on marked as taken over.
  std::optional<Progress> take_over();
  void set_exit_session(const std::string& token, std::optional<std::string> session);
  bool taken_over(const std::string& token);

 private:
  std::mutex mutex_;
  std::optional<Progress> latest_;
};

// Main thread: starts the action and the sign-out task; never waits.
void sign_out_from_menu(const framework::App& app);
// Runtime worker: the two blocking steps on the blocking pool, the site request in between, which
// ends once `stop` is asked to (the exit's grace is over).
void site_sign_out_task(const framework::App& app, SiteSignOut data, std::stop_token stop = {});
// Blocking pool, under SITE_WINDOW_LOCK: the origin's cookies while `token` is current.
std::optional<std::vector<Cookie>> read_session_cookie_task(const framework::App& app,
                                                            const std::string& token);
// Blocking pool, under SITE_WINDOW_LOCK: clears the cookies and returns to sign-in when the
// action is still current and the session cookie has not changed.
void finish_site_sign_out_task(const framework::App& app, const SiteSignOut& data);
// Main thread, once the event loop has ended: while the menu sign-out is still the current
// action, deletes the cookies it would have deleted and a stored entry of the same session, and
// leaves the sign-out only its request to the site.
void end_menu_sign_out_at_exit(const framework::App& app);

}  // namespace lh::site_host
