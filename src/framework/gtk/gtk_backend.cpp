#include "framework/gtk/gtk_backend.h"

#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "framework/gtk/bridge_message.h"
#include "framework/gtk/cookie_codec.h"
#include "framework/gtk/permission_kinds.h"
#include "util/json.h"

#ifdef LH_HAVE_MENU_GTK
#include "framework/gtk/menu_gtk.h"
#endif

// The page shim, embedded from page_shim.js at build time.
extern const char kLhPageShim[];

namespace lh::framework::gtk {

namespace {

const Result kNoWindow = std::unexpected(std::string("window not found"));

void warn(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::int64_t now_unix() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

SameSite same_site_of(SoupCookie* cookie) {
  switch (soup_cookie_get_same_site_policy(cookie)) {
    case SOUP_SAME_SITE_POLICY_LAX:
      return SameSite::Lax;
    case SOUP_SAME_SITE_POLICY_STRICT:
      return SameSite::Strict;
    default:
      return SameSite::None;
  }
}

SoupCookie* soup_cookie_from(const SavedCookie& c) {
  SoupCookie* cookie =
      soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
  soup_cookie_set_secure(cookie, c.secure);
  soup_cookie_set_http_only(cookie, c.http_only);
  soup_cookie_set_same_site_policy(cookie,
                                   c.same_site == SameSite::Strict ? SOUP_SAME_SITE_POLICY_STRICT
                                   : c.same_site == SameSite::Lax  ? SOUP_SAME_SITE_POLICY_LAX
                                                                   : SOUP_SAME_SITE_POLICY_NONE);
  GDateTime* expires = g_date_time_new_from_unix_utc(c.expires_unix);
  soup_cookie_set_expires(cookie, expires);
  g_date_time_unref(expires);
  return cookie;
}

SoupCookie* soup_cookie_from(const Cookie& c) {
  SoupCookie* cookie =
      soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
  soup_cookie_set_secure(cookie, c.secure);
  soup_cookie_set_http_only(cookie, c.http_only);
  if (c.expires_unix) {
    GDateTime* expires = g_date_time_new_from_unix_utc(*c.expires_unix);
    soup_cookie_set_expires(cookie, expires);
    g_date_time_unref(expires);
  }
  return cookie;
}

// Where a download would go unless the handler says otherwise: the suggested file name (its last
// component only) in the user's Downloads folder.
std::string proposed_download_path(const char* suggested) {
  gchar* base = g_path_get_basename(suggested && *suggested ? suggested : "download");
  std::string name = base;
  g_free(base);
  if (name == "." || name == ".." || name == G_DIR_SEPARATOR_S) name = "download";
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!dir) dir = g_get_home_dir();
  gchar* path = g_build_filename(dir, name.c_str(), nullptr);
  std::string out = path;
  g_free(path);
  return out;
}

Cookie cookie_from(SoupCookie* sc) {
  Cookie c;
  c.name = soup_cookie_get_name(sc);
  c.value = soup_cookie_get_value(sc);
  c.domain = soup_cookie_get_domain(sc);
  c.path = soup_cookie_get_path(sc);
  c.secure = soup_cookie_get_secure(sc);
  c.http_only = soup_cookie_get_http_only(sc);
  if (GDateTime* expires = soup_cookie_get_expires(sc))
    c.expires_unix = g_date_time_to_unix(expires);
  return c;
}

}  // namespace

// ---- the main-thread queue ----

struct GtkBackend::MainQueue {
  // Guards jobs, scheduled and closed; leaf lock, never held while a job runs.
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;
  bool closed = false;

  static void post(const std::shared_ptr<MainQueue>& self, std::function<void()> fn) {
    std::lock_guard lock(self->mutex);
    if (self->closed) return;
    self->jobs.push_back(std::move(fn));
    if (self->scheduled) return;
    self->scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(self),
                    [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
  }

  // Runs the jobs queued so far, in the order they were posted.
  static gboolean drain(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex);
      batch.swap(self->jobs);
      self->scheduled = false;
      if (self->closed) batch.clear();
    }
    for (auto& job : batch) {
      try {
        job();
      } catch (...) {
        // A posted job never takes the loop down.
      }
    }
    return G_SOURCE_REMOVE;
  }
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
              std::string restored)
      : store(std::move(s)),
        service(std::move(svc)),
        entry(std::move(e)),
        written(std::move(restored)),
        thread([this] { loop(); }) {}

  ~CookieSaver() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    thread.join();
  }

  // Only the newest snapshot matters; older ones waiting are replaced.
  void submit(std::string text) {
    {
      std::lock_guard lock(mutex);
      latest = std::move(text);
    }
    wake.notify_all();
  }

  void loop() {
    bool reported = false;
    for (;;) {
      std::string text;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return latest.has_value() || stop; });
        if (!latest) return;  // stopping with nothing left to write
        text = std::move(*latest);
        latest.reset();
      }
      if (text == written) continue;
      if (store->write(service, entry, text)) {
        written = std::move(text);
      } else if (!reported) {
        reported = true;
        warn("The webview cookies could not be saved to the Secret Service.");
      }
    }
  }
};

// ---- views ----

