/*
 * Implements the backend interface without any toolkit: windows, cookies, the app menu and call
 * answers are kept as records in memory, and most operations append a line to ops_ so a caller can
 * read back what happened. Failures can be armed per operation name with fail, and check consumes
 * them at the start of the calls that use it. Events a toolkit would raise are fed in through the
 * inject_ methods and passed to the attached BackendHost, always with mutex_ released. Work posted
 * with post_main runs only when pump, run_loop, run_until or end_loop drains the queue.
 */
#include "framework/headless/headless_backend.h"
#include <atomic>
#include <thread>

namespace lh::framework::headless {

namespace {

// The shared error that every operation on an unknown label returns.
const Result kNoWindow = std::unexpected(std::string("window not found"));

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string path;
};

UrlParts split_url(const std::string& url) {
  UrlParts parts;
  auto sep = url.find("://");
  if (sep == std::string::npos) return parts;
  parts.scheme = url.substr(0, sep);
  auto rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  auto colon = authority.rfind(':');
  parts.host = colon == std::string::npos ? authority : authority.substr(0, colon);
  parts.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (parts.path.empty() || parts.path[0] != '/') parts.path = "/" + parts.path;
  return parts;
}

}  // namespace

HeadlessBackend::HeadlessBackend() : HeadlessBackend(Options{}) {}
HeadlessBackend::HeadlessBackend(Options options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

bool HeadlessBackend::is_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

// Any thread may post. The job waits in queue_ until the main thread pumps, and the notify wakes
// run_until early.
void HeadlessBackend::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
  }
  queue_cv_.notify_all();
}

void HeadlessBackend::attach(BackendHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

BackendHost* HeadlessBackend::host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void HeadlessBackend::log(std::string entry) {
  std::lock_guard lock(mutex_);
  ops_.push_back(std::move(entry));
}

// Count rules: 0 never fails, a positive count fails that many times while counting down, and a
// negative count fails every time. Example: fail("show", e, 2) makes the next two show calls fail
// and the third succeed.
Result HeadlessBackend::check(const std::string& op) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(op);
  if (it == failures_.end() || it->second.second == 0) return {};
  if (it->second.second > 0) --it->second.second;
  return std::unexpected(it->second.first);
}

void HeadlessBackend::fail(const std::string& op, std::string error, int count) {
  std::lock_guard lock(mutex_);
  failures_[op] = {std::move(error), count};
}

