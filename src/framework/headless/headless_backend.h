#pragma once
// The in-process backend for tests: a deterministic main-thread queue that the test drives, windows
// and webviews as records, one shared cookie jar, event injectors that return the handlers'
// answers, an ordered operation log and failure injection.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.h"

namespace lh::framework::headless {

struct WindowRecord {
  WindowConfig config;
  WindowState state;
  std::string url;
  std::string page_title;
  double zoom = 1.0;
  std::vector<std::string> scripts;
  int reloads = 0;
};

struct Answer {
  bool ok = false;
  std::string json;
};

struct DeliveredEvent {
  std::string label;
  std::uint32_t handler = 0;
  std::string json;
};

struct ChannelMessage {
  std::string label;
  std::uint32_t channel = 0;
  std::uint64_t index = 0;
  std::string json;
};

class HeadlessBackend final : public Backend {
 public:
  struct Options {
    // run_loop(): false keeps the loop under the test's control (run_loop returns nullopt after the
    // ready step); true processes work until an exit is requested or nothing is left to do.
    bool exit_when_idle = false;
    std::string asset_origin = "lh-app://localhost";
    Monitor monitor{{{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0};
    // The height of the menu bar every window gets once the application has a menu (as the GTK
    // backend's windows do): it counts in a window's outer size, never in its page's inner size.
    int menu_bar_height = 0;
    // Another instance is running: claim_single_instance hands over and answers false.
    bool other_instance_running = false;
  };

  HeadlessBackend();
  explicit HeadlessBackend(Options options);

  // ---- Backend ----
  bool is_main_thread() const override;
  void post_main(std::function<void()> fn) override;
  void attach(BackendHost* host) override;
  bool claim_single_instance(const std::string& identifier, const std::vector<std::string>& args,
                             const std::string& cwd) override;
  std::optional<int> run_loop() override;
  void request_exit(int code) override;
  std::string asset_origin() const override;
  Result create_window(const WindowConfig& config) override;
  std::vector<std::string> window_labels() const override;
  Result close_window(const std::string& label) override;
  Result destroy_window(const std::string& label) override;
  Result show(const std::string& label) override;
  Result hide(const std::string& label) override;
  Result focus(const std::string& label) override;
  Result set_minimized(const std::string& label, bool minimized) override;
  Result set_maximized(const std::string& label, bool maximized) override;
  Result set_fullscreen(const std::string& label, bool fullscreen) override;
  Result set_title(const std::string& label, const std::string& title) override;
  Result set_rect(const std::string& label, const Rect& rect) override;
  std::expected<WindowState, std::string> window_state(const std::string& label) const override;
  std::expected<Monitor, std::string> current_monitor(const std::string& label) const override;
  Result set_app_menu(const MenuBar& menu) override;
  Result show_message(const std::string& label, const UserMessage& message) override;
  Result navigate(const std::string& label, const std::string& url) override;
  Result reload(const std::string& label) override;
  Result eval(const std::string& label, const std::string& script) override;
  Result set_zoom(const std::string& label, double factor) override;
  std::expected<std::string, std::string> url(const std::string& label) const override;
  std::expected<std::string, std::string> page_title(const std::string& label) const override;
  Result set_cookie(const Cookie& cookie) override;
  std::expected<std::vector<Cookie>, std::string> cookies_for(
      const std::string& url) const override;
  Result delete_cookie(const Cookie& cookie) override;
  Result clear_browsing_data(const std::string& label) override;
  void answer_call(const std::string& label, std::uint32_t callback, std::uint32_t error, bool ok,
                   const std::string& json) override;
  void deliver_event(const std::string& label, std::uint32_t handler,
                     const std::string& event_json) override;
  void deliver_channel(const std::string& label, std::uint32_t channel, std::uint64_t index,
                       const std::string& json) override;

  // ---- driving (main thread: the thread that created the backend) ----
  // Runs every queued main-thread job; returns how many ran.
  std::size_t pump();
  // Pumps until `done()` holds or `timeout` passes; returns done(). The default bound is for the
  // state a test waits for on two loaded cores, not a measure of how long it should take.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(240));
  // The event loop ends as the GTK backend's does: the host's last word on this thread, then its
  // background work (the runtime's shutdown) on another thread while main-thread jobs are still
  // run here.
  void end_loop();

  // ---- injectors: each runs the framework's handling at once and returns its answer ----
  // A page call; returns the callback id whose answer answer() reports.
  std::uint32_t invoke(const std::string& label, const std::string& command,
                       const std::string& json_payload);
  std::uint32_t invoke_bytes(const std::string& label, const std::string& command,
                             std::vector<std::uint8_t> bytes);
  // A user's close request: true when the window closed (and was destroyed).
  bool request_close(const std::string& label);
  void inject_destroyed(const std::string& label);
  // A page load: Started also sets the webview's URL.
  void inject_page_load(const std::string& label, const std::string& url, PageLoadEvent event);
  PermissionVerdict inject_permission(const std::string& label, PermissionKind kind);
  // A top-level navigation the page starts: the handler's answer (true: it proceeds).
  bool inject_navigation(const std::string& label, const std::string& url,
                         bool user_gesture = true);
  // A page's new-window request: the created window's label (it shows the request's URL), or
  // nothing when it was refused.
  std::optional<std::string> inject_new_window(const std::string& label,
                                               const NewWindowRequest& request);
  // The document title changes (also what page_title() reports).
  void inject_title(const std::string& label, const std::string& title);
  // A download event; for Requested, the handler's answer and the destination it chose.
  bool inject_download(const std::string& label, DownloadEvent& event);
  void inject_menu(const std::string& id);
  void inject_second_instance(std::vector<std::string> args, std::string cwd);
  // Changes a webview's URL without a page load (as an in-page navigation would).
  void set_url(const std::string& label, const std::string& url);

  // ---- observation ----
  std::optional<Answer> answer(std::uint32_t callback) const;
  // How many answers reached each callback (an exactly-once check).
  std::size_t answer_count(std::uint32_t callback) const;
  // Answers to calls whose document had gone by then (a new one replaced it, or its window went):
  // dropped as a webview drops them, never in answer(); kept here to show what the page would have
  // heard.
  std::optional<Answer> dropped_answer(std::uint32_t callback) const;
  std::size_t dropped_answer_count() const;
  std::optional<WindowRecord> window(const std::string& label) const;
  std::vector<std::string> ops() const;
  std::vector<DeliveredEvent> events() const;
  std::vector<ChannelMessage> channel_messages() const;
  std::optional<MenuBar> app_menu() const;
  // The messages shown on windows, in order, with the window's label.
  std::vector<std::pair<std::string, UserMessage>> messages() const;
  std::vector<Cookie> all_cookies() const;
  std::optional<int> exit_code() const;
  std::vector<std::vector<std::string>> handed_over_launches() const;

  // Makes the next `count` calls of backend operation `op` (its name in the op log) fail.
  void fail(const std::string& op, std::string error, int count = 1);

 private:
  Result check(const std::string& op);
  std::uint32_t new_call(const std::string& label, const std::string& command, Payload payload);
  // The calls of the label's document are no longer awaited: a new one replaced it, or its window
  // went. forget_calls: the caller holds mutex_.
  void document_gone(const std::string& label);
  void forget_calls(const std::string& label);
  void log(std::string entry);
  WindowRecord* find(const std::string& label);
  // The window's outer size: its inner size and, once there is a menu, the menu bar.
  Size outer_of(Size inner) const;
  const WindowRecord* find(const std::string& label) const;
  BackendHost* host() const;

  Options options_;
  std::thread::id main_thread_;
  // Guards everything below; never held while calling into the host or running a queued job.
  mutable std::mutex mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  BackendHost* host_ = nullptr;
  std::map<std::string, WindowRecord> windows_;
  std::vector<std::string> window_order_;
  std::vector<std::string> ops_;
  std::map<std::uint32_t, std::vector<Answer>> answers_;
  // Calls not answered yet, with the webview that made them; those of a document that is gone.
  std::map<std::uint32_t, std::string> awaited_;
  std::set<std::uint32_t> gone_calls_;
  std::map<std::uint32_t, std::vector<Answer>> dropped_answers_;
  std::vector<DeliveredEvent> events_;
  std::vector<ChannelMessage> channel_messages_;
  std::optional<MenuBar> menu_;
  std::vector<std::pair<std::string, UserMessage>> messages_;
  std::vector<Cookie> cookies_;
  std::optional<int> exit_code_;
  std::map<std::string, std::pair<std::string, int>> failures_;
  std::vector<std::vector<std::string>> handed_over_;
  std::uint32_t next_callback_ = 1;
};

}  // namespace lh::framework::headless