struct GtkBackend::View {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  WebKitWebView* webview = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool bridge = false;
  // While a navigation is decided: the address it goes to, which url() reports meanwhile.
  std::optional<std::string> deciding_url;
  // The first page, held back while saved cookies are put back.
  std::optional<std::string> pending_url;
  // Page events the window's configuration has handlers for (the host is asked only for those).
  bool asks_navigation = false;
  bool asks_new_window = false;
  bool asks_download = false;
  // How a page's new window is shown once WebKit has it ready.
  bool visible = true;
  bool focus = true;
};

// A download that reached a webview with a download handler.
struct GtkBackend::Download {
  GtkBackend* backend = nullptr;
  std::string label;
  std::string url;
  bool asked = false;   // the handler saw Requested
  bool failed = false;  // "failed" came before "finished"
};

struct Callbacks {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* view = static_cast<GtkBackend::View*>(data);
    BackendHost* host = view->backend->host_;
    if (!host) return FALSE;
    try {
      return host->on_close_requested(view->label) ? FALSE : TRUE;
    } catch (...) {
      return FALSE;
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* view = static_cast<GtkBackend::View*>(data);
    GtkBackend* self = view->backend;
    try {
      std::string label = view->label;
      self->forget_view(*view);  // frees view
      if (self->host_) self->host_->on_window_destroyed(label);
    } catch (...) {
    }
    // As with any toolkit's default: the last window gone ends the program.
    if (self->views_.empty() && self->started_ && !self->exit_code_) self->request_exit(0);
  }