WindowRecord* HeadlessBackend::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}
const WindowRecord* HeadlessBackend::find(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

// When another instance is running, the launch's args are kept in handed_over_ and false reports
// that the claim failed.
bool HeadlessBackend::claim_single_instance(const std::string& identifier,
                                            const std::vector<std::string>& args,
                                            const std::string&) {
  log("claim_single_instance " + identifier);
  if (!options_.other_instance_running) return true;
  std::lock_guard lock(mutex_);
  handed_over_.push_back(args);
  return false;
}

// Calls on_ready and then drains the queue once. Without exit_when_idle it returns at once, with
// no code unless one was already requested.
std::optional<int> HeadlessBackend::run_loop() {
  log("run_loop");
  if (auto* h = host()) h->on_ready();
  pump();
  if (!options_.exit_when_idle) {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  // The loop pumps first and then checks under the lock, so a job posted from another thread in
  // between sends it round again instead of ending it.
  for (;;) {
    pump();
    std::unique_lock lock(mutex_);
    if (exit_code_) return exit_code_;
    if (queue_.empty()) {
      // Nothing on the main queue: a headless program has no user to wait for.
      exit_code_ = 0;
      return exit_code_;
    }
  }
}

void HeadlessBackend::request_exit(int code) {
  log("exit " + std::to_string(code));
  std::lock_guard lock(mutex_);
  // The first requested code wins; later requests are only logged.
  if (!exit_code_) exit_code_ = code;
}

std::string HeadlessBackend::asset_origin() const {
  return options_.asset_origin;
}

Result HeadlessBackend::create_window(const WindowConfig& config) {
  if (auto r = check("create_window"); !r) return r;
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label))
      return std::unexpected("a window labelled " + config.label + " exists");
    WindowRecord record;
    record.config = config;
    record.state.title = config.title;
    record.state.visible = config.visible;
    record.state.focused = config.visible && config.focus;
    record.state.maximized = config.maximized;
    record.state.fullscreen = config.fullscreen;
    Size size = config.size;
    // The outer size includes the menu bar height once an app menu is set.
    const Size outer = outer_of(size);
    Point pos{0, 0};
    // The window is centred on the work area. Example: a 1920x1080 area at 0,0 and an 800x630
    // window give the position 560,225. A window that is not centred sits at 0,0.
    if (config.center) {
      const auto& wa = options_.monitor.work_area;
      pos = {wa.position.x + (wa.size.width - outer.width) / 2,
             wa.position.y + (wa.size.height - outer.height) / 2};
    }
    record.state.rect = {pos, size};
    record.state.outer_size = outer;
    std::string url = config.url;
    // A URL counts as having a scheme when a colon comes before the first slash, or when there is
    // a colon and no slash; otherwise it is resolved against asset_origin. Example: index.html
    // becomes the origin followed by /index.html, /app becomes the origin followed by /app, and
    // about:blank stays as it is.
    auto colon = url.find(':');
    bool has_scheme = colon != std::string::npos && colon < url.find('/');
    if (!url.empty() && !has_scheme)
      url = options_.asset_origin + (url.starts_with("/") ? "" : "/") + url;
    record.url = url;
    windows_[config.label] = std::move(record);
    window_order_.push_back(config.label);
    ops_.push_back("create_window " + config.label + " " + url);
  }
  return {};
}

std::vector<std::string> HeadlessBackend::window_labels() const {
  std::lock_guard lock(mutex_);
  return window_order_;
}

// Goes through the same close request a user's would, so the host can hold the window.
Result HeadlessBackend::close_window(const std::string& label) {
  if (auto r = check("close_window"); !r) return r;
  log("close_window " + label);
  request_close(label);
  return {};
}

Result HeadlessBackend::destroy_window(const std::string& label) {
  if (auto r = check("destroy_window"); !r) return r;
  {
    std::lock_guard lock(mutex_);
    // erase returns 0 for an unknown label.
    if (!windows_.erase(label)) return kNoWindow;
    std::erase(window_order_, label);
    // Calls still awaited from this window become gone, so their late answers land in
    // dropped_answers_.
    forget_calls(label);
    ops_.push_back("destroy_window " + label);
  }
  if (auto* h = host()) h->on_window_destroyed(label);
  return {};
}

// Common body of the window operations: consume any armed failure, then lock, look the window up,
// and run the given statements with w set and the lock held. check has to run before the lock
// because it takes mutex_ itself.
#define LH_WINDOW_OP(name, ...)           \
  if (auto r = check(name); !r) return r; \
  std::lock_guard lock(mutex_);           \
  WindowRecord* w = find(label);          \
  if (!w) return kNoWindow;               \
  __VA_ARGS__;                            \
  return {}

