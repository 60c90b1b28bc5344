/*
 * Implements the application core behind the App, Window, Webview and Channel handles, and the
 * builder that assembles it. The builder fills a shared Core with plugins, state, services and
 * hooks. build then attaches the core to a backend, creates the task runtime and runs plugin
 * initialisation. The backend calls Core for page calls, window and page events and the end of the
 * loop, and Core sends each page call through the access gate to the event commands or the invoke
 * handler, answering on the main thread. Window, Webview and Channel hold only weak references,
 * and they either run backend work directly on the main thread or post it there.
 */
#include "framework/app.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "util/json.h"
#include "util/json_payload.h"

namespace lh::framework {

// Demangles the type's name; when demangling fails, the raw name from type_info is returned
// instead.
std::string type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : type.name();
  std::free(name);
  return out;
}

// A page subscription: handler is the page's callback number used for delivery, and id is the
// number the page later passes to unlisten.
struct Listener {
  std::string event;
  std::uint32_t handler = 0;
  std::uint32_t id = 0;
};

// Shared by App handles and by the backend, which receives it as host through attach; Window,
// Webview and Channel hold weak references, so they never keep it alive.
struct Core final : BackendHost, std::enable_shared_from_this<Core> {
  // Guards the registries while the app is being built; afterwards they are read-only.
  mutable std::mutex registry_mutex;
  // Type-erased records keyed by type: states are registered once, services may be replaced, and
  // both are read under registry_mutex.
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::map<std::type_index, std::shared_ptr<void>> services;
  std::vector<Plugin> plugins;
  // Ordered record of builder steps, such as "plugin:<name>", "state:<name>", hook names and
  // "build".
  std::vector<std::string> trace;

  PageLoadHook page_load;
  WindowEventHook window_event;
  PermissionHook permission;
  SetupHook setup;
  MenuEventHook menu_event;
  ExitHook exit_hook;
  InvokeHandler invoke;
  SecondInstanceHandler second_instance;

  AppContext context;
  std::shared_ptr<Backend> backend;
  std::unique_ptr<Runtime> runtime;
  std::chrono::nanoseconds exit_grace{};
  std::function<void(std::string_view)> fatal_sink;
  std::vector<std::string> args;
  std::string cwd;

  // Guards listeners, next_listener_id, window_configs and pages; leaf lock, never held across a
  // backend or runtime call.
  std::mutex page_mutex;
  std::map<std::string, std::vector<Listener>> listeners;
  // One counter for every webview, starting at 1.
  std::uint32_t next_listener_id = 1;
  std::map<std::string, WindowConfig> window_configs;
  // The work of each webview's current document, by label.
  std::map<std::string, std::shared_ptr<PageWork>> pages;

  // Detaches from the backend first, so the backend cannot call into a core that is being
  // destroyed.
  ~Core() override {
    if (backend) backend->attach(nullptr);
    if (runtime) {
      // The last handle may be dropped by one of the runtime's own tasks; a thread cannot join
      // itself, so the idle runtime is left to the end of the process then.
      if (runtime->on_own_thread()) {
        (void)runtime.release();
      } else {
        runtime->shutdown();
      }
    }
  }

  App app() { return App(shared_from_this()); }

  // Opens the label's page work on first use; after end_page, the next call opens a fresh one.
  std::shared_ptr<PageWork> page_work(const std::string& label) {
    std::lock_guard lock(page_mutex);
    auto& page = pages[label];
    if (!page) page = runtime->open_page();
    return page;
  }

  // What the document asked that has not started yet never will; the next one starts afresh.
  void end_page(const std::string& label) {
    // Taken out of the map under the lock and closed after the lock is released, because
    // page_mutex is never held across a runtime call.
    std::shared_ptr<PageWork> page;
    {
      std::lock_guard lock(page_mutex);
      auto it = pages.find(label);
      if (it == pages.end()) return;
      page = std::move(it->second);
      pages.erase(it);
    }
    runtime->close_page(page);
  }

  void on_document_gone(const std::string& label) override { end_page(label); }