  static void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
    try {
      load_changed(webview, event, static_cast<GtkBackend::View*>(data));
    } catch (...) {
    }
  }

  static void load_changed(WebKitWebView* webview, WebKitLoadEvent event, GtkBackend::View* view) {
    GtkBackend* self = view->backend;
    const gchar* uri = webkit_web_view_get_uri(webview);
    std::string url = uri ? uri : "";
    switch (event) {
      case WEBKIT_LOAD_STARTED:
      case WEBKIT_LOAD_REDIRECTED:
        if (self->host_) self->host_->on_page_load(view->label, url, PageLoadEvent::Started);
        break;
      case WEBKIT_LOAD_COMMITTED:
        // The old document is gone; its unanswered calls can no longer be delivered.
        std::erase_if(self->replies_, [&](auto& entry) {
          if (entry.second.label != view->label) return false;
          webkit_script_message_reply_unref(entry.second.reply);
          g_object_unref(entry.second.context);
          return true;
        });
        break;
      case WEBKIT_LOAD_FINISHED:
        if (self->host_) self->host_->on_page_load(view->label, url, PageLoadEvent::Finished);
        break;
    }
  }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* view = static_cast<GtkBackend::View*>(data);
    BackendHost* host = view->backend->host_;
    PermissionVerdict verdict = PermissionVerdict::Deny;
    try {
      std::vector<PermissionVerdict> verdicts;
      for (PermissionKind kind : permission_kinds(request))
        verdicts.push_back(host ? host->on_permission(view->label, kind) : PermissionVerdict::Deny);
      verdict = combine_verdicts(verdicts);
    } catch (...) {
    }
    switch (verdict) {
      case PermissionVerdict::Allow:
        webkit_permission_request_allow(request);
        return TRUE;
      case PermissionVerdict::Deny:
        webkit_permission_request_deny(request);
        return TRUE;
      case PermissionVerdict::Default:
        break;
    }
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* view = static_cast<GtkBackend::View*>(data);
    BackendHost* host = view->backend->host_;
    if (!host) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    PermissionVerdict verdict = PermissionVerdict::Deny;
    try {
      std::string url = uri ? uri : "";
      // WebKitGTK reports sub-frame navigations here too, with nothing that tells them from
      // top-level ones: the page's policy sees both, and whether the user started it.
      if (view->asks_navigation &&
          !host->on_navigation(view->label, url,
                               webkit_navigation_action_is_user_gesture(action) != FALSE)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // Autoplay is decided for the document being navigated to.
      view->deciding_url = url;
      verdict = host->on_permission(view->label, PermissionKind::Autoplay);
    } catch (...) {
      view->deciding_url.reset();
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    view->deciding_url.reset();
    WebKitAutoplayPolicy autoplay = verdict == PermissionVerdict::Allow ? WEBKIT_AUTOPLAY_ALLOW
                                    : verdict == PermissionVerdict::Deny
                                        ? WEBKIT_AUTOPLAY_DENY
                                        : WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND;
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", autoplay, nullptr);
    webkit_policy_decision_use_with_policies(decision, policies);
    g_object_unref(policies);
    return TRUE;
  }

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    try {
      script_message(value, reply, static_cast<GtkBackend::View*>(data));
    } catch (...) {
    }
    return TRUE;
  }

  static void script_message(JSCValue* value, WebKitScriptMessageReply* reply,
                             GtkBackend::View* view) {
    GtkBackend* self = view->backend;
    JSCContext* context = jsc_value_get_context(value);
    if (!jsc_value_is_string(value)) {
      send_reply(reply, context,
                 bridge_reply(false, util::json_string("The command message is not text.")));
      return;
    }
    gchar* text = jsc_value_to_string(value);
    auto request = parse_bridge_request(text ? text : "");
    g_free(text);
    if (!request || !self->host_) {
      send_reply(reply, context,
                 bridge_reply(false, util::json_string(request ? "The application has ended."
                                                               : request.error())));
      return;
    }
    std::uint32_t id = self->next_call_++;
    if (self->next_call_ == 0) self->next_call_ = 1;
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    self->replies_[id] = {view->label, reply, context};
    // The label is the receiving webview's; the host reads that webview's current URL itself.
    self->host_->on_page_call(view->label, std::move(request->command),
                              Payload::json(std::move(request->args_json)), id, id);
  }

  static void on_title(GObject*, GParamSpec*, gpointer data) {
    auto* view = static_cast<GtkBackend::View*>(data);
    BackendHost* host = view->backend->host_;
    if (!host) return;
    try {
      const gchar* title = webkit_web_view_get_title(view->webview);
      host->on_title_changed(view->label, title ? title : "");
    } catch (...) {
    }
  }

  // A page asks for a new window: the host's window, related to the opener, or none (window.open
  // then returns null).
  static GtkWidget* on_create(WebKitWebView* opener, WebKitNavigationAction* action,
                              gpointer data) {
    auto* view = static_cast<GtkBackend::View*>(data);
    GtkBackend* self = view->backend;
    if (!view->asks_new_window || !self->host_) return nullptr;
    std::optional<std::string> registered;
    try {
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      NewWindowRequest request;
      request.url = uri ? uri : "";
      // The page's window features reach the new view's WebKitWindowProperties only after this
      // signal returns, so the request never carries a position or size here.
      auto config = self->host_->on_new_window(view->label, request);
      if (!config) return nullptr;
      registered = config->label;
      if (self->views_.contains(config->label)) return nullptr;  // a live window keeps its own
      auto built = self->build_view(*config, false, opener);
      if (!built) {
        warn("A page's new window could not be created: " + built.error());
        self->host_->on_window_destroyed(*registered);
        return nullptr;
      }
      return GTK_WIDGET((*built)->webview);
    } catch (...) {
      if (registered && !self->views_.contains(*registered) && self->host_) {
        try {
          self->host_->on_window_destroyed(*registered);
        } catch (...) {
        }
      }
      return nullptr;
    }
  }

  static void on_ready_to_show(WebKitWebView*, gpointer data) {
    auto* view = static_cast<GtkBackend::View*>(data);
    if (!view->visible) return;
    gtk_widget_show_all(view->window);
    if (view->focus) gtk_window_present(GTK_WINDOW(view->window));
  }

  // Cancels a download no handler decides; WebKit must never pick a destination by itself.
  static gboolean on_unwanted_destination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
  }

  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    webkit_download_set_allow_overwrite(download, FALSE);
    try {
      WebKitWebView* owner = webkit_download_get_web_view(download);
      GtkBackend::View* view = nullptr;
      for (const auto& [label, candidate] : self->views_)
        if (owner && candidate->webview == owner) view = candidate.get();
      if (!view || !view->asks_download || !self->host_) {
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(Callbacks::on_unwanted_destination), nullptr);
        webkit_download_cancel(download);
        return;
      }
      auto state = std::make_unique<GtkBackend::Download>();
      state->backend = self;
      state->label = view->label;
      const gchar* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
      state->url = uri ? uri : "";
      g_signal_connect(download, "decide-destination", G_CALLBACK(Callbacks::on_decide_destination),
                       state.get());
      g_signal_connect(download, "failed", G_CALLBACK(Callbacks::on_download_failed), state.get());
      g_signal_connect(download, "finished", G_CALLBACK(Callbacks::on_download_finished),
                       state.get());
      self->downloads_[download] = std::move(state);
      g_object_ref(download);
    } catch (...) {
      webkit_download_cancel(download);
    }
  }

  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<GtkBackend::Download*>(data);
    BackendHost* host = state->backend->host_;
    try {
      DownloadEvent event;
      event.kind = DownloadEventKind::Requested;
      event.url = state->url;
      event.destination = proposed_download_path(suggested);
      state->asked = host != nullptr;
      bool accepted = host && host->on_download(state->label, event);
      // WebKit refuses an existing destination but then deletes it as a failed download's file:
      // an existing file is left alone by not starting at all.
      const char* path = event.destination.c_str();
      gchar* uri = accepted && g_path_is_absolute(path) && !g_file_test(path, G_FILE_TEST_EXISTS)
                       ? g_filename_to_uri(path, nullptr, nullptr)
                       : nullptr;
      if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
      }
      webkit_download_set_allow_overwrite(download, FALSE);
      webkit_download_set_destination(download, uri);
      g_free(uri);
    } catch (...) {
      webkit_download_cancel(download);
    }
    return TRUE;
  }

  static void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    static_cast<GtkBackend::Download*>(data)->failed = true;
  }

  // Comes after "failed" too: the one place the handler hears how the download ended.
  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* state = static_cast<GtkBackend::Download*>(data);
    GtkBackend* self = state->backend;
    try {
      if (state->asked && self->host_) {
        DownloadEvent event;
        event.kind = DownloadEventKind::Finished;
        event.url = state->url;
        event.success = !state->failed;
        const gchar* destination = webkit_download_get_destination(download);
        if (event.success && destination) {
          gchar* path = g_filename_from_uri(destination, nullptr, nullptr);
          if (path) event.destination = path;
          g_free(path);
        }
        self->host_->on_download(state->label, event);
      }
    } catch (...) {
    }
    self->forget_download(download);  // frees state
  }

  static void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    try {
      asset_request(request, static_cast<GtkBackend*>(data));
    } catch (...) {
      // Nothing was answered yet: every step that can throw comes before the answer.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "failed");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
    }
  }

  static void asset_request(WebKitURISchemeRequest* request, GtkBackend* self) {
    WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
    bool allowed = false;
    for (const auto& [label, view] : self->views_)
      if (view->webview == requester && view->bridge) allowed = true;
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    std::string origin = std::string(kAssetOrigin);
    std::string address = uri ? uri : "";
    bool own_origin = address == origin || address.starts_with(origin + "/") ||
                      address.starts_with(origin + "?") || address.starts_with(origin + "#");
    std::optional<Asset> asset;
    if (allowed && own_origin && self->options_.assets) {
      const gchar* path = webkit_uri_scheme_request_get_path(request);
      asset = self->options_.assets->lookup(path ? path : "/");
    }
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!asset->content_security_policy.empty())
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  asset->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    try {
      if (!self->started_) {
        // This process's own launch: its arguments were read before the application was built.
        self->start();
        return 0;
      }
      int argc = 0;
      gchar** argv = g_application_command_line_get_arguments(line, &argc);
      std::vector<std::string> args;
      for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
      g_strfreev(argv);
      const gchar* cwd = g_application_command_line_get_cwd(line);
      if (self->host_) self->host_->on_second_instance(std::move(args), cwd ? cwd : "");
    } catch (...) {
    }
    return 0;
  }

  // org.freedesktop.Application.Activate from another process: nothing to do.
  static void on_activate(GApplication*, gpointer) {}

  static void on_cookies_changed(WebKitCookieManager*, gpointer data) {
    static_cast<GtkBackend*>(data)->schedule_cookie_save();
  }

  static void on_all_cookies(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    GError* error = nullptr;
    GList* list =
        webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    if (error) {
      g_error_free(error);
    } else if (self->saver_) {
      try {
        std::vector<SavedCookie> saved;
        for (GList* it = list; it; it = it->next) {
          auto* sc = static_cast<SoupCookie*>(it->data);
          GDateTime* expires = soup_cookie_get_expires(sc);
          if (!expires) continue;  // a session cookie ends with the run
          saved.push_back({soup_cookie_get_name(sc), soup_cookie_get_value(sc),
                           soup_cookie_get_domain(sc), soup_cookie_get_path(sc),
                           soup_cookie_get_secure(sc) != FALSE,
                           soup_cookie_get_http_only(sc) != FALSE, same_site_of(sc),
                           g_date_time_to_unix(expires)});
        }
        self->saver_->submit(encode_cookies(saved, now_unix()));
      } catch (...) {
        // This snapshot is lost; the next change sends a whole one again.
      }
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    self->cookie_fetch_running_ = false;
    if (self->cookie_fetch_again_) {
      self->cookie_fetch_again_ = false;
      self->schedule_cookie_save();
    }
  }
};