Result HeadlessBackend::show(const std::string& label) {
  LH_WINDOW_OP("show", w->state.visible = true; ops_.push_back("show " + label));
}
Result HeadlessBackend::hide(const std::string& label) {
  LH_WINDOW_OP("hide", w->state.visible = false; w->state.focused = false;
               ops_.push_back("hide " + label));
}
Result HeadlessBackend::focus(const std::string& label) {
  // Focus is exclusive: every other window loses it first.
  LH_WINDOW_OP("focus", for (auto& [l, rec]
                             : windows_) rec.state.focused = false;
               w->state.focused = true; ops_.push_back("focus " + label));
}
Result HeadlessBackend::set_minimized(const std::string& label, bool v) {
  LH_WINDOW_OP("set_minimized", w->state.minimized = v;
               ops_.push_back("set_minimized " + label + (v ? " true" : " false")));
}
Result HeadlessBackend::set_maximized(const std::string& label, bool v) {
  LH_WINDOW_OP("set_maximized", w->state.maximized = v;
               ops_.push_back("set_maximized " + label + (v ? " true" : " false")));
}
Result HeadlessBackend::set_fullscreen(const std::string& label, bool v) {
  LH_WINDOW_OP("set_fullscreen", w->state.fullscreen = v;
               ops_.push_back("set_fullscreen " + label + (v ? " true" : " false")));
}
Result HeadlessBackend::set_title(const std::string& label, const std::string& title) {
  LH_WINDOW_OP("set_title", w->state.title = title; ops_.push_back("set_title " + label));
}
Result HeadlessBackend::set_rect(const std::string& label, const Rect& rect) {
  // The requested size is raised to the window's minimum before it is stored and logged; the
  // position is kept as given.
  LH_WINDOW_OP("set_rect", {
    Size size = rect.size;
    if (w->config.min_size) {
      size.width = std::max(size.width, w->config.min_size->width);
      size.height = std::max(size.height, w->config.min_size->height);
    }
    w->state.rect = {rect.position, size};
    w->state.outer_size = outer_of(size);
    ops_.push_back("set_rect " + label + " " + std::to_string(rect.position.x) + "," +
                   std::to_string(rect.position.y) + " " + std::to_string(size.width) + "x" +
                   std::to_string(size.height));
  });
}
Result HeadlessBackend::navigate(const std::string& label, const std::string& url) {
  LH_WINDOW_OP("navigate", w->url = url; ops_.push_back("navigate " + label + " " + url));
}
Result HeadlessBackend::reload(const std::string& label) {
  LH_WINDOW_OP("reload", ++w->reloads; ops_.push_back("reload " + label));
}
Result HeadlessBackend::eval(const std::string& label, const std::string& script) {
  LH_WINDOW_OP("eval", w->scripts.push_back(script); ops_.push_back("eval " + label));
}
Result HeadlessBackend::set_zoom(const std::string& label, double factor) {
  LH_WINDOW_OP("set_zoom", w->zoom = factor; ops_.push_back("set_zoom " + label));
}
Result HeadlessBackend::show_message(const std::string& label, const UserMessage& message) {
  LH_WINDOW_OP("show_message", messages_.emplace_back(label, message);
               ops_.push_back("show_message " + label));
}

#undef LH_WINDOW_OP

std::expected<WindowState, std::string> HeadlessBackend::window_state(
    const std::string& label) const {
  std::lock_guard lock(mutex_);
  // An armed failure is read here without being counted down, so it fails for as long as it stays
  // armed.
  if (auto it = failures_.find("window_state"); it != failures_.end() && it->second.second != 0)
    return std::unexpected(it->second.first);
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(kNoWindow.error());
  return w->state;
}

std::expected<Monitor, std::string> HeadlessBackend::current_monitor(
    const std::string& label) const {
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find("current_monitor"); it != failures_.end() && it->second.second != 0)
    return std::unexpected(it->second.first);
  if (!find(label)) return std::unexpected(kNoWindow.error());
  return options_.monitor;
}

Result HeadlessBackend::set_app_menu(const MenuBar& menu) {
  if (auto r = check("set_app_menu"); !r) return r;
  std::lock_guard lock(mutex_);
  menu_ = menu;
  // Each window grows by the bar; its page keeps its size.
  for (auto& [label, w] : windows_) w.state.outer_size = outer_of(w.state.rect.size);
  ops_.push_back("set_app_menu");
  return {};
}