  // Joins every task before the loop's caller gets its exit code, so none outlives the loop: a
  // task holding the last handle would otherwise tear the core (and the backend) down on its own
  // thread, or still run while the process exits.
  void on_loop_ended() override {
    if (runtime) runtime->shutdown(exit_grace);
  }

  // Without a sink, the line goes to standard error with a newline and is flushed at once.
  void fatal(std::string_view line) {
    if (fatal_sink) {
      fatal_sink(line);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
      std::fflush(stderr);
    }
  }

  void on_ready() override {
    // Windows are created in configuration order. The first failure reports itself, requests exit
    // code 101 and skips the setup hook.
    for (const auto& window : context.config.windows) {
      if (!window.create_at_start) continue;
      auto created = create_window(window);
      if (!created) {
        fatal("Failed to setup app: " + created.error());
        backend->request_exit(101);
        return;
      }
    }
    if (setup) {
      // Exceptions from the setup hook are turned into errors, so a throwing hook fails the same
      // way as one returning an error.
      std::expected<void, std::string> result;
      try {
        result = setup(app());
      } catch (const std::exception& e) {
        result = std::unexpected(std::string(e.what()));
      } catch (...) {
        result = std::unexpected(std::string("unknown error"));
      }
      if (!result) {
        fatal("Failed to setup app: error encountered during setup hook: " + result.error());
        backend->request_exit(101);
      }
    }
  }

  Result create_window(const WindowConfig& config) {
    {
      // The configuration is recorded before the backend creates the window, so callbacks during
      // creation can find the window's handlers. It is removed again if creation fails.
      std::lock_guard lock(page_mutex);
      window_configs[config.label] = config;
    }
    auto result = backend->create_window(config);
    if (!result) {
      std::lock_guard lock(page_mutex);
      window_configs.erase(config.label);
    }
    return result;
  }

  // Returns a copy, so the handlers in it run without page_mutex held.
  std::optional<WindowConfig> config_of(const std::string& label) {
    std::lock_guard lock(page_mutex);
    auto it = window_configs.find(label);
    if (it == window_configs.end()) return std::nullopt;
    return it->second;
  }

  Responder responder_for(const std::string& label, std::uint32_t callback, std::uint32_t error) {
    // Only a weak reference is captured, so an unanswered call does not keep the core alive, and
    // an answer given after the core is gone is dropped. Answers reach the backend on the main
    // thread and are posted there when given from another thread.
    std::weak_ptr<Core> weak = weak_from_this();
    return Responder([weak, label, callback, error](bool ok, std::string json) {
      auto core = weak.lock();
      if (!core) return;
      auto deliver = [core, label, callback, error, ok, json = std::move(json)] {
        core->backend->answer_call(label, callback, error, ok, json);
      };
      if (core->backend->is_main_thread()) {
        deliver();
      } else {
        core->backend->post_main(std::move(deliver));
      }
    });
  }

  void on_page_call(const std::string& label, std::string command, Payload payload,
                    std::uint32_t callback, std::uint32_t error) override {
    Call call{
        std::move(command), std::move(payload), label, {}, responder_for(label, callback, error)};
    // When the backend has no URL for the label, the URL is empty and the call counts as remote.
    auto url = backend->url(label);
    call.webview_url = url ? *url : std::string();
    // The label serves as both the window label and the webview label.
    CallOrigin origin{label, label, is_local(call.webview_url), call.webview_url};
    try {
      // The gate runs before anything else; after it, "plugin:" commands go to the framework's own
      // commands and all others to the invoke handler.
      if (!access_allowed(context.access, call.command, origin)) {
        call.responder.reject_message(acl_refusal(call.command));
        return;
      }
      if (call.command.starts_with("plugin:")) {
        if (!plugin_command(call))
          call.responder.reject_message("Command " + call.command + " not found");
        return;
      }
      App handle = app();
      // A missing handler, or one that returns false, gets "not found" unless it has already
      // answered.
      if (!invoke || !invoke(handle, call)) {
        if (call.responder && !call.responder.answered())
          call.responder.reject_message("Command " + call.command + " not found");
      }
    } catch (const std::exception& e) {
      // A thrown exception becomes the rejection only when no answer has been sent yet.
      if (call.responder && !call.responder.answered()) call.responder.reject_message(e.what());
    } catch (...) {
      if (call.responder && !call.responder.answered())
        call.responder.reject_message("The command failed.");
    }
  }

