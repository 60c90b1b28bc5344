#pragma once
// The interface between the framework and a windowing backend (headless for tests, GTK/WebKitGTK
// for the product). Every method except post_main/is_main_thread is called on the main thread only;
// the framework's handles marshal calls from other threads through post_main.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/ipc.h"
#include "framework/menu_model.h"

namespace lh::framework {

using Result = std::expected<void, std::string>;

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Rect {
  Point position;
  Size size;
};
struct Monitor {
  Rect bounds;
  Rect work_area;
  double scale = 1.0;
};

// Kinds of a webview permission request; the numbers are fixed.
enum class PermissionKind : int {
  Microphone = 0,
  Camera = 1,
  Geolocation = 2,
  Notifications = 3,
  ClipboardRead = 4,
  MidiSysex = 6,
  OtherSensors = 7,
  LocalFonts = 9,
  WindowManagement = 10,
  MultipleAutomaticDownloads = 12,
  FileReadWrite = 13,
  Autoplay = 14,
  Other = 15,
};
enum class PermissionVerdict : int { Allow = 0, Deny = 1, Default = 2 };

class Webview;
class Window;
struct WindowConfig;

// A page's request for a new window (window.open, a link with a target). Position and size are
// the page's window features, in logical pixels, when it gave them.
struct NewWindowRequest {
  std::string url;
  std::optional<Point> position;
  std::optional<Size> size;
};

enum class PageLoadEvent { Started, Finished };

enum class DownloadEventKind { Requested, Finished };
// Requested: `destination` is the proposed path, which the handler may replace. Finished:
// `destination` is the final path (empty when none) and `success` tells whether the file is whole.
struct DownloadEvent {
  DownloadEventKind kind = DownloadEventKind::Requested;
  std::string url;
  std::string destination;
  bool success = false;
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  std::string url;               // absolute URL, or a path served from the application's assets
  Size size{800, 600};           // the inner size (the page's area)
  std::optional<Size> min_size;  // the smallest inner size
  bool center = false;
  bool maximized = false;
  bool visible = true;
  bool resizable = true;
  bool focus = true;
  bool decorations = true;
  bool fullscreen = false;
  bool create_at_start = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  // Asked first for this webview's permission requests; Default passes on to the app hook.
  std::function<PermissionVerdict(const Webview&, PermissionKind)> permission_handler;
  // Asked on a close request; returning false holds the close back.
  std::function<bool(const Window&)> close_handler;

  // Runs at the start of every top-level document of this webview, before the page's scripts.
  std::string initialization_script;
  // Each navigation of this webview (a backend that cannot tell frames apart asks for frame
  // navigations too); false cancels it. `user_gesture`: the user started it (a click, a key).
  // Unset: every navigation proceeds.
  std::function<bool(const Webview&, const std::string& url, bool user_gesture)> navigation_handler;
  // A page's request for a new window: the window to create (the backend loads the request into
  // it, as the page's new window), or nothing to refuse. Unset: refused.
  std::function<std::optional<WindowConfig>(const Webview&, const NewWindowRequest&)>
      new_window_handler;
  // This webview's page loads, before the application-wide page-load hook.
  std::function<void(const Webview&, const std::string& url, PageLoadEvent)> page_load_handler;
  // Each change of the document title.
  std::function<void(const Webview&, const std::string& title)> title_handler;
  // Requested: true lets the download go on (to event.destination). Finished: the answer is
  // ignored. Unset: every download is refused.
  std::function<bool(const Webview&, DownloadEvent&)> download_handler;
};

// A message for the user about something a window was doing, shown on that window.
struct UserMessage {
  std::string title;   // of the message's own window
  std::string text;    // what happened
  std::string detail;  // why
};

// The program's icon as an image file (SVG or a raster format the toolkit reads).
struct IconImage {
  std::string mime_type;
  std::string bytes;
};

// A window's sizes: the inner size is the page's area (its webview); the outer size is the whole
// window the program draws, the menu bar included (the window manager's frame is outside both).
struct WindowState {
  std::string title;
  Rect rect;  // the outer position and the inner size, as set_rect takes them
  Size outer_size;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
};

enum class CookieSameSite : std::uint8_t { Unset, Strict, Lax, None };

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = true;
  bool http_only = false;
  std::optional<std::int64_t> expires_unix;          // none: a session cookie
  CookieSameSite same_site = CookieSameSite::Unset;  // Unset: the store's own default
};