// menu_bar_height is added only while an app menu is set. Example: an inner size of 800x600 with a
// 30-pixel bar gives 800x630.
Size HeadlessBackend::outer_of(Size inner) const {
  if (menu_) inner.height += options_.menu_bar_height;
  return inner;
}

std::expected<std::string, std::string> HeadlessBackend::url(const std::string& label) const {
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find("url"); it != failures_.end() && it->second.second != 0)
    return std::unexpected(it->second.first);
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(kNoWindow.error());
  return w->url;
}

std::expected<std::string, std::string> HeadlessBackend::page_title(
    const std::string& label) const {
  std::lock_guard lock(mutex_);
  const WindowRecord* w = find(label);
  if (!w) return std::unexpected(kNoWindow.error());
  return w->page_title;
}

Result HeadlessBackend::set_cookie(const Cookie& cookie) {
  if (auto r = check("set_cookie"); !r) return r;
  std::lock_guard lock(mutex_);
  // Name, domain and path identify a cookie, so setting one replaces any earlier cookie with the
  // same three values.
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  cookies_.push_back(cookie);
  ops_.push_back("set_cookie " + cookie.name);  // never the value
  return {};
}

std::expected<std::vector<Cookie>, std::string> HeadlessBackend::cookies_for(
    const std::string& url) const {
  std::lock_guard lock(mutex_);
  if (auto it = failures_.find("cookies_for"); it != failures_.end() && it->second.second != 0)
    return std::unexpected(it->second.first);
  auto parts = split_url(url);
  std::vector<Cookie> out;
  for (const auto& c : cookies_) {
    std::string domain = c.domain.starts_with(".") ? c.domain.substr(1) : c.domain;
    // A leading dot also admits subdomains: .example.com matches example.com and a.example.com,
    // while example.com matches only itself. Paths match by prefix, and secure cookies need https.
    bool domain_ok =
        parts.host == domain || (c.domain.starts_with(".") && parts.host.ends_with("." + domain));
    bool path_ok = parts.path.starts_with(c.path);
    bool secure_ok = !c.secure || parts.scheme == "https";
    if (domain_ok && path_ok && secure_ok) out.push_back(c);
  }
  return out;
}

Result HeadlessBackend::delete_cookie(const Cookie& cookie) {
  if (auto r = check("delete_cookie"); !r) return r;
  std::lock_guard lock(mutex_);
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  ops_.push_back("delete_cookie " + cookie.name);
  return {};
}

Result HeadlessBackend::clear_browsing_data(const std::string& label) {
  if (auto r = check("clear_browsing_data"); !r) return r;
  std::lock_guard lock(mutex_);
  if (!find(label)) return kNoWindow;
  // Clears every cookie, whichever window is named; the label only has to exist.
  cookies_.clear();
  ops_.push_back("clear_browsing_data " + label);
  return {};
}

// Answers are kept in arrival order per callback, so repeated answers to one call can be counted;
// an answered call is no longer awaited.
void HeadlessBackend::answer_call(const std::string&, std::uint32_t callback, std::uint32_t,
                                  bool ok, const std::string& json) {
  std::lock_guard lock(mutex_);
  // As a webview's: the document that asked is gone, and its answer with it.
  if (gone_calls_.contains(callback)) {
    dropped_answers_[callback].push_back({ok, json});
    return;
  }
  awaited_.erase(callback);
  answers_[callback].push_back({ok, json});
}

void HeadlessBackend::deliver_event(const std::string& label, std::uint32_t handler,
                                    const std::string& event_json) {
  std::lock_guard lock(mutex_);
  events_.push_back({label, handler, event_json});
}

void HeadlessBackend::deliver_channel(const std::string& label, std::uint32_t channel,
                                      std::uint64_t index, const std::string& json) {
  std::lock_guard lock(mutex_);
  channel_messages_.push_back({label, channel, index, json});
}