  bool is_local(const std::string& url) const {
    std::string origin = backend->asset_origin();
    return !origin.empty() && (url == origin || url.starts_with(origin + "/"));
  }

  // The framework's own commands: event subscription.
  bool plugin_command(Call& call) {
    // Returns false only for commands it does not know; true means the call has been answered.
    if (call.command != "plugin:event|listen" && call.command != "plugin:event|unlisten")
      return false;
    if (call.payload.is_bytes()) {
      call.responder.reject_message("invalid args for command " + call.command);
      return true;
    }
    // The same bounded reader as the commands' arguments.
    auto parsed = util::parse_payload_object(call.payload.json_text());
    // A parse failure, or a payload that is not an object, leaves args null and is refused as a
    // bad `event`.
    util::Json* args = parsed && !parsed->non_object ? &parsed->members : nullptr;
    if (!args || !args->contains("event") || !(*args)["event"].is_string()) {
      call.responder.reject_message("invalid args `event` for command " + call.command);
      return true;
    }
    std::string event = (*args)["event"].get<std::string>();
    if (call.command == "plugin:event|listen") {
      const auto& handler = (*args)["handler"];
      // The handler must be an unsigned integer that fits 32 bits: 4294967295 is accepted and
      // 4294967296 refused.
      if (!handler.is_number_unsigned() || handler.get<std::uint64_t>() > UINT32_MAX) {
        call.responder.reject_message("invalid args `handler` for command " + call.command);
        return true;
      }
      std::uint32_t id;
      {
        std::lock_guard lock(page_mutex);
        id = next_listener_id++;
        listeners[call.webview_label].push_back(
            {event, static_cast<std::uint32_t>(handler.get<std::uint64_t>()), id});
      }
      // The answer is the new id as JSON text.
      call.responder.resolve(std::to_string(id));
      return true;
    }
    const auto& event_id = (*args)["eventId"];
    if (!event_id.is_number_unsigned()) {
      call.responder.reject_message("invalid args `eventId` for command " + call.command);
      return true;
    }
    {
      std::lock_guard lock(page_mutex);
      auto& list = listeners[call.webview_label];
      // Only an entry with both the same event and the same id is removed; an unknown id still
      // resolves with null.
      std::erase_if(list, [&](const Listener& l) {
        return l.event == event && l.id == event_id.get<std::uint64_t>();
      });
    }
    call.responder.resolve("null");
    return true;
  }

  bool on_close_requested(const std::string& label) override {
    // The application's window-event hook runs first, then the window's close handler, which
    // prevents the close by returning false. Exceptions from either are ignored. A true return
    // lets the window close.
    WindowEvent event(WindowEventKind::CloseRequested);
    Window window(weak_from_this(), label);
    if (window_event) {
      try {
        window_event(window, event);
      } catch (...) {
      }
    }
    auto config = config_of(label);
    if (config && config->close_handler) {
      try {
        if (!config->close_handler(window)) event.prevent_close();
      } catch (...) {
      }
    }
    return !event.close_prevented();
  }

  void on_window_destroyed(const std::string& label) override {
    {
      std::lock_guard lock(page_mutex);
      listeners.erase(label);
      window_configs.erase(label);
    }
    end_page(label);
    if (window_event) {
      try {
        window_event(Window(weak_from_this(), label), WindowEvent(WindowEventKind::Destroyed));
      } catch (...) {
      }
    }
  }

