// Downloads, which go only where the webview's download handler says, and permission requests.
#include <algorithm>
#include <utility>

#include "framework/gtk/gtk_backend_private.h"
#include "framework/gtk/permission_kinds.h"

namespace lh::framework::gtk {

namespace {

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

}  // namespace

gboolean Callbacks::on_permission(WebKitWebView* webview, WebKitPermissionRequest* request,
                                  gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  BackendHost* host = view->backend->host_;
  PermissionVerdict verdict = PermissionVerdict::Deny;
  try {
    std::vector<PermissionVerdict> verdicts;
    for (PermissionKind kind : permission_kinds(request))
      verdicts.push_back(host ? host->on_permission(view->label, kind) : PermissionVerdict::Deny);
    verdict = combine_verdicts(verdicts);
    // WebKit's answer to a notification request binds every window of the page's origin: a
    // refusal to a child window would take an allowed site's notifications away. A page of an
    // origin allowed to notify keeps that; its window's own rule holds when one is shown.
    if (verdict != PermissionVerdict::Allow && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
        view->backend->may_notify(webkit_web_view_get_uri(webview)))
      verdict = PermissionVerdict::Allow;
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

// A page's notification goes to the desktop (WebKit's own way) only where the host's rule allows
// notifications for the webview now; any other is closed unseen. WebKit keeps one permission per
// origin for all its webviews, so this is where a child window of an allowed site is held to its
// own rule. A click on one shown brings its window to the front (WebKit runs the page's handler).
gboolean Callbacks::on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                         gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  BackendHost* host = view->backend->host_;
  PermissionVerdict verdict = PermissionVerdict::Deny;
  try {
    if (host) verdict = host->on_permission(view->label, PermissionKind::Notifications);
  } catch (...) {
  }
  if (verdict != PermissionVerdict::Allow) {
    webkit_notification_close(notification);
    return TRUE;
  }
  g_signal_connect_object(notification, "clicked",
                          G_CALLBACK(+[](WebKitNotification*, gpointer window) {
                            gtk_window_present(GTK_WINDOW(window));
                          }),
                          view->window, static_cast<GConnectFlags>(0));
  return FALSE;
}

// The origins allowed to notify are known to every web process from its start (see
// on_permission and on_show_notification).
void Callbacks::on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  GList* allowed = nullptr;
  for (const auto& origin : self->options_.notification_origins)
    allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(origin.c_str()));
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

bool GtkBackend::may_notify(const gchar* uri) const {
  if (!uri || options_.notification_origins.empty()) return false;
  auto origin_text = [](const char* text) {
    WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(text);
    gchar* serialized = origin ? webkit_security_origin_to_string(origin) : nullptr;
    std::string out = serialized ? serialized : "";
    g_free(serialized);
    if (origin) webkit_security_origin_unref(origin);
    return out;
  };
  const std::string page = origin_text(uri);
  if (page.empty()) return false;
  for (const auto& allowed : options_.notification_origins)
    if (origin_text(allowed.c_str()) == page) return true;
  return false;
}

// Cancels a download no handler decides; WebKit must never pick a destination by itself.
gboolean Callbacks::on_unwanted_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void Callbacks::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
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
    // A refused data: navigation that became this download shows no document.
    auto& refused = view->refused_documents;
    if (auto it = std::find(refused.begin(), refused.end(), state->url); it != refused.end())
      refused.erase(it);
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

gboolean Callbacks::on_decide_destination(WebKitDownload* download, gchar* suggested,
                                          gpointer data) {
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

void Callbacks::on_download_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<GtkBackend::Download*>(data)->failed = true;
}

// Comes after "failed" too: the one place the handler hears how the download ended.
void Callbacks::on_download_finished(WebKitDownload* download, gpointer data) {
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

void GtkBackend::forget_download(WebKitDownload* download) {
  auto it = downloads_.find(download);
  if (it == downloads_.end()) return;
  g_signal_handlers_disconnect_by_data(download, it->second.get());
  downloads_.erase(it);
  g_object_unref(download);
}

}  // namespace lh::framework::gtk