// ---- backend ----

GtkBackend::GtkBackend() : GtkBackend(Options{}) {}

GtkBackend::GtkBackend(Options options)
    : options_(std::move(options)),
      main_thread_(std::this_thread::get_id()),
      queue_(std::make_shared<MainQueue>()) {}

GtkBackend::~GtkBackend() {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    queue_->jobs.clear();
  }
  host_ = nullptr;
  while (!views_.empty()) {
    View* view = views_.begin()->second.get();
    gtk_widget_destroy(view->window);  // on_destroy forgets it
  }
  for (auto& [id, pending] : replies_) {
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }
  while (!downloads_.empty()) {
    WebKitDownload* download = downloads_.begin()->first;
    g_signal_handlers_disconnect_by_data(download, downloads_.begin()->second.get());
    g_signal_connect(download, "decide-destination", G_CALLBACK(Callbacks::on_unwanted_destination),
                     nullptr);
    webkit_download_cancel(download);
    forget_download(download);
  }
  if (context_) g_signal_handlers_disconnect_by_data(context_, this);
  saver_.reset();
  if (cookies_ && cookies_changed_) g_signal_handler_disconnect(cookies_, cookies_changed_);
  if (context_) g_object_unref(context_);
  if (app_) g_object_unref(app_);
}

bool GtkBackend::is_main_thread() const {
  return std::this_thread::get_id() == main_thread_;
}

void GtkBackend::post_main(std::function<void()> fn) {
  MainQueue::post(queue_, std::move(fn));
}

void GtkBackend::attach(BackendHost* host) {
  host_ = host;
}