  void on_page_load(const std::string& label, const std::string& url,
                    PageLoadEvent event) override {
    // Only Started clears the subscriptions. The window's own handler runs before the application
    // hook, and exceptions from each are ignored.
    if (event == PageLoadEvent::Started) {
      // A new document: the old page's subscriptions are gone.
      std::lock_guard lock(page_mutex);
      listeners.erase(label);
    }
    if (auto config = config_of(label); config && config->page_load_handler) {
      try {
        config->page_load_handler(Webview(weak_from_this(), label), url, event);
      } catch (...) {
      }
    }
    if (page_load) {
      try {
        page_load(Webview(weak_from_this(), label), url, event);
      } catch (...) {
      }
    }
  }

  PermissionVerdict on_permission(const std::string& label, PermissionKind kind) override {
    Webview webview(weak_from_this(), label);
    auto config = config_of(label);
    // A label with no configuration gets Default. A non-Default verdict from the window's handler
    // wins; otherwise the application hook decides, and any exception denies.
    if (!config) return PermissionVerdict::Default;
    try {
      if (config->permission_handler) {
        auto verdict = config->permission_handler(webview, kind);
        if (verdict != PermissionVerdict::Default) return verdict;
      }
      if (permission) return permission(webview, kind);
    } catch (...) {
      return PermissionVerdict::Deny;
    }
    return PermissionVerdict::Default;
  }

  bool on_navigation(const std::string& label, const std::string& url, bool user_gesture) override {
    auto config = config_of(label);
    // With no handler, every navigation is allowed; a throwing handler blocks it.
    if (!config || !config->navigation_handler) return true;
    try {
      return config->navigation_handler(Webview(weak_from_this(), label), url, user_gesture);
    } catch (...) {
      return false;
    }
  }

  std::optional<WindowConfig> on_new_window(const std::string& label,
                                            const NewWindowRequest& request) override {
    auto config = config_of(label);
    if (!config || !config->new_window_handler) return std::nullopt;
    std::optional<WindowConfig> created;
    try {
      created = config->new_window_handler(Webview(weak_from_this(), label), request);
    } catch (...) {
      return std::nullopt;
    }
    if (!created) return std::nullopt;
    std::lock_guard lock(page_mutex);
    // A new window whose label is already taken is refused. Otherwise its configuration is
    // recorded before it is returned, so the window's later callbacks find it.
    if (window_configs.contains(created->label)) return std::nullopt;
    window_configs[created->label] = *created;
    return created;
  }

  void on_title_changed(const std::string& label, const std::string& title) override {
    auto config = config_of(label);
    if (!config || !config->title_handler) return;
    try {
      config->title_handler(Webview(weak_from_this(), label), title);
    } catch (...) {
    }
  }

  bool on_download(const std::string& label, DownloadEvent& event) override {
    auto config = config_of(label);
    // False when there is no handler or when it throws.
    if (!config || !config->download_handler) return false;
    try {
      return config->download_handler(Webview(weak_from_this(), label), event);
    } catch (...) {
      return false;
    }
  }

  void on_menu_event(const std::string& id) override {
    if (!menu_event) return;
    try {
      menu_event(app(), id);
    } catch (...) {
    }
  }

  // Runs the exit hook, if one is set, while the loop is ending; like the menu and second-instance
  // hooks, it has its exceptions ignored.
  void on_loop_ending() override {
    if (!exit_hook) return;
    try {
      exit_hook(app());
    } catch (...) {
    }
  }

  void on_second_instance(std::vector<std::string> launch_args, std::string launch_cwd) override {
    if (!second_instance) return;
    try {
      second_instance(app(), std::move(launch_args), std::move(launch_cwd));
    } catch (...) {
    }
  }

  std::string application_name() const override { return context.config.product_name; }
  std::optional<IconImage> default_window_icon() const override {
    return context.default_window_icon;
  }
};

// ---- handles ----

namespace {
std::shared_ptr<Core> lock_core(const std::weak_ptr<Core>& weak) {
  return weak.lock();
}
// The result every handle operation returns once the core is gone.
const Result kGone = std::unexpected(std::string("The application has ended."));
}  // namespace

App Window::app() const {
  return App(lock_core(core_));
}

