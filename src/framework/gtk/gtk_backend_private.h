#pragma once
// What the files of the GTK backend share: the per-window and per-download records, the cookie
// saver, and the signal handlers, which are friends of the backend. Main thread only, except where
// a record says otherwise.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/gtk/gtk_backend.h"

namespace lh::framework::gtk {

inline const Result kNoWindow = std::unexpected(std::string("window not found"));

// One line on standard error.
void warn(const std::string& line);

struct GtkBackend::View {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool bridge = false;
  // Bridge webviews: the invoke keys whose calls are taken. The newest is in the installed shim
  // and goes to the next document; until that document commits, the current one keeps its own.
  std::vector<std::string> invoke_keys;
  WebKitUserScript* shim = nullptr;  // the installed shim, with invoke_keys.back()
  // Calls whose text is still arriving in pieces, by the page's call number.
  struct PartialCall {
    std::string command;
    std::string args;
    bool has_args = true;
    std::size_t counted = 0;  // bytes counted in partial_bytes
  };
  std::map<std::uint32_t, PartialCall> partial_calls;
  std::size_t partial_bytes = 0;
  // While a navigation is decided: the address it goes to, which url() reports meanwhile.
  std::optional<std::string> deciding_url;
  // The first page, held back while saved cookies are put back.
  std::optional<std::string> pending_url;
  // The next load start is one the host asked for; a load started that the host has not heard of
  // yet (its address is still to come).
  bool host_load = false;
  bool start_unreported = false;
  std::string address_at_start;  // the view's address when that load started
  // data: addresses whose navigation was refused but went on so that WebKit could make them a
  // download; their documents are refused when they answer.
  std::vector<std::string> refused_documents;
  // Page events the window's configuration has handlers for (the host is asked only for those).
  bool asks_navigation = false;
  bool asks_new_window = false;
  bool asks_download = false;
  // How a page's new window is shown once WebKit has it ready.
  bool visible = true;
  bool focus = true;
  // The inner sizes (the webview's area): the window is as much larger as its menu bar.
  Size size;
  std::optional<Size> min_size;
  // The outer size asked of a window on screen that the X server has not confirmed yet: what the
  // window reports meanwhile. `asked_from`: its size when asked, which reports of earlier
  // requests still carry.
  std::optional<Size> asked_outer;
  Size asked_from;
};

// A download that reached a webview with a download handler.
struct GtkBackend::Download {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string url;
  bool asked = false;   // the handler saw Requested
  bool failed = false;  // "failed" came before "finished"
};

// ---- cookie saving on a thread of its own (the Secret Service call blocks) ----

struct GtkBackend::CookieSaver {
  std::shared_ptr<platform::CredentialStore> store;
  std::string service;
  std::string entry;
  // Guards latest and stop; leaf lock, never held during a store call.
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<std::string> latest;
  bool stop = false;
  std::string written;
  std::thread thread;

  CookieSaver(std::shared_ptr<platform::CredentialStore> s, std::string svc, std::string e,
              std::string restored);
  ~CookieSaver();
  // Only the newest snapshot matters; older ones waiting are replaced.
  void submit(std::string text);
  void loop();
};

// Loads `url` in the view for the host.
void load_page(GtkBackend::View& view, const std::string& url);

// Gives a bridge webview the page shim and the script message handler.
void install_page_bridge(GtkBackend::View& view);
// A new invoke key in the shim for the bridge webview's next document.
void renew_invoke_key(GtkBackend::View& view);
// The bridge webview's new document has committed: only the newest key stays, and calls of the
// old document still arriving in pieces are dropped.
void settle_invoke_key(GtkBackend::View& view);
// Drops what a bridge webview holds of its page bridge (before the webview goes).
void release_page_bridge(GtkBackend::View& view);
// Whether a bridge webview may show `url`: the application's own pages only.
bool is_own_page(std::string_view url);

struct Callbacks {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data);
  static void load_changed(WebKitWebView* webview, WebKitLoadEvent event, GtkBackend::View* view);
  static void report_load_start(GtkBackend::View* view);
  static void on_uri(GObject*, GParamSpec*, gpointer data);
  static gboolean refuse_document(WebKitPolicyDecision* decision, GtkBackend::View* view);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                       gpointer data);
  static void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void script_message(JSCValue* value, WebKitScriptMessageReply* reply,
                             GtkBackend::View* view);
  static void on_title(GObject*, GParamSpec*, gpointer data);
  static GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action, gpointer data);
  static void on_ready_to_show(WebKitWebView*, gpointer data);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  static gboolean on_unwanted_destination(WebKitDownload* download, gchar*, gpointer);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data);
  static void on_download_failed(WebKitDownload*, GError*, gpointer data);
  static void on_download_finished(WebKitDownload* download, gpointer data);
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data);
  static void asset_request(WebKitURISchemeRequest* request, GtkBackend* self);
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data);
  static void on_activate(GApplication*, gpointer);
  static void on_cookies_changed(WebKitCookieManager*, gpointer data);
  static void on_all_cookies(GObject* source, GAsyncResult* result, gpointer data);
};

}  // namespace lh::framework::gtk