void GtkBackend::ensure_application(const std::string& identifier, bool unique) {
  if (app_) return;
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (unique ? 0 : G_APPLICATION_NON_UNIQUE));
  app_ = gtk_application_new(unique ? identifier.c_str() : nullptr, flags);
  g_signal_connect(app_, "command-line", G_CALLBACK(Callbacks::on_command_line), this);
  g_signal_connect(app_, "activate", G_CALLBACK(Callbacks::on_activate), this);
}

bool GtkBackend::claim_single_instance(const std::string& identifier,
                                       const std::vector<std::string>& args, const std::string&) {
  identifier_ = identifier;
  bool unique = g_application_id_is_valid(identifier.c_str());
  ensure_application(identifier, unique);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    warn(std::string("Running without the single-instance check: ") +
         (error ? error->message : "registration failed"));
    g_clear_error(&error);
    return true;
  }
  if (unique && !g_application_get_dbus_connection(G_APPLICATION(app_)))
    warn("No session bus: running without the single-instance check.");
  if (!g_application_get_is_remote(G_APPLICATION(app_))) return true;
  // Another instance owns the name: hand it this launch's arguments (GLib adds the working
  // directory) and end.
  std::vector<std::string> copy =
      args.empty() ? std::vector<std::string>{"lanternhook-desktop"} : args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_application_run(G_APPLICATION(app_), static_cast<int>(copy.size()), argv.data());
  return false;
}

std::optional<int> GtkBackend::run_loop() {
  if (!app_) ensure_application(identifier_, false);
  char name[] = "lanternhook-desktop";
  char* argv[] = {name, nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv);
  // The store as it is at the end goes out before the process ends, whether or not its last
  // change was reported yet.
  if (saver_) {
    schedule_cookie_save();
    while (cookie_fetch_running_) g_main_context_iteration(nullptr, TRUE);
  }
  saver_.reset();
  finish_background_work();
  return exit_code_.value_or(status);
}