// Jobs run with the lock released, so a job may post more jobs and those run in the same pump. A
// job's exception is swallowed, and the job still counts as run.
std::size_t HeadlessBackend::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (...) {
    }
    ++ran;
  }
}

// Waits at most 5 ms at a time, so done is polled even when nothing posts to the queue. The
// deadline is checked after each pump and each test of done.
bool HeadlessBackend::run_until(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    queue_cv_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
        [&] { return !queue_.empty(); });
  }
}

void HeadlessBackend::end_loop() {
  BackendHost* h = host();
  if (!h) return;
  // on_loop_ending runs on this thread. on_loop_ended runs on a helper thread while this one keeps
  // pumping, so jobs it posts with post_main can run and let it finish.
  h->on_loop_ending();
  std::atomic<bool> done{false};
  std::thread finisher([this, h, &done] {
    h->on_loop_ended();
    done.store(true);
    {
      std::lock_guard lock(mutex_);  // so that the wait below cannot miss the wake-up
    }
    queue_cv_.notify_all();
  });
  run_until([&] { return done.load(); }, std::chrono::hours(24));
  finisher.join();
}

std::uint32_t HeadlessBackend::new_call(const std::string& label, const std::string& command,
                                        Payload payload) {
  std::uint32_t callback;
  {
    std::lock_guard lock(mutex_);
    // Callbacks are handed out two at a time: the host gets callback and callback + 1 for one
    // call, and the call is awaited under the first.
    callback = next_callback_;
    next_callback_ += 2;
    awaited_[callback] = label;
  }
  if (auto* h = host()) h->on_page_call(label, command, std::move(payload), callback, callback + 1);
  return callback;
}

std::uint32_t HeadlessBackend::invoke(const std::string& label, const std::string& command,
                                      const std::string& json_payload) {
  return new_call(label, command, Payload::json(json_payload));
}

std::uint32_t HeadlessBackend::invoke_bytes(const std::string& label, const std::string& command,
                                            std::vector<std::uint8_t> bytes) {
  return new_call(label, command, Payload::bytes(std::move(bytes)));
}

void HeadlessBackend::forget_calls(const std::string& label) {
  // Runs with mutex_ already held by the caller, and moves each awaited call of label into
  // gone_calls_.
  std::erase_if(awaited_, [&](const auto& call) {
    if (call.second != label) return false;
    gone_calls_.insert(call.first);
    return true;
  });
}

void HeadlessBackend::document_gone(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    forget_calls(label);
  }
  if (auto* h = host()) h->on_document_gone(label);
}

// Without a host the close is allowed; a held close leaves the window in place.
bool HeadlessBackend::request_close(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    if (!find(label)) return false;
  }
  bool allowed = true;
  if (auto* h = host()) allowed = h->on_close_requested(label);
  log(std::string("close_requested ") + label + (allowed ? " closed" : " held"));
  // destroy_window also reports on_window_destroyed to the host.
  if (allowed) (void)destroy_window(label);
  return allowed;
}

void HeadlessBackend::inject_destroyed(const std::string& label) {
  (void)destroy_window(label);
}

void HeadlessBackend::inject_page_load(const std::string& label, const std::string& url,
                                       PageLoadEvent event) {
  // Only a Started load replaces the document: the URL is updated, recorded scripts are cleared
  // and pending calls become gone before the host hears of the load.
  if (event == PageLoadEvent::Started) {
    {
      std::lock_guard lock(mutex_);
      if (WindowRecord* w = find(label)) {
        w->url = url;
        w->scripts.clear();
      }
    }
    // The new document replaces the old one at once here.
    document_gone(label);
  }
  if (auto* h = host()) h->on_page_load(label, url, event);
}

PermissionVerdict HeadlessBackend::inject_permission(const std::string& label,
                                                     PermissionKind kind) {
  auto* h = host();
  // Default when no host is attached.
  return h ? h->on_permission(label, kind) : PermissionVerdict::Default;
}

