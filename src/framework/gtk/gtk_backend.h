#pragma once
// The product's backend: GTK3 windows with WebKitGTK 4.1 webviews.
//
// - One GApplication (G_APPLICATION_HANDLES_COMMAND_LINE) keeps a single instance per session
//   bus: a later launch hands its arguments and working directory to the running one and ends
//   with code 0 before any window exists. Without a session bus GLib cannot tell instances apart;
//   every launch then runs on its own (a line on standard error says so).
// - One WebKitWebContext over an ephemeral WebKitWebsiteDataManager serves every webview, so the
//   cookie store is shared and lives in memory. With a credential store given, its persistent
//   cookies are saved there on every change (one entry, see Options) and put back before the first
//   site page loads (read once the program's own first page has loaded); they never sit on disk in
//   the clear.
// - The application's own pages come from the custom scheme "lanternhook" (secure, CORS-enabled)
//   with their Content-Security-Policy as a response header.
// - Only the bridge webviews (Options::bridge_labels) get the page shim and the script message
//   handler, each in its own WebKitUserContentManager. A call's identity is the webview whose
//   manager received it and that webview's current URL; each call is answered once through its
//   own WebKitScriptMessageReply, so an answer can only reach the document that asked.
// - A page's new window ("create") is a new webview related to its opener, with the window
//   configuration the host answered and a content manager of its own, never with the bridge.
// - Downloads go only where the webview's download handler says; the rest are cancelled.
//
// Every GTK/WebKit call happens on the main thread (the one that created the backend); other
// threads reach it through post_main.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/menu_model.h"
#include "platform/credential_store.h"
#include "platform/memory_folder.h"

namespace lh::framework::gtk {

inline constexpr const char* kAssetScheme = "lanternhook";
// The application's own pages: a host under our scheme that no site can have, so that no site's
// address is ever "'self'" for them.
inline constexpr const char* kAssetOrigin = "lanternhook://app.invalid";
inline constexpr const char* kBridgeHandler = "lanternhook";

class GtkBackend final : public Backend {
 public:
  struct TrustedCertificate {
    std::string host;
    std::string pem;  // the one certificate WebKit accepts for `host`
  };
  struct Options {
    // The application's own pages, served under kAssetOrigin.
    std::shared_ptr<const AssetProvider> assets;
    // Webviews with the command bridge (their pages can reach the command gate).
    std::set<std::string> bridge_labels = {"main"};
    // Development certificates trusted for one host each (never a blanket exception).
    std::vector<TrustedCertificate> trusted_certificates;
    // Where the persistent cookies are kept between runs; none keeps them for this run only.
    std::shared_ptr<platform::CredentialStore> cookie_store;
    std::string cookie_service;  // empty: the application identifier
    std::string cookie_entry = "webview-cookies";
    // Origins whose pages may show desktop notifications without asking (the site's); whether a
    // webview's notification is shown is still the host's permission rule, asked each time.
    std::vector<std::string> notification_origins;
  };

  GtkBackend();
  explicit GtkBackend(Options options);
  ~GtkBackend() override;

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

  // ---- for tests and benchmarks (main thread) ----
  WebKitWebView* webview(const std::string& label) const;
  GtkWindow* gtk_window(const std::string& label) const;
  // The private folder in memory that holds WebKit's site data; none where WebKit keeps it all in
  // memory itself (and then refuses notifications).
  std::optional<std::string> webview_data_folder() const;
  // The GL renderer found at start (none: no GL), and whether the webviews keep WebKit's hardware
  // acceleration on it.
  const std::optional<std::string>& gl_renderer() const { return gl_renderer_; }
  bool hardware_acceleration() const { return accelerate_; }
  const std::optional<MenuBar>& app_menu() const { return menu_; }
  // Calls still waiting for their answer.
  std::size_t pending_calls() const { return replies_.size(); }

  struct View;
  struct CookieSaver;
  struct Download;