// What the backend reports to the framework (implemented by the framework's app core).
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void on_ready() = 0;
  virtual void on_page_call(const std::string& webview_label, std::string command, Payload payload,
                            std::uint32_t callback, std::uint32_t error) = 0;
  // Returns whether the window may close (false: held back).
  virtual bool on_close_requested(const std::string& window_label) = 0;
  virtual void on_window_destroyed(const std::string& window_label) = 0;
  // The webview's document is gone, replaced by another: its calls are no longer awaited.
  virtual void on_document_gone(const std::string& webview_label) = 0;
  virtual void on_page_load(const std::string& webview_label, const std::string& url,
                            PageLoadEvent event) = 0;
  virtual PermissionVerdict on_permission(const std::string& webview_label,
                                          PermissionKind kind) = 0;
  // Site-page events of webviews with their own handlers (see WindowConfig).
  virtual bool on_navigation(const std::string& webview_label, const std::string& url,
                             bool user_gesture) = 0;
  // The created window's configuration, already registered with the framework; the backend must
  // create it (as the page's new window) or report the failure through on_window_destroyed.
  virtual std::optional<WindowConfig> on_new_window(const std::string& webview_label,
                                                    const NewWindowRequest& request) = 0;
  virtual void on_title_changed(const std::string& webview_label, const std::string& title) = 0;
  virtual bool on_download(const std::string& webview_label, DownloadEvent& event) = 0;
  virtual void on_menu_event(const std::string& id) = 0;
  virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
  // The icon of every window and of the About box; none leaves the toolkit's default.
  virtual std::optional<IconImage> default_window_icon() const { return std::nullopt; }
  // The name the desktop shows for the application (notifications, ...); empty leaves the
  // toolkit's own.
  virtual std::string application_name() const { return {}; }
  // The event loop is over; on the main thread, before the cookie store is saved for the last time
  // (and before on_loop_ended).
  virtual void on_loop_ending() {}
  // The event loop is over: finish the background work that may still reach the app. Called off
  // the main thread while the backend keeps running main-thread jobs, so tasks waiting on the
  // main thread can end.
  virtual void on_loop_ended() {}
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Any thread.
  virtual bool is_main_thread() const = 0;
  virtual void post_main(std::function<void()> fn) = 0;

  virtual void attach(BackendHost* host) = 0;
  // Single instance: true when this process is the first. Otherwise the arguments and working
  // directory have been handed to the running instance and this process must end with code 0.
  virtual bool claim_single_instance(const std::string& identifier,
                                     const std::vector<std::string>& args,
                                     const std::string& cwd) = 0;
  // Runs the event loop: reports on_ready once it runs, returns the exit code when it ends.
  // A test-driven backend may return nullopt while the loop stays under the test's control.
  virtual std::optional<int> run_loop() = 0;
  virtual void request_exit(int code) = 0;
  // Origin of the application's own pages (the embedded front end).
  virtual std::string asset_origin() const = 0;

  virtual Result create_window(const WindowConfig& config) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result close_window(const std::string& label) = 0;  // asks, as a user would
  virtual Result destroy_window(const std::string& label) = 0;
  virtual Result show(const std::string& label) = 0;
  virtual Result hide(const std::string& label) = 0;
  virtual Result focus(const std::string& label) = 0;
  virtual Result set_minimized(const std::string& label, bool minimized) = 0;
  virtual Result set_maximized(const std::string& label, bool maximized) = 0;
  virtual Result set_fullscreen(const std::string& label, bool fullscreen) = 0;
  virtual Result set_title(const std::string& label, const std::string& title) = 0;
  // Moves the window to the outer position and gives its page the inner size of `rect`.
  virtual Result set_rect(const std::string& label, const Rect& rect) = 0;
  virtual std::expected<WindowState, std::string> window_state(const std::string& label) const = 0;
  virtual std::expected<Monitor, std::string> current_monitor(const std::string& label) const = 0;
  virtual Result set_app_menu(const MenuBar& menu) = 0;
  // Shows `message` on the window without waiting for the user, who closes it. A window shows one
  // at a time: a further message replaces the texts of the one still open.
  virtual Result show_message(const std::string& label, const UserMessage& message) = 0;

  virtual Result navigate(const std::string& label, const std::string& url) = 0;
  virtual Result reload(const std::string& label) = 0;
  virtual Result eval(const std::string& label, const std::string& script) = 0;
  virtual Result set_zoom(const std::string& label, double factor) = 0;
  virtual std::expected<std::string, std::string> url(const std::string& label) const = 0;
  virtual std::expected<std::string, std::string> page_title(const std::string& label) const = 0;

  // The one cookie store that every webview shares.
  virtual Result set_cookie(const Cookie& cookie) = 0;
  virtual std::expected<std::vector<Cookie>, std::string> cookies_for(
      const std::string& url) const = 0;
  virtual Result delete_cookie(const Cookie& cookie) = 0;
  // Clears the browsing data of the profile that every webview shares (its cookies among it),
  // asked through the webview `label`. A backend without it answers a failure.
  virtual Result clear_browsing_data(const std::string& label) {
    return std::unexpected("clearing the browsing data is not supported (" + label + ")");
  }

  // Deliveries to pages.
  virtual void answer_call(const std::string& label, std::uint32_t callback, std::uint32_t error,
                           bool ok, const std::string& json) = 0;
  virtual void deliver_event(const std::string& label, std::uint32_t handler,
                             const std::string& event_json) = 0;
  virtual void deliver_channel(const std::string& label, std::uint32_t channel, std::uint64_t index,
                               const std::string& json) = 0;
};

}  // namespace lh::framework
