/*
 * Opens, re-targets and reveals the `site` window, and holds the geometry and focus helpers used
 * for it and for `main`. open_site_window keeps a fixed order: the host cookie, a check that
 * `site` still shows the caller's URL, beginning the open inside with_current_action, then either
 * creating `site` hidden and sized from `main` or navigating the existing one, then revealing it
 * and putting back the current page. A reveal is either immediate or deferred through
 * reveal_counter and reveal_ticket in the shared state; the page-ready title marker or the delayed
 * fallback task then calls reveal_site_window, which acts only while that ticket is still pending.
 * Title changes also set child window titles and can start a return to sign-in.
 */
#include "site_host/site_window.h"

#include <algorithm>
#include <limits>

#include "site_api/services.h"
#include "site_host/cookie_store.h"
#include "site_host/page_ready_script.h"
#include "site_host/return_to_sign_in.h"
#include "site_host/rules/page_policy.h"
#include "site_host/rules/site_paths.h"
#include "site_host/rules/text_rules.h"
#include "site_host/site_handlers.h"

namespace lh::site_host {

namespace {

using framework::App;
using framework::Window;

// Every failure path of open_site_window returns this one message.
std::unexpected<std::string> open_failed() {
  return std::unexpected(std::string(kSiteOpenFailed));
}

// DestinationOpen keeps its owner inside its token; the other three request kinds carry it
// directly.
const ActionSnapshot& owner_of(const SiteOpenRequest& request) {
  return std::visit(
      [](const auto& r) -> const ActionSnapshot& {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, DestinationOpen>)
          return r.token.owner;
        else
          return r.owner;
      },
      request);
}

// A missing webview and a webview that reports no URL both give nullopt.
std::optional<std::string> url_text(const App& app, const std::string& label) {
  auto webview = app.get_webview(label);
  if (!webview) return std::nullopt;
  auto url = webview->url();
  if (!url) return std::nullopt;
  return *url;
}

// True only when the text parses and yields a site path on the configured origin.
bool shows_site_page(std::string_view shown) {
  auto parsed = util::parse_url(shown);
  return parsed && site_path_of_url(site_api::configured_site_origin(), *parsed).has_value();
}

// Results are ignored, so each step is still tried when an earlier one fails.
void bring_forward(const Window& w) {
  (void)w.show();
  (void)w.set_minimized(false);
  (void)w.set_focus();
}

// The close request of `site`: ends the program while the session is established, turns into a
// return during a loading entry hand-off, and is refused otherwise.
bool on_site_close(std::weak_ptr<framework::Core> weak) {
  // With the core already gone there is no state to consult, and the handler answers true.
  auto core = weak.lock();
  if (!core) return true;
  return handle_site_close_request(App(core));
}

// The window starts hidden and unfocused at 1440x900 with a 390x600 minimum; the open later
// resizes it and reveals it. The close handler holds only a weak pointer, so the config does not
// keep the core alive.
framework::WindowConfig site_window_config(const App& app, const util::Url& target) {
  framework::WindowConfig config;
  config.label = kSiteLabel;
  config.title = kSiteWindowTitle;
  config.url = target.href();
  config.size = {1440, 900};
  config.min_size = framework::Size{390, 600};
  config.visible = false;
  config.focus = false;
  std::weak_ptr<framework::Core> weak = app.core();
  config.close_handler = [weak](const Window&) { return on_site_close(weak); };
  return install_site_handlers(std::move(config), app, kSiteLabel);
}

}  // namespace