Result Window::change(std::function<Result(Backend&)> op) const {
  // On the main thread, the operation runs and its result is returned. Elsewhere it is posted and
  // success is returned at once, so a later backend failure is not reported. The posted task keeps
  // the core alive until it runs.
  auto core = lock_core(core_);
  if (!core) return kGone;
  if (core->backend->is_main_thread()) return op(*core->backend);
  core->backend->post_main([core, op = std::move(op)] { (void)op(*core->backend); });
  return {};
}

Result Window::show() const {
  return change([l = label_](Backend& b) { return b.show(l); });
}
Result Window::hide() const {
  return change([l = label_](Backend& b) { return b.hide(l); });
}
Result Window::close() const {
  return change([l = label_](Backend& b) { return b.close_window(l); });
}
Result Window::destroy() const {
  return change([l = label_](Backend& b) { return b.destroy_window(l); });
}
Result Window::set_focus() const {
  return change([l = label_](Backend& b) { return b.focus(l); });
}
Result Window::set_minimized(bool v) const {
  return change([l = label_, v](Backend& b) { return b.set_minimized(l, v); });
}
Result Window::set_maximized(bool v) const {
  return change([l = label_, v](Backend& b) { return b.set_maximized(l, v); });
}
Result Window::set_fullscreen(bool v) const {
  return change([l = label_, v](Backend& b) { return b.set_fullscreen(l, v); });
}
Result Window::set_title(std::string title) const {
  return change([l = label_, t = std::move(title)](Backend& b) { return b.set_title(l, t); });
}
Result Window::set_rect(Rect rect) const {
  return change([l = label_, rect](Backend& b) { return b.set_rect(l, rect); });
}
Result Window::show_message(UserMessage message) const {
  return change([l = label_, m = std::move(message)](Backend& b) { return b.show_message(l, m); });
}
// Reads need an answer, so they run on the main thread synchronously instead of being posted.
std::expected<WindowState, std::string> Window::state() const {
  auto core = lock_core(core_);
  if (!core) return std::unexpected(kGone.error());
  return App(core).run_on_main_sync([l = label_](Backend& b) { return b.window_state(l); });
}
std::expected<Monitor, std::string> Window::current_monitor() const {
  auto core = lock_core(core_);
  if (!core) return std::unexpected(kGone.error());
  return App(core).run_on_main_sync([l = label_](Backend& b) { return b.current_monitor(l); });
}

App Webview::app() const {
  return App(lock_core(core_));
}

Result Webview::change(std::function<Result(Backend&)> op) const {
  auto core = lock_core(core_);
  if (!core) return kGone;
  if (core->backend->is_main_thread()) return op(*core->backend);
  core->backend->post_main([core, op = std::move(op)] { (void)op(*core->backend); });
  return {};
}
std::expected<std::string, std::string> Webview::url() const {
  auto core = lock_core(core_);
  if (!core) return std::unexpected(kGone.error());
  return App(core).run_on_main_sync([l = label_](Backend& b) { return b.url(l); });
}
Result Webview::navigate(std::string url) const {
  return change([l = label_, u = std::move(url)](Backend& b) { return b.navigate(l, u); });
}
Result Webview::reload() const {
  return change([l = label_](Backend& b) { return b.reload(l); });
}
Result Webview::eval(std::string script) const {
  return change([l = label_, s = std::move(script)](Backend& b) { return b.eval(l, s); });
}
Result Webview::set_zoom(double factor) const {
  return change([l = label_, factor](Backend& b) { return b.set_zoom(l, factor); });
}

// The counter and its mutex sit behind a shared pointer, so copies of a channel share one
// sequence.
Channel::Channel(std::weak_ptr<Core> core, std::string label, std::uint32_t id)
    : core_(std::move(core)),
      label_(std::move(label)),
      id_(id),
      next_(std::make_shared<std::pair<std::mutex, std::uint64_t>>()) {}