bool HeadlessBackend::inject_navigation(const std::string& label, const std::string& url,
                                        bool user_gesture) {
  auto* h = host();
  // With no host, the navigation is allowed.
  bool allowed = h ? h->on_navigation(label, url, user_gesture) : true;
  log("navigation " + label + " " + url + (allowed ? " allowed" : " cancelled"));
  return allowed;
}

std::optional<std::string> HeadlessBackend::inject_new_window(const std::string& label,
                                                              const NewWindowRequest& request) {
  auto* h = host();
  auto config = h ? h->on_new_window(label, request) : std::nullopt;
  if (!config) {
    log("new_window " + label + " " + request.url + " denied");
    return std::nullopt;
  }
  // The host's config is used with the request's URL, which create_window resolves like any other.
  WindowConfig created = *config;
  created.url = request.url;  // the request is delivered into the new webview
  if (auto r = create_window(created); !r) {
    // The host prepared a window that was never made, so it is told that the window is destroyed.
    if (h) h->on_window_destroyed(config->label);
    return std::nullopt;
  }
  return config->label;
}

void HeadlessBackend::inject_title(const std::string& label, const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    if (WindowRecord* w = find(label)) w->page_title = title;
  }
  if (auto* h = host()) h->on_title_changed(label, title);
}

bool HeadlessBackend::inject_download(const std::string& label, DownloadEvent& event) {
  auto* h = host();
  bool accepted = h ? h->on_download(label, event) : false;
  // Only Requested events are logged, with where the download goes or that it was refused.
  if (event.kind == DownloadEventKind::Requested)
    log("download " + label + " " + event.url +
        (accepted ? " to " + event.destination : " refused"));
  return accepted;
}

void HeadlessBackend::inject_menu(const std::string& id) {
  if (auto* h = host()) h->on_menu_event(id);
}

void HeadlessBackend::inject_second_instance(std::vector<std::string> args, std::string cwd) {
  if (auto* h = host()) h->on_second_instance(std::move(args), std::move(cwd));
}

// Changes the URL without logging, checking failures or telling the host.
void HeadlessBackend::set_url(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  if (WindowRecord* w = find(label)) w->url = url;
}

// The first answer given to callback; answer_count shows whether more followed.
std::optional<Answer> HeadlessBackend::answer(std::uint32_t callback) const {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(callback);
  if (it == answers_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}
std::optional<Answer> HeadlessBackend::dropped_answer(std::uint32_t callback) const {
  std::lock_guard lock(mutex_);
  auto it = dropped_answers_.find(callback);
  if (it == dropped_answers_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}
// The total number of dropped answers over all callbacks.
std::size_t HeadlessBackend::dropped_answer_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [callback, answers] : dropped_answers_) n += answers.size();
  return n;
}
std::size_t HeadlessBackend::answer_count(std::uint32_t callback) const {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(callback);
  return it == answers_.end() ? 0 : it->second.size();
}
std::optional<WindowRecord> HeadlessBackend::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const WindowRecord* w = find(label);
  if (!w) return std::nullopt;
  return *w;
}
std::vector<std::string> HeadlessBackend::ops() const {
  std::lock_guard lock(mutex_);
  return ops_;
}
std::vector<DeliveredEvent> HeadlessBackend::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<ChannelMessage> HeadlessBackend::channel_messages() const {
  std::lock_guard lock(mutex_);
  return channel_messages_;
}
std::optional<MenuBar> HeadlessBackend::app_menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}
std::vector<std::pair<std::string, UserMessage>> HeadlessBackend::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}
std::vector<Cookie> HeadlessBackend::all_cookies() const {
  std::lock_guard lock(mutex_);
  return cookies_;
}
std::optional<int> HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
std::vector<std::vector<std::string>> HeadlessBackend::handed_over_launches() const {
  std::lock_guard lock(mutex_);
  return handed_over_;
}

}  // namespace lh::framework::headless