std::expected<void, std::string> open_site_window(const App& app, const util::Url& target,
                                                  bool handed_over,
                                                  const SiteOpenRequest& request) {
  // Without the shared SiteState there is nowhere to record the open, so it fails.
  auto state = app.state<SiteState>();
  if (!state) return open_failed();
  const auto& origin = site_api::configured_site_origin();
  const ActionSnapshot& owner = owner_of(request);
  const auto* route = std::get_if<RouteOpen>(&request);
  const auto* destination = std::get_if<DestinationOpen>(&request);
  const auto* entry = std::get_if<EntryOpen>(&request);
  // Exactly one of the four request kinds is held; a handoff leaves all three pointers null.
  const bool is_handoff = std::holds_alternative<HandoffOpen>(request);

  // 1. The host cookie, before any window is touched.
  if (auto cookie = ensure_app_host_cookie(app); !cookie) return cookie;

  // 2. Route and destination opens need `site` still showing what the caller saw.
  if (route) {
    // Route opens also need the shown page to be a site page; destination opens only need it
    // unchanged.
    auto shown = url_text(app, kSiteLabel);
    if (!shown || *shown != route->shown_url || !shows_site_page(*shown)) return open_failed();
  } else if (destination) {
    auto shown = url_text(app, kSiteLabel);
    if (!shown || *shown != destination->shown_url) return open_failed();
  }

  // 3. Begin the open for the action that is still current.
  std::optional<std::optional<OpenBegin>> began;
  if (route) {
    began = with_current_action(app, owner, [&] {
      return begin_route_open(*state, route->route, route->owner, route->page);
    });
  } else if (destination) {
    began = with_current_action(app, owner,
                                [&] { return begin_destination_open(*state, destination->token); });
  } else {
    std::optional<std::string> entry_target;
    // Only an entry open passes an owner and target to the begin step; a handoff passes neither.
    if (entry) entry_target = target.href();
    began = with_current_action(app, owner, [&] {
      return begin_site_open_locked(*state, handed_over,
                                    entry ? std::optional<ActionSnapshot>(owner) : std::nullopt,
                                    entry_target);
    });
  }
  // The outer optional comes from with_current_action and the inner one from the begin step;
  // either being empty fails the open.
  if (!began || !*began) return open_failed();
  const OpenBegin begin = **began;

  // 4-5.
  auto main = app.get_window(kMainLabel);
  auto site = app.get_window(kSiteLabel);
  // Only a handed-over handoff that creates a new `site` while `main` is visible waits for the
  // page's signal; every other path reveals at once.
  const bool reveal_by_signal =
      is_handoff && handed_over && !site && main && window_is_visible(*main);

  // Route and destination opens only re-target an existing `site`; if it is gone they fail below.
  if (!site) {
    // 6. A new hidden window where `main` is.
    if (route || destination) return open_failed();
    if (!site_action_is_current(app, owner)) return open_failed();
    auto config = site_window_config(app, target);
    std::optional<framework::WindowState> main_state;
    if (main) {
      auto st = main->state();
      auto monitor = main->current_monitor();
      // The size is divided by the monitor scale: 2880x1800 at scale 2 becomes 1440x900. Without
      // readable state or a positive scale the 1440x900 default stays.
      if (st && monitor && monitor->scale > 0) {
        main_state = *st;
        config.size = {static_cast<int>(st->rect.size.width / monitor->scale),
                       static_cast<int>(st->rect.size.height / monitor->scale)};
        config.maximized = st->maximized;
      }
    }
    if (!app.create_window(config)) return open_failed();
    site = app.get_window(kSiteLabel);
    if (!site) return open_failed();
    // A maximized `main` is matched through config.maximized; otherwise the new window takes
    // `main`'s rect.
    if (main_state && !main_state->maximized) (void)site->set_rect(main_state->rect);
  } else {
    // 7. Re-target the existing window.
    if (route) {
      // The shown URL and the open's step are checked again after the begin, because either may
      // have changed while the window was looked up.
      auto shown = url_text(app, kSiteLabel);
      if (!shown || *shown != route->shown_url || !shows_site_page(*shown)) return open_failed();
      auto current = with_current_action(app, owner, [&] {
        return route_step_current(*state, begin, route->route, route->owner);
      });
      if (!current || !*current) return open_failed();
    } else if (destination) {
      auto shown = url_text(app, kSiteLabel);
      if (!shown || *shown != destination->shown_url) return open_failed();
      auto current = with_current_action(
          app, owner, [&] { return destination_step_current(*state, destination->token, begin); });
      if (!current || !*current) return open_failed();
    } else if (!site_action_is_current(app, owner)) {
      return open_failed();
    }
    // The navigation runs on the main thread and this call waits for it.
    auto navigated = app.run_on_main_sync(
        [href = target.href()](framework::Backend& b) { return b.navigate(kSiteLabel, href); });
    if (!navigated) return open_failed();
    // Only the existing window is mirrored here; a new one took `main`'s geometry when it was
    // created.
    if (main) mirror_window_geometry(*main, *site);
  }

  // 8. Reveal: by the page's signal, or at once.
  auto still_ready = [&] {
    if (!destination) return true;
    auto ok = with_current_action(
        app, owner, [&] { return destination_still_ready(*state, destination->token); });
    return ok && *ok;
  };
  if (!still_ready()) return open_failed();
  if (reveal_by_signal) {
    std::uint64_t ticket = 0;
    {
      // A later open increments the counter again, so an older fallback task carries a ticket that
      // no longer matches.
      auto g = state->state.lock();
      ticket = ++g->reveal_counter;
      g->reveal_ticket = ticket;
    }
    reveal_site_window_task(app, ticket);
  } else {
    // Clearing any pending ticket turns an earlier fallback or ready signal into a no-op.
    state->state.lock()->reveal_ticket.reset();
    (void)site->show();
    if (!still_ready()) return open_failed();
    (void)site->set_minimized(false);
    if (!still_ready()) return open_failed();
    (void)site->set_focus();
    if (main) {
      if (!still_ready()) return open_failed();
      (void)main->hide();
    }
  }

  // 9. Put back the page the window still reports right after the navigation request.
  if (route || destination) {
    // The URL the caller saw is the expected page and the URL read now is passed along; if it does
    // not parse, the restore is skipped and the open still succeeds.
    const std::string& shown = route ? route->shown_url : destination->shown_url;
    auto expected = util::parse_url(shown);
    auto now = url_text(app, kSiteLabel);
    if (expected) {
      (void)with_current_action(app, owner, [&] {
        return restore_current_page(*state, origin, begin, owner, *expected, now);
      });
    }
  }
  return {};
}