void GtkBackend::finish_background_work() {
  if (!host_) return;
  std::atomic<bool> done{false};
  BackendHost* host = host_;
  std::thread finisher([host, &done] {
    host->on_loop_ended();
    done.store(true);
  });
  // Keep serving main-thread jobs: a task may be waiting for one before it can end.
  while (!done.load()) {
    if (!g_main_context_iteration(nullptr, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  finisher.join();
}

void GtkBackend::start() {
  started_ = true;
  g_application_hold(G_APPLICATION(app_));
  held_ = true;
  ensure_context();
  restore_cookies();
  if (host_) host_->on_ready();
}

void GtkBackend::request_exit(int code) {
  if (!exit_code_) exit_code_ = code;
  if (!app_) return;
  if (held_) {
    held_ = false;
    g_application_release(G_APPLICATION(app_));
  }
  g_application_quit(G_APPLICATION(app_));
}

std::string GtkBackend::asset_origin() const {
  return kAssetOrigin;
}

void GtkBackend::ensure_context() {
  if (context_) return;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, kAssetScheme, Callbacks::on_asset_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
  for (const auto& trusted : options_.trusted_certificates) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(trusted.pem.c_str(), -1, &error);
    if (!cert) {
      warn("A trusted certificate could not be read: " + std::string(error->message));
      g_clear_error(&error);
      continue;
    }
    webkit_web_context_allow_tls_certificate_for_host(context_, cert, trusted.host.c_str());
    g_object_unref(cert);
  }
  g_signal_connect(context_, "download-started", G_CALLBACK(Callbacks::on_download_started), this);
  cookies_ = webkit_web_context_get_cookie_manager(context_);
  webkit_cookie_manager_set_accept_policy(cookies_, WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
}

void GtkBackend::wait_for(const bool& done) const {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

void GtkBackend::restore_cookies() {
  if (!options_.cookie_store) return;
  std::string service = options_.cookie_service.empty() ? identifier_ : options_.cookie_service;
  if (service.empty()) service = "lanternhook-desktop";
  auto stored = options_.cookie_store->read(service, options_.cookie_entry);
  if (!stored) {
    warn("The Secret Service is unavailable: webview cookies are kept for this run only.");
    return;
  }
  std::string restored = stored->value_or("");
  saver_ = std::make_unique<CookieSaver>(options_.cookie_store, service, options_.cookie_entry,
                                         restored);
  auto saved = decode_cookies(restored, now_unix());
  if (!saved || saved->empty()) {
    cookies_changed_ =
        g_signal_connect(cookies_, "changed", G_CALLBACK(Callbacks::on_cookies_changed), this);
    return;
  }
  // Pages wait for the restore (see create_window); it completes on the loop.
  restoring_ = true;
  GList* list = nullptr;
  for (const auto& c : *saved) list = g_list_prepend(list, soup_cookie_from(c));
  list = g_list_reverse(list);
  webkit_cookie_manager_replace_cookies(
      cookies_, list, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<GtkBackend*>(data);
        GError* error = nullptr;
        if (!webkit_cookie_manager_replace_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                          &error)) {
          try {
            warn(std::string("The saved webview cookies could not be restored: ") +
                 (error ? error->message : ""));
          } catch (...) {
          }
          g_clear_error(&error);
        }
        self->restoring_ = false;
        self->cookies_changed_ = g_signal_connect(self->cookies_, "changed",
                                                  G_CALLBACK(Callbacks::on_cookies_changed), self);
        for (auto& [label, view] : self->views_) {
          if (!view->pending_url) continue;
          webkit_web_view_load_uri(view->webview, view->pending_url->c_str());
          view->pending_url.reset();
        }
      },
      this);
  g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

void GtkBackend::schedule_cookie_save() {
  if (!saver_ || !cookies_) return;
  if (cookie_fetch_running_) {
    cookie_fetch_again_ = true;
    return;
  }
  cookie_fetch_running_ = true;
  webkit_cookie_manager_get_all_cookies(cookies_, nullptr, Callbacks::on_all_cookies, this);
}

GtkBackend::View* GtkBackend::find(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

std::string GtkBackend::resolve_url(const std::string& url) const {
  if (url.find("://") != std::string::npos || url.starts_with("about:") || url.starts_with("data:"))
    return url;
  std::string path = url;
  while (path.starts_with("/")) path.erase(0, 1);
  return std::string(kAssetOrigin) + "/" + path;
}

void GtkBackend::forget_download(WebKitDownload* download) {
  auto it = downloads_.find(download);
  if (it == downloads_.end()) return;
  g_signal_handlers_disconnect_by_data(download, it->second.get());
  downloads_.erase(it);
  g_object_unref(download);
}

void GtkBackend::forget_view(View& view) {
  std::string label = view.label;
  g_signal_handlers_disconnect_by_data(view.window, &view);
  g_signal_handlers_disconnect_by_data(view.webview, &view);
  if (view.content) g_signal_handlers_disconnect_by_data(view.content, &view);
  std::erase_if(replies_, [&](auto& entry) {
    if (entry.second.label != label) return false;
    webkit_script_message_reply_unref(entry.second.reply);
    g_object_unref(entry.second.context);
    return true;
  });
  std::erase(view_order_, label);
  views_.erase(label);
}

Result GtkBackend::create_window(const WindowConfig& config) {
  if (!started_) return std::unexpected(std::string("the event loop is not running"));
  auto built = build_view(config, options_.bridge_labels.contains(config.label), nullptr);
  if (!built) return std::unexpected(built.error());
  View& ref = **built;
  if (config.visible) {
    gtk_widget_show_all(ref.window);
    if (config.focus) gtk_window_present(GTK_WINDOW(ref.window));
  }
  if (!config.url.empty()) {
    if (restoring_) {
      ref.pending_url = resolve_url(config.url);
    } else {
      webkit_web_view_load_uri(ref.webview, resolve_url(config.url).c_str());
    }
  }
  return {};
}

std::expected<GtkBackend::View*, std::string> GtkBackend::build_view(const WindowConfig& config,
                                                                     bool bridge,
                                                                     WebKitWebView* related) {
  if (views_.contains(config.label))
    return std::unexpected("a window labelled `" + config.label + "` already exists");
  ensure_context();
  auto view = std::make_unique<View>();
  view->backend = this;
  view->label = config.label;
  view->bridge = bridge;
  view->asks_navigation = static_cast<bool>(config.navigation_handler);
  view->asks_new_window = static_cast<bool>(config.new_window_handler);
  view->asks_download = static_cast<bool>(config.download_handler);
  view->visible = config.visible;
  view->focus = config.focus;

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  view->window = GTK_WIDGET(window);
  gtk_window_set_application(window, app_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.size.width, config.size.height);
  if (config.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = config.min_size->width;
    geometry.min_height = config.min_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);

  // Every webview has a content manager of its own; only bridge webviews get the shim and handler.
  view->content = webkit_user_content_manager_new();
  if (view->bridge) {
    WebKitUserScript* shim =
        webkit_user_script_new(kLhPageShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->content, shim);
    webkit_user_script_unref(shim);
    g_signal_connect(view->content, "script-message-with-reply-received::lanternhook",
                     G_CALLBACK(Callbacks::on_script_message), view.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(view->content,
                                                                           kBridgeHandler, nullptr);
  }
  if (!config.initialization_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        config.initialization_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->content, script);
    webkit_user_script_unref(script);
  }
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_DENY, nullptr);
  // A related view shares its opener's context and web process.
  view->webview = related
                      ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                     "user-content-manager", view->content,
                                                     "website-policies", policies, nullptr))
                      : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                     "user-content-manager", view->content,
                                                     "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(view->content);  // the webview keeps it
  WebKitSettings* settings = webkit_web_view_get_settings(view->webview);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

  view->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(view->box), GTK_WIDGET(view->webview), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), view->box);

  g_signal_connect(window, "delete-event", G_CALLBACK(Callbacks::on_delete), view.get());
  g_signal_connect(window, "destroy", G_CALLBACK(Callbacks::on_destroy), view.get());
  g_signal_connect(view->webview, "load-changed", G_CALLBACK(Callbacks::on_load_changed),
                   view.get());
  g_signal_connect(view->webview, "permission-request", G_CALLBACK(Callbacks::on_permission),
                   view.get());
  g_signal_connect(view->webview, "decide-policy", G_CALLBACK(Callbacks::on_decide_policy),
                   view.get());
  g_signal_connect(view->webview, "notify::title", G_CALLBACK(Callbacks::on_title), view.get());
  g_signal_connect(view->webview, "create", G_CALLBACK(Callbacks::on_create), view.get());
  if (related)
    g_signal_connect(view->webview, "ready-to-show", G_CALLBACK(Callbacks::on_ready_to_show),
                     view.get());

  View* out = view.get();
  views_[config.label] = std::move(view);
  view_order_.push_back(config.label);
  install_menu(*out);
  gtk_widget_show_all(out->box);
  return out;
}