Result Channel::send(std::string json) const {
  auto core = lock_core(core_);
  if (!core) return kGone;
  // The index is taken and the delivery queued under one lock, so the page sees send order.
  std::lock_guard lock(next_->first);
  // Indexes start at 0 and grow by one per send.
  std::uint64_t index = next_->second++;
  auto deliver = [core, label = label_, id = id_, index, json = std::move(json)] {
    core->backend->deliver_channel(label, id, index, json);
  };
  core->backend->post_main(std::move(deliver));
  return {};
}

// ---- App ----

std::string App::state_not_managed(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" +
         std::string(command) + "`. You must call `.manage()` before using this command";
}

// Null when no record of the type was registered.
std::shared_ptr<void> App::state_by_type(std::type_index type) const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}
std::shared_ptr<void> App::service_by_type(std::type_index type) const {
  std::lock_guard lock(core_->registry_mutex);
  auto it = core_->services.find(type);
  return it == core_->services.end() ? nullptr : it->second;
}
void App::provide_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->registry_mutex);
  core_->services[type] = std::move(value);
}

const AppContext& App::context() const {
  return core_->context;
}
std::shared_ptr<PageWork> App::page_work(const std::string& webview_label) const {
  return core_->page_work(webview_label);
}

Runtime& App::runtime() const {
  return *core_->runtime;
}
const Clock& App::clock() const {
  return core_->runtime->clock();
}
Backend& App::backend() const {
  return *core_->backend;
}
bool App::on_main_thread() const {
  return core_->backend->is_main_thread();
}

void App::run_on_main(std::function<void()> fn) const {
  if (on_main_thread()) {
    fn();
  } else {
    core_->backend->post_main(std::move(fn));
  }
}

std::optional<Window> App::get_window(const std::string& label) const {
  // Asks the backend for its window labels on the main thread and searches them; a handle is made
  // only for a label that exists now.
  auto labels = run_on_main_sync([](Backend& b) { return b.window_labels(); });
  for (const auto& l : labels)
    if (l == label) return Window(core_, label);
  return std::nullopt;
}
std::optional<Webview> App::get_webview(const std::string& label) const {
  // A webview is found through the window that has the same label.
  if (get_window(label)) return Webview(core_, label);
  return std::nullopt;
}

Result App::create_window(WindowConfig config) const {
  auto core = core_;
  // Runs on the main thread, so the core records the configuration and the backend creates the
  // window there, with the result returned to the caller.
  return run_on_main_sync(
      [core, config = std::move(config)](Backend&) { return core->create_window(config); });
}

Result App::set_app_menu(MenuBar menu) const {
  return run_on_main_sync([menu = std::move(menu)](Backend& b) { return b.set_app_menu(menu); });
}

void App::exit(int code) const {
  auto core = core_;
  // Posted when called from another thread; the call returns without waiting.
  run_on_main([core, code] { core->backend->request_exit(code); });
}

void App::emit(const std::string& event, const std::string& payload_json) const {
  emit_to("", event, payload_json);
}

void App::emit_to(const std::string& label, const std::string& event,
                  const std::string& payload_json) const {
  auto core = core_;
  // Matching listeners are collected under page_mutex and delivered after it is released, since
  // that lock is never held across a backend call. An empty label means every webview. The event
  // name is escaped, but payload_json goes in as it is, for example
  // {"event":"ready","id":3,"payload":{}}.
  run_on_main([core, label, event, payload_json] {
    std::vector<std::pair<std::string, Listener>> targets;
    {
      std::lock_guard lock(core->page_mutex);
      for (const auto& [webview, list] : core->listeners) {
        if (!label.empty() && webview != label) continue;
        for (const auto& l : list)
          if (l.event == event) targets.emplace_back(webview, l);
      }
    }
    for (const auto& [webview, l] : targets) {
      std::string body = "{\"event\":" + util::json_string(event) +
                         ",\"id\":" + std::to_string(l.id) + ",\"payload\":" + payload_json + "}";
      core->backend->deliver_event(webview, l.handler, body);
    }
  });
}