void reveal_site_window(const App& app, std::optional<std::uint64_t> ticket) {
  auto state = app.state<SiteState>();
  if (!state) return;
  {
    auto g = state->state.lock();
    // Nothing is revealed before the session is established.
    if (!g->session_established) return;
    // With no ticket, as from the ready marker, any pending reveal is due; with one, only the
    // matching reveal. Resetting it under the lock makes each reveal happen once.
    const bool due = g->reveal_ticket && (!ticket || *ticket == *g->reveal_ticket);
    if (!due) return;
    g->reveal_ticket.reset();
  }
  // The lock is released before any window is touched.
  auto site = app.get_window(kSiteLabel);
  if (!site) return;
  auto main = app.get_window(kMainLabel);
  if (main) mirror_window_geometry(*main, *site);
  bring_forward(*site);
  if (main) (void)main->hide();
}

// The delay runs on the runtime, and the reveal itself is handed to the blocking pool as the
// header requires. Both closures hold weak pointers, so nothing runs once the app has shut down.
void reveal_site_window_task(const App& app, std::uint64_t ticket) {
  std::weak_ptr<framework::Core> weak = app.core();
  (void)app.runtime().spawn_after(kRevealFallback, [weak, ticket](std::stop_token) {
    auto core = weak.lock();
    if (!core) return;
    App(core).runtime().spawn_blocking([weak, ticket](std::stop_token) {
      if (auto c = weak.lock()) reveal_site_window(App(c), ticket);
    });
  });
}

std::string_view page_ready_script() {
  return kPageReadyScript;
}

bool title_signals_ready(std::string_view title) {
  // Titles shorter than the marker's three bytes are rejected before ends_with compares its last
  // bytes.
  return title.size() >= 3 && title.ends_with(kRevealMarker);
}

// Walks code points, not bytes, so the cut never splits a character; it stops at 120 code points
// or at the first invalid sequence, keeping the valid prefix. Blankness is judged on the scanned
// part only: an empty title, all spaces, or an invalid first byte gives kSiteWindowTitle.
std::string child_window_title(std::string_view page_title) {
  std::size_t pos = 0;
  std::size_t count = 0;
  bool blank = true;
  while (pos < page_title.size() && count < 120) {
    const std::size_t start = pos;
    auto cp = next_code_point(page_title, pos);
    if (!cp) {
      pos = start;
      break;
    }
    if (!is_white_space(*cp)) blank = false;
    ++count;
  }
  if (blank) return kSiteWindowTitle;
  return std::string(page_title.substr(0, pos));
}

void handle_site_title_change(const App& app, const std::string& label, const std::string& title) {
  // Other site child windows only get their title updated.
  if (label != kSiteLabel) {
    if (!is_site_window_label(label)) return;
    if (auto w = app.get_window(label)) (void)w->set_title(child_window_title(title));
    return;
  }
  // The ready marker reveals whatever reveal is due before the sign-in check runs.
  if (title_signals_ready(title)) reveal_site_window(app, std::nullopt);
  auto state = app.state<SiteState>();
  if (!state) return;
  std::optional<ProviderRecord> provider;
  bool established = false;
  {
    // The provider and the established flag are copied out so the lock is not held during the
    // policy checks.
    auto g = state->state.lock();
    if (auto it = g->providers.find(label); it != g->providers.end()) provider = it->second;
    established = g->session_established;
  }
  const auto& origin = site_api::configured_site_origin();
  auto context =
      make_site_policy_context(origin, label, provider, established, app.clock().steady_now());
  // Without a policy context this window gets no sign-in detection.
  if (!context) return;
  auto url = url_text(app, label);
  if (!url) return;
  auto decision = detect_sign_in_page(*context, *url);
  if (decision.kind == SignInPageDecision::Kind::ReturnToSignIn)
    request_return_to_sign_in(app, SignOutReason::SignedOut, decision.return_path);
}