void GtkBackend::install_menu(View& view) {
  if (!menu_) return;
#ifdef LH_HAVE_MENU_GTK
  if (installed_menu_bar(GTK_WINDOW(view.window))) return;
  MenuActions actions;
  actions.on_item = [this](const std::string& id) {
    if (host_) host_->on_menu_event(id);
  };
  actions.on_quit = [this] { request_exit(0); };
  if (auto installed = install_menu_bar(GTK_WINDOW(view.window), *menu_, actions); !installed)
    warn("The menu bar could not be shown: " + installed.error());
#else
  (void)view;  // the GTK menu renderer (menu_gtk) draws the bar here once it is built in
#endif
}

Result GtkBackend::set_app_menu(const MenuBar& menu) {
  menu_ = menu;
  for (const auto& label : view_order_)
    if (auto* view = find(label)) install_menu(*view);
  return {};
}

std::vector<std::string> GtkBackend::window_labels() const {
  return view_order_;
}

Result GtkBackend::close_window(const std::string& label) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  gtk_window_close(GTK_WINDOW(view->window));
  return {};
}

Result GtkBackend::destroy_window(const std::string& label) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  gtk_widget_destroy(view->window);
  return {};
}

Result GtkBackend::show(const std::string& label) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  gtk_widget_show(view->window);
  return {};
}

Result GtkBackend::hide(const std::string& label) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  gtk_widget_hide(view->window);
  return {};
}

Result GtkBackend::focus(const std::string& label) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  gtk_window_present(GTK_WINDOW(view->window));
  return {};
}

Result GtkBackend::set_minimized(const std::string& label, bool minimized) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  if (minimized) {
    gtk_window_iconify(GTK_WINDOW(view->window));
  } else {
    gtk_window_deiconify(GTK_WINDOW(view->window));
  }
  return {};
}

Result GtkBackend::set_maximized(const std::string& label, bool maximized) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  if (maximized) {
    gtk_window_maximize(GTK_WINDOW(view->window));
  } else {
    gtk_window_unmaximize(GTK_WINDOW(view->window));
  }
  return {};
}

Result GtkBackend::set_fullscreen(const std::string& label, bool fullscreen) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  if (fullscreen) {
    gtk_window_fullscreen(GTK_WINDOW(view->window));
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(view->window));
  }
  return {};
}

Result GtkBackend::set_title(const std::string& label, const std::string& title) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  gtk_window_set_title(GTK_WINDOW(view->window), title.c_str());
  return {};
}

Result GtkBackend::set_rect(const std::string& label, const Rect& rect) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  gtk_window_move(GTK_WINDOW(view->window), rect.position.x, rect.position.y);
  gtk_window_resize(GTK_WINDOW(view->window), rect.size.width, rect.size.height);
  return {};
}

std::expected<WindowState, std::string> GtkBackend::window_state(const std::string& label) const {
  auto* view = find(label);
  if (!view) return std::unexpected(kNoWindow.error());
  GtkWindow* window = GTK_WINDOW(view->window);
  WindowState state;
  const gchar* title = gtk_window_get_title(window);
  state.title = title ? title : "";
  gtk_window_get_position(window, &state.rect.position.x, &state.rect.position.y);
  gtk_window_get_size(window, &state.rect.size.width, &state.rect.size.height);
  state.visible = gtk_widget_get_visible(view->window);
  state.focused = gtk_window_is_active(window);
  state.maximized = gtk_window_is_maximized(window);
  if (GdkWindow* gdk = gtk_widget_get_window(view->window)) {
    GdkWindowState flags = gdk_window_get_state(gdk);
    state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  return state;
}

std::expected<Monitor, std::string> GtkBackend::current_monitor(const std::string& label) const {
  auto* view = find(label);
  if (!view) return std::unexpected(kNoWindow.error());
  GdkDisplay* display = gtk_widget_get_display(view->window);
  GdkWindow* gdk = gtk_widget_get_window(view->window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                            : gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::unexpected(std::string("no monitor"));
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  Monitor out;
  out.bounds = {{geometry.x, geometry.y}, {geometry.width, geometry.height}};
  out.work_area = {{work.x, work.y}, {work.width, work.height}};
  out.scale = gdk_monitor_get_scale_factor(monitor);
  return out;
}

Result GtkBackend::navigate(const std::string& label, const std::string& url) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  if (restoring_) {
    view->pending_url = resolve_url(url);
    return {};
  }
  webkit_web_view_load_uri(view->webview, resolve_url(url).c_str());
  return {};
}

Result GtkBackend::reload(const std::string& label) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  webkit_web_view_reload(view->webview);
  return {};
}

