#pragma once
// The application: one shared, thread-safe handle (App), its builder (plugins, a typed registry of
// state records, hooks, the command handler), window/webview handles, events to pages and channels.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/acl.h"
#include "framework/backend.h"
#include "framework/clock.h"
#include "framework/ipc.h"
#include "framework/menu_model.h"
#include "framework/runtime.h"

namespace lh::framework {

// Demangled name of a type, for traces and error texts.
std::string type_name(const std::type_info& type);

struct Asset {
  std::string mime_type;
  std::string body;  // decoded bytes
  std::string content_security_policy;
};

// Serves the application's own pages (the embedded front end) by path ("/index.html").
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<Asset> lookup(std::string_view path) const = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string dev_content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins = nlohmann::json::object();
  std::vector<std::string> capabilities;
};

struct SemVer {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  AccessTable access;
  std::shared_ptr<const AssetProvider> assets;
  std::optional<IconImage> default_window_icon;
};

enum class WindowEventKind { CloseRequested, Destroyed, Moved, Resized, Focused, Other };

class App;

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // For CloseRequested: holds the close back.
  void prevent_close() const { *prevented_ = true; }
  bool close_prevented() const { return *prevented_; }

 private:
  WindowEventKind kind_;
  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};

struct Core;

// A window by label. A thread-safe proxy: calls from other threads are marshalled to the main
// thread (changes are posted and report success; queries wait for the main thread's answer).
class Window {
 public:
  Window(std::weak_ptr<Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  App app() const;
  Result show() const;
  Result hide() const;
  Result close() const;
  Result destroy() const;
  Result set_focus() const;
  Result set_minimized(bool value) const;
  Result set_maximized(bool value) const;
  Result set_fullscreen(bool value) const;
  Result set_title(std::string title) const;
  Result set_rect(Rect rect) const;
  Result show_message(UserMessage message) const;
  std::expected<WindowState, std::string> state() const;
  std::expected<Monitor, std::string> current_monitor() const;

 private:
  Result change(std::function<Result(Backend&)> op) const;
  std::weak_ptr<Core> core_;
  std::string label_;
};

// A webview by label (windows and their webviews share labels).
class Webview {
 public:
  Webview(std::weak_ptr<Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  App app() const;
  Window window() const { return Window(core_, label_); }
  std::expected<std::string, std::string> url() const;
  Result navigate(std::string url) const;
  Result reload() const;
  Result eval(std::string script) const;
  Result set_zoom(double factor) const;

 private:
  Result change(std::function<Result(Backend&)> op) const;
  std::weak_ptr<Core> core_;
  std::string label_;
};

// An ordered message path to one page; messages arrive in the order of send().
class Channel {
 public:
  Channel(std::weak_ptr<Core> core, std::string label, std::uint32_t id);
  std::uint32_t id() const { return id_; }
  const std::string& webview_label() const { return label_; }
  // Sends one JSON value (text). Fails when the application is gone.
  Result send(std::string json) const;

 private:
  std::weak_ptr<Core> core_;
  std::string label_;
  std::uint32_t id_;
  std::shared_ptr<std::pair<std::mutex, std::uint64_t>> next_;  // mutex guards the index; leaf lock
};

using PageLoadHook = std::function<void(const Webview&, const std::string& url, PageLoadEvent)>;
using WindowEventHook = std::function<void(const Window&, const WindowEvent&)>;
using PermissionHook = std::function<PermissionVerdict(const Webview&, PermissionKind)>;
using SetupHook = std::function<std::expected<void, std::string>(const App&)>;
using MenuEventHook = std::function<void(const App&, const std::string& id)>;
// Runs on the main thread once the event loop has ended, before the cookie store is saved for the
// last time: what it changes there is what the next start finds.
using ExitHook = std::function<void(const App&)>;
// Returns whether the call was handled; when false the call is left untouched and the framework
// rejects it with "Command {} not found".
using InvokeHandler = std::function<bool(const App&, Call&)>;
using SecondInstanceHandler =
    std::function<void(const App&, std::vector<std::string> args, std::string cwd)>;

struct Plugin {
  std::string name;
  // Runs while the application is built, in registration order. An error fails the build; false
  // ends the process with code 0 before any window exists (a second instance).
  std::function<std::expected<bool, std::string>(App&)> init;
};

// The single-instance plugin: a later launch hands its arguments to the running one and ends.
Plugin single_instance_plugin(SecondInstanceHandler handler);

struct BuildOptions {
  std::vector<std::string> args;
  std::string cwd;
  // The runtime's pools: threads each keeps while idle, and the most page tasks run at once.
  std::size_t workers = 4;
  std::size_t blocking_threads = 2;
  std::size_t page_task_bound = kMaxPageTasks;
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  // How long farewell work (Runtime::spawn_farewell) may go on once the event loop has ended.
  std::chrono::nanoseconds exit_grace{};
  // Where the fatal start-up lines go (standard error by default).
  std::function<void(std::string_view)> fatal_sink;
};

class App {
 public:
  explicit App(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // Registered state records by type.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_by_type(typeid(T)));
  }
  // The record, or the "state not managed" error naming the key and the command.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> try_state(std::string_view key,
                                                           std::string_view command) const {
    if (auto s = state<T>()) return s;
    return std::unexpected(state_not_managed(key, command));
  }
  // Services given to the app (not state records): stores, clocks, settings.
  template <class T>
  std::shared_ptr<T> service() const {
    return std::static_pointer_cast<T>(service_by_type(typeid(T)));
  }
  template <class T>
  void provide(std::shared_ptr<T> value) const {
    provide_erased(typeid(T), std::move(value));
  }