void mirror_window_geometry(const Window& source, const Window& target) {
  auto st = source.state();
  // A maximized source only maximizes the target; otherwise the target is un-maximized and, when
  // the source state is readable, takes its rect.
  if (st && st->maximized) {
    (void)target.set_maximized(true);
    return;
  }
  (void)target.set_maximized(false);
  if (st) (void)target.set_rect(st->rect);
}

// Negative sizes count as 0 and the math is 64-bit. None when the outer size fits both ways;
// otherwise, per axis, frame = outer - inner, available = work - frame, and the new inner size is
// 24/25 of available, capped at the current inner size and at least 1. Example: work 1000, outer
// 1100, inner 1060 give frame 40, available 960, 960*24/25 = 921.
std::optional<framework::Size> fit_inner_size(const FitInput& in) {
  auto u = [](int v) { return static_cast<std::uint64_t>(std::max(v, 0)); };
  if (u(in.outer.width) <= u(in.work_area.width) && u(in.outer.height) <= u(in.work_area.height))
    return std::nullopt;
  auto dim = [&](int work, int outer, int inner) {
    const std::uint64_t frame = u(outer) > u(inner) ? u(outer) - u(inner) : 0;
    const std::uint64_t available = u(work) > frame ? u(work) - frame : 0;
    const std::uint64_t product = std::min<std::uint64_t>(available * 24, UINT32_MAX);
    std::uint64_t v = std::min(product / 25, u(inner));
    return static_cast<int>(std::max<std::uint64_t>(v, 1));
  };
  return framework::Size{dim(in.work_area.width, in.outer.width, in.inner.width),
                         dim(in.work_area.height, in.outer.height, in.inner.height)};
}

// Each axis starts at the origin plus half the room left after raising to min_size, never before
// the origin, so an oversized window sits at the top or left and overflows the far edge. Example:
// area x 0, width 1920, window 1440 gives x 240.
framework::Rect centred_in_work_area(const framework::Rect& area, framework::Size size,
                                     std::optional<framework::Size> min_size) {
  if (min_size) {
    size.width = std::max(size.width, min_size->width);
    size.height = std::max(size.height, min_size->height);
  }
  auto start = [](int origin, int room, int length) {
    return origin + std::max(0, (room - length) / 2);
  };
  return {{start(area.position.x, area.size.width, size.width),
           start(area.position.y, area.size.height, size.height)},
          size};
}

void fit_main_window(const Window& main) {
  auto st = main.state();
  if (st && st->maximized) return;
  auto monitor = main.current_monitor();
  if (!st || !monitor) return;
  const framework::Size inner = st->rect.size;
  const framework::Size outer = st->outer_size;
  auto size = fit_inner_size({monitor->work_area.size, outer, inner});
  if (!size) return;
  // The frame (the menu bar) stays as it is around the new inner size. The window keeps its
  // minimum size, which may be more than the work area's height (600 and the bar on a 1024x600
  // screen): it is centred as the size it will have, or its bottom is cut off.
  const framework::Size frame{std::max(outer.width - inner.width, 0),
                              std::max(outer.height - inner.height, 0)};
  auto with_frame = [&](framework::Size s) {
    return framework::Size{s.width + frame.width, s.height + frame.height};
  };
  // The configured minimum is an inner size; adding the frame makes it comparable with the outer
  // size being placed.
  std::optional<framework::Size> min_outer;
  for (const auto& config : main.app().context().config.windows)
    if (config.label == main.label() && config.min_size) min_outer = with_frame(*config.min_size);
  // The frame is taken off again so set_rect gets the placed position with an inner size.
  const auto placed = centred_in_work_area(monitor->work_area, with_frame(*size), min_outer);
  (void)main.set_rect(
      {placed.position, {placed.size.width - frame.width, placed.size.height - frame.height}});
}

void focus_app_window(const App& app) {
  bool opened = false;
  // Once the site has been opened focus goes to `site`; if it was never opened or is missing, to
  // `main`.
  if (auto state = app.state<SiteState>()) opened = state->state.lock()->site_opened;
  std::optional<Window> target;
  if (opened) target = app.get_window(kSiteLabel);
  if (!target) target = app.get_window(kMainLabel);
  if (target) bring_forward(*target);
}

framework::Result show_window(const Window& window) {
  return window.show();
}

framework::Result focus_window(const Window& window) {
  return window.set_focus();
}

// Unreadable state counts as hidden.
bool window_is_visible(const Window& window) {
  auto st = window.state();
  return st && st->visible;
}

std::optional<util::Url> webview_url(const App& app, const std::string& label) {
  auto text = url_text(app, label);
  if (!text) return std::nullopt;
  // Text that does not parse gives nullopt, the same as a missing webview.
  return util::parse_url(*text);
}

}  // namespace lh::site_host