 private:
  friend struct Callbacks;
  // The saved cookies' text as read from the credential store (none: nothing saved yet).
  using StoredCookies = std::expected<std::optional<std::string>, std::string>;
  void ensure_application(const std::string& identifier, bool unique);
  void start();
  // After the loop: lets the host join its tasks while main-thread jobs still run.
  void finish_background_work();
  void ensure_context();
  void restore_cookies();
  // Starts reading the saved cookies (once).
  void begin_cookie_read();
  // Puts the read cookies back (once), waiting for the read if it is not done yet.
  void apply_restore_once();
  void apply_restored_cookies(const std::string& service, StoredCookies stored);
  void finish_restore(bool saving);
  // Runs the main loop until the saved cookies are back.
  void await_restore() const;
  void schedule_cookie_save();
  // Adds or deletes one cookie through the shared cookie manager and waits for the answer.
  using CookieStart = void (*)(WebKitCookieManager*, SoupCookie*, GCancellable*,
                               GAsyncReadyCallback, gpointer);
  using CookieFinish = gboolean (*)(WebKitCookieManager*, GAsyncResult*, GError**);
  Result change_cookie(const Cookie& cookie, CookieStart start, CookieFinish finish,
                       const char* refused);
  // Puts the menu bar on the window; true when the window got it now.
  bool install_menu(View& view);
  // A window with its webview, not yet shown nor loading; `related` is the opener of a page's new
  // window (WebKit then delivers the page's request into it).
  std::expected<View*, std::string> build_view(const WindowConfig& config, bool bridge,
                                               WebKitWebView* related);
  void forget_download(WebKitDownload* download);
  // Keeps a page call's reply until its answer; the number the host answers it by.
  std::uint32_t register_reply(const std::string& label, WebKitScriptMessageReply* reply);
  // Lets go of the replies of `label`'s calls: its document or its window went away.
  void drop_replies(const std::string& label);
  View* find(const std::string& label) const;
  std::string resolve_url(const std::string& url) const;
  void forget_view(View& view);
  // Runs the default main context until `done` holds (async WebKit calls on the main thread).
  void wait_for(const bool& done) const;

  Options options_;
  std::thread::id main_thread_;
  BackendHost* host_ = nullptr;  // main thread only
  GApplication* app_ = nullptr;
  bool started_ = false;
  bool held_ = false;
  bool loop_ended_ = false;  // the loop has returned: no window may be built any more
  std::optional<int> exit_code_;
  std::string identifier_;
  // Whether the page at `uri` is of one of Options::notification_origins.
  bool may_notify(const gchar* uri) const;
  WebKitWebContext* context_ = nullptr;
  std::optional<platform::MemoryFolder> data_folder_;  // outlives context_
  // Asked off the main thread while the toolkit starts; read once, before the first webview.
  std::future<std::optional<std::string>> renderer_probe_;
  std::optional<std::string> gl_renderer_;
  bool accelerate_ = true;
  bool acceleration_decided_ = false;
  // Decides once (waiting for the probe then), before the first webview is made.
  bool decide_acceleration();
  WebKitCookieManager* cookies_ = nullptr;
  gulong cookies_changed_ = 0;
  // Saved cookies are being read or put back: site pages wait, and so do cookie operations.
  bool restoring_ = false;
  bool restore_applying_ = false;
  std::string restore_service_;
  std::future<StoredCookies> restore_read_;
  std::thread restore_thread_;  // reads the saved cookies; joined when the backend goes
  bool cookie_fetch_running_ = false;
  bool cookie_fetch_again_ = false;
  std::unique_ptr<CookieSaver> saver_;
  std::map<std::string, std::unique_ptr<View>> views_;
  std::vector<std::string> view_order_;
  std::optional<MenuBar> menu_;

  // Only the reply itself: nothing of the message's JavaScript context outlives the message.
  struct PendingReply {
    std::string label;
    WebKitScriptMessageReply* reply = nullptr;
  };
  std::map<std::uint32_t, PendingReply> replies_;                   // main thread only
  std::map<WebKitDownload*, std::unique_ptr<Download>> downloads_;  // main thread only
  std::uint32_t next_call_ = 1;

  struct MainQueue;
  std::shared_ptr<MainQueue> queue_;  // shared with posted wake-ups, which may outlive us
  // Runs `fn` on the main thread as a source of its own, outside the ordered queue: a job of the
  // queue that waits in a nested loop (for the saved cookies, say) cannot hold it back. Any
  // thread; dropped once the queue is closed (its backend is gone).
  static void post_alone(const std::shared_ptr<MainQueue>& queue, std::function<void()> fn);
};

}  // namespace lh::framework::gtk