  const AppContext& context() const;
  Runtime& runtime() const;
  // The work of the webview's current document, for Runtime::spawn_for_page: it ends with the
  // document.
  std::shared_ptr<PageWork> page_work(const std::string& webview_label) const;
  const Clock& clock() const;
  // The backend; only on the main thread.
  Backend& backend() const;
  bool on_main_thread() const;

  // Runs `fn` on the main thread: at once when already there, else posted.
  void run_on_main(std::function<void()> fn) const;
  // Runs `fn(backend)` on the main thread and waits for its answer. Never call while holding a
  // lock.
  template <class F>
  auto run_on_main_sync(F fn) const -> decltype(fn(std::declval<Backend&>())) {
    using R = decltype(fn(std::declval<Backend&>()));
    if (on_main_thread()) return fn(backend());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    std::weak_ptr<Core> weak = core_;
    run_on_main([promise, fn = std::move(fn), this_app = *this]() mutable {
      promise->set_value(fn(this_app.backend()));
    });
    return future.get();
  }

  std::optional<Window> get_window(const std::string& label) const;
  std::optional<Webview> get_webview(const std::string& label) const;
  Result create_window(WindowConfig config) const;
  Result set_app_menu(MenuBar menu) const;
  // Asks the event loop to end with `code` (any thread).
  void exit(int code) const;

  // Events to pages: to every listening webview, or to one label.
  void emit(const std::string& event, const std::string& payload_json) const;
  void emit_to(const std::string& label, const std::string& event,
               const std::string& payload_json) const;
  // A channel from its text form; fails with "invalid channel value".
  std::expected<Channel, std::string> channel(const std::string& webview_label,
                                              std::string_view text) const;

  // Runs the event loop; gives the exit code, or nullopt while a test drives the loop.
  std::optional<int> run() const;

  // Builder registrations and framework steps in order ("plugin:x", "state:T", "hook:page_load",
  // ...).
  std::vector<std::string> trace() const;
  const std::shared_ptr<Core>& core() const { return core_; }

  static std::string state_not_managed(std::string_view key, std::string_view command);

 private:
  std::shared_ptr<void> state_by_type(std::type_index type) const;
  std::shared_ptr<void> service_by_type(std::type_index type) const;
  void provide_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<Core> core_;
};

class AppBuilder {
 public:
  AppBuilder();
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  AppBuilder& plugin(Plugin plugin);
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), type_name(typeid(T)), std::move(value));
  }
  template <class T>
  AppBuilder& provide(std::shared_ptr<T> value) {
    return provide_erased(typeid(T), std::move(value));
  }
  AppBuilder& on_page_load(PageLoadHook hook);
  AppBuilder& on_window_event(WindowEventHook hook);
  AppBuilder& on_permission(PermissionHook hook);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_menu_event(MenuEventHook hook);
  // Not a start-up step: left out of the trace.
  AppBuilder& on_exit(ExitHook hook);
  AppBuilder& invoke_handler(InvokeHandler handler);
  const std::vector<std::string>& trace() const;

  // Builds the application: takes the context, attaches the backend and initialises the plugins in
  // order. nullopt: a plugin ended the launch (a second instance); the process ends with code 0.
  std::expected<std::optional<App>, std::string> build(AppContext context,
                                                       std::shared_ptr<Backend> backend,
                                                       BuildOptions options = {});

 private:
  AppBuilder& manage_erased(std::type_index type, std::string name, std::shared_ptr<void> value);
  AppBuilder& provide_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<Core> core_;
};

}  // namespace lh::framework