std::expected<Channel, std::string> App::channel(const std::string& webview_label,
                                                 std::string_view text) const {
  // Accepted text is kChannelPrefix followed only by decimal digits that fit 32 bits. Nothing
  // after the prefix, a sign, or 4294967296 is refused.
  if (!text.starts_with(kChannelPrefix))
    return std::unexpected(std::string("invalid channel value"));
  auto digits = text.substr(kChannelPrefix.size());
  std::uint32_t id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
    return std::unexpected(std::string("invalid channel value"));
  return Channel(core_, webview_label, id);
}

std::optional<int> App::run() const {
  return core_->backend->run_loop();
}

std::vector<std::string> App::trace() const {
  std::lock_guard lock(core_->registry_mutex);
  return core_->trace;
}

// ---- builder ----

AppBuilder::AppBuilder() : core_(std::make_shared<Core>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  core_->trace.push_back("plugin:" + plugin.name);
  core_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::manage_erased(std::type_index type, std::string name,
                                      std::shared_ptr<void> value) {
  // A record is registered once; a second registration of the same type keeps the first.
  if (core_->states.contains(type)) return *this;
  core_->trace.push_back("state:" + name);
  core_->states.emplace(type, std::move(value));
  return *this;
}
AppBuilder& AppBuilder::provide_erased(std::type_index type, std::shared_ptr<void> value) {
  // Unlike manage, a later service of the same type replaces the earlier one, and no trace entry
  // is written.
  core_->services[type] = std::move(value);
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
  core_->trace.push_back("hook:page_load");
  core_->page_load = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
  core_->trace.push_back("hook:window_event");
  core_->window_event = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_permission(PermissionHook hook) {
  core_->trace.push_back("hook:permission");
  core_->permission = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->trace.push_back("hook:setup");
  core_->setup = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(MenuEventHook hook) {
  core_->trace.push_back("hook:menu_event");
  core_->menu_event = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::on_exit(ExitHook hook) {
  // Among the hooks, only the exit hook leaves no trace entry.
  core_->exit_hook = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  core_->trace.push_back("hook:invoke_handler");
  core_->invoke = std::move(handler);
  return *this;
}
const std::vector<std::string>& AppBuilder::trace() const {
  return core_->trace;
}

std::expected<std::optional<App>, std::string> AppBuilder::build(AppContext context,
                                                                 std::shared_ptr<Backend> backend,
                                                                 BuildOptions options) {
  // Without a backend, nothing is touched and an error is returned.
  if (!backend) return std::unexpected(std::string("no backend"));
  auto core = core_;
  core->context = std::move(context);
  core->backend = std::move(backend);
  core->args = std::move(options.args);
  core->cwd = std::move(options.cwd);
  core->fatal_sink = std::move(options.fatal_sink);
  core->exit_grace = options.exit_grace;
  core->runtime = std::make_unique<Runtime>(options.workers, options.blocking_threads,
                                            options.clock, options.page_task_bound);
  // The backend is attached before plugin initialisation, so plugins can already reach it through
  // the App.
  core->backend->attach(core.get());
  core->trace.push_back("build");
  App app(core);
  // Plugins initialise in registration order. An error stops the build with the plugin's name in
  // front of it. False stops the build with no App and no error, and later plugins are not
  // initialised.
  for (auto& plugin : core->plugins) {
    if (!plugin.init) continue;
    auto result = plugin.init(app);
    if (!result) return std::unexpected(plugin.name + ": " + result.error());
    if (!*result) return std::optional<App>();
  }
  return std::optional<App>(app);
}

Plugin single_instance_plugin(SecondInstanceHandler handler) {
  // Stores the handler, then returns the backend's single-instance claim for the configured
  // identifier; a false claim makes build return no App.
  return Plugin{"single-instance",
                [handler = std::move(handler)](App& app) -> std::expected<bool, std::string> {
                  auto& core = *app.core();
                  core.second_instance = handler;
                  return core.backend->claim_single_instance(core.context.config.identifier,
                                                             core.args, core.cwd);
                }};
}

}  // namespace lh::framework