Result GtkBackend::eval(const std::string& label, const std::string& script) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  webkit_web_view_evaluate_javascript(view->webview, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

Result GtkBackend::set_zoom(const std::string& label, double factor) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  webkit_web_view_set_zoom_level(view->webview, factor);
  return {};
}

std::expected<std::string, std::string> GtkBackend::url(const std::string& label) const {
  auto* view = find(label);
  if (!view) return std::unexpected(kNoWindow.error());
  if (view->deciding_url) return *view->deciding_url;
  const gchar* uri = webkit_web_view_get_uri(view->webview);
  if (!uri) return std::unexpected(std::string("the webview has no address"));
  return std::string(uri);
}

std::expected<std::string, std::string> GtkBackend::page_title(const std::string& label) const {
  auto* view = find(label);
  if (!view) return std::unexpected(kNoWindow.error());
  const gchar* title = webkit_web_view_get_title(view->webview);
  return std::string(title ? title : "");
}

Result GtkBackend::set_cookie(const Cookie& cookie) {
  ensure_context();
  SoupCookie* sc = soup_cookie_from(cookie);
  struct State {
    bool done = false;
    bool failed = false;
    std::string error;
  } state;
  webkit_cookie_manager_add_cookie(
      cookies_, sc, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        if (!webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                     &error)) {
          try {
            s->error = error ? error->message : "the cookie was refused";
          } catch (...) {
            s->failed = true;
          }
          g_clear_error(&error);
        }
        s->done = true;
      },
      &state);
  wait_for(state.done);
  soup_cookie_free(sc);
  if (!state.error.empty()) return std::unexpected(state.error);
  if (state.failed) return std::unexpected(std::string("the cookie store failed"));
  return {};
}

std::expected<std::vector<Cookie>, std::string> GtkBackend::cookies_for(
    const std::string& url) const {
  const_cast<GtkBackend*>(this)->ensure_context();
  struct State {
    bool done = false;
    std::vector<Cookie> cookies;
    std::string error;
    bool unreadable = false;
  } state;
  webkit_cookie_manager_get_cookies(
      cookies_, url.c_str(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        GList* list =
            webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
        try {
          if (error) s->error = error->message;
          for (GList* it = list; it; it = it->next)
            s->cookies.push_back(cookie_from(static_cast<SoupCookie*>(it->data)));
        } catch (...) {
          s->unreadable = true;
        }
        g_clear_error(&error);
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        s->done = true;
      },
      &state);
  wait_for(state.done);
  if (state.unreadable) return std::unexpected(std::string("the cookies could not be read"));
  if (!state.error.empty()) return std::unexpected(state.error);
  return state.cookies;
}

Result GtkBackend::delete_cookie(const Cookie& cookie) {
  ensure_context();
  SoupCookie* sc = soup_cookie_from(cookie);
  struct State {
    bool done = false;
    bool failed = false;
    std::string error;
  } state;
  webkit_cookie_manager_delete_cookie(
      cookies_, sc, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                        &error)) {
          try {
            s->error = error ? error->message : "the cookie was not deleted";
          } catch (...) {
            s->failed = true;
          }
          g_clear_error(&error);
        }
        s->done = true;
      },
      &state);
  wait_for(state.done);
  soup_cookie_free(sc);
  if (!state.error.empty()) return std::unexpected(state.error);
  if (state.failed) return std::unexpected(std::string("the cookie store failed"));
  return {};
}

Result GtkBackend::clear_browsing_data(const std::string& label) {
  ensure_context();
  if (!views_.contains(label)) return std::unexpected("no webview " + label);
  struct State {
    bool done = false;
    bool failed = false;
  } state;
  // Every webview shares one data manager, so this clears the whole profile.
  webkit_website_data_manager_clear(
      webkit_web_context_get_website_data_manager(context_), WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                      &error))
          s->failed = true;
        g_clear_error(&error);
        s->done = true;
      },
      &state);
  wait_for(state.done);
  if (state.failed) return std::unexpected(std::string("the browsing data was not cleared"));
  return {};
}

void GtkBackend::answer_call(const std::string& label, std::uint32_t callback, std::uint32_t,
                             bool ok, const std::string& json) {
  auto it = replies_.find(callback);
  // Gone: the document that asked was replaced or its window closed.
  if (it == replies_.end() || it->second.label != label) return;
  PendingReply pending = it->second;
  replies_.erase(it);
  send_reply(pending.reply, pending.context, bridge_reply(ok, json));
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void GtkBackend::deliver_event(const std::string& label, std::uint32_t handler,
                               const std::string& event_json) {
  if (!find(label)) return;
  (void)eval(label, event_script(handler, event_json));
}

void GtkBackend::deliver_channel(const std::string& label, std::uint32_t channel,
                                 std::uint64_t index, const std::string& json) {
  if (!find(label)) return;
  (void)eval(label, channel_script(channel, index, json));
}

WebKitWebView* GtkBackend::webview(const std::string& label) const {
  auto* view = find(label);
  return view ? view->webview : nullptr;
}

GtkWindow* GtkBackend::gtk_window(const std::string& label) const {
  auto* view = find(label);
  return view ? GTK_WINDOW(view->window) : nullptr;
}

}  // namespace lh::framework::gtk
