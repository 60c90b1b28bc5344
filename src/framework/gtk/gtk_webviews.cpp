// Webviews: page loads, the navigation policy, titles, the application's own pages, and what the
// host does to a page (navigate, reload, run a script, zoom, read its address and title).
#include <libsoup/soup.h>

#include <algorithm>
#include <utility>

#include "framework/gtk/gtk_backend_private.h"

namespace lh::framework::gtk {

void Callbacks::on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  try {
    load_changed(webview, event, static_cast<GtkBackend::View*>(data));
  } catch (...) {
  }
}

void load_page(GtkBackend::View& view, const std::string& url) {
  view.host_load = true;
  webkit_web_view_load_uri(view.webview, url.c_str());
}

// A load the host asks for has its address from the start. One the page starts (a link, a script,
// a page's new view) is raised before the view's address moves on to it: the address follows as a
// change of the "uri" property (a new view has none before), and the start is reported then, or at
// the commit when the address stays as it was (a reload). A redirect has its new address at once.
// A load that never gets an address or a document of its own is not reported at all.
void Callbacks::load_changed(WebKitWebView*, WebKitLoadEvent event, GtkBackend::View* view) {
  GtkBackend* self = view->backend;
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      view->start_unreported = true;
      const gchar* uri = webkit_web_view_get_uri(view->webview);
      view->address_at_start = uri ? uri : "";
      if (view->host_load) {
        view->host_load = false;
        report_load_start(view);
      }
      break;
    }
    case WEBKIT_LOAD_REDIRECTED:
      view->start_unreported = true;
      report_load_start(view);
      break;
    case WEBKIT_LOAD_COMMITTED:
      if (view->bridge) settle_invoke_key(*view);
      report_load_start(view);
      // The old document's frames went with it, and so did any refused document they waited for.
      view->refused_documents.clear();
      // The old document is gone; its unanswered calls can no longer be delivered.
      self->drop_replies(view->label);
      if (self->host_) self->host_->on_document_gone(view->label);
      break;
    case WEBKIT_LOAD_FINISHED: {
      // The first page is there: the saved cookies are read now.
      self->begin_cookie_read();
      // A load that ends before it had an address or a document of its own (a new view's first,
      // given up; a refused document; a download) showed no page.
      const bool page = !view->start_unreported;
      view->start_unreported = false;
      const gchar* uri = webkit_web_view_get_uri(view->webview);
      if (page && uri && *uri && self->host_)
        self->host_->on_page_load(view->label, uri, PageLoadEvent::Finished);
      break;
    }
  }
}

void Callbacks::report_load_start(GtkBackend::View* view) {
  if (!view->start_unreported) return;
  const gchar* uri = webkit_web_view_get_uri(view->webview);
  if (!uri || !*uri) return;  // no page yet: its address is still to come
  view->start_unreported = false;
  if (BackendHost* host = view->backend->host_)
    host->on_page_load(view->label, uri, PageLoadEvent::Started);
}

// WebKit also tells of an address that stayed as it was: that is not the new page's yet.
void Callbacks::on_uri(GObject*, GParamSpec*, gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  const gchar* uri = webkit_web_view_get_uri(view->webview);
  if (!view->start_unreported || !uri || view->address_at_start == uri) return;
  try {
    report_load_start(view);
  } catch (...) {
  }
}

namespace {

bool is_data_url(const char* uri) {
  return uri && g_ascii_strncasecmp(uri, "data:", 5) == 0;
}

// The most refused data: documents a view waits for at once; more are simply refused.
constexpr std::size_t kMaxRefusedDocuments = 32;

}  // namespace

// A refused data: navigation that went on only to become a download: its document is refused now.
gboolean Callbacks::refuse_document(WebKitPolicyDecision* decision, GtkBackend::View* view) {
  if (view->refused_documents.empty()) return FALSE;
  WebKitURIRequest* request =
      webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!is_data_url(uri)) return FALSE;
  auto it = std::find(view->refused_documents.begin(), view->refused_documents.end(), uri);
  if (it == view->refused_documents.end()) return FALSE;
  view->refused_documents.erase(it);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

namespace {

// A bridge webview shows the application's own pages and nothing else: no other address, in the
// top frame or a frame, no new window, nothing that is not shown as a page. Each new document of
// its own gets a new invoke key before it loads.
gboolean decide_for_bridge(GtkBackend::View& view, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && is_own_page(uri)) return FALSE;  // on to the page's own rules
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const gchar* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || !uri ||
        !is_own_page(uri) || !webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    renew_invoke_key(view);
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

gboolean Callbacks::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  if (view->bridge) {
    try {
      if (decide_for_bridge(*view, decision, type)) return TRUE;
    } catch (...) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    try {
      return refuse_document(decision, view);
    } catch (...) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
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
      // A page's <a download> of a data: URL meets this decision first, and WebKit makes the
      // download only of a navigation that goes on. A refused data: navigation therefore goes on
      // in a view that takes downloads, and the document it would show is refused at its answer
      // (WebKit itself never shows a data: document in the top frame).
      if (view->asks_download && is_data_url(uri) &&
          view->refused_documents.size() < kMaxRefusedDocuments) {
        view->refused_documents.push_back(url);
        webkit_policy_decision_use(decision);
        return TRUE;
      }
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

void Callbacks::on_title(GObject*, GParamSpec*, gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  BackendHost* host = view->backend->host_;
  if (!host) return;
  try {
    const gchar* title = webkit_web_view_get_title(view->webview);
    host->on_title_changed(view->label, title ? title : "");
  } catch (...) {
  }
}

void Callbacks::on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  try {
    asset_request(request, static_cast<GtkBackend*>(data));
  } catch (...) {
    // Nothing was answered yet: every step that can throw comes before the answer.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "failed");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void Callbacks::asset_request(WebKitURISchemeRequest* request, GtkBackend* self) {
  WebKitWebView* requester = webkit_uri_scheme_request_get_web_view(request);
  bool allowed = false;
  for (const auto& [label, view] : self->views_)
    if (view->webview == requester && view->bridge) allowed = true;
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  bool own_origin = uri && is_own_page(uri);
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

std::string GtkBackend::resolve_url(const std::string& url) const {
  if (url.find("://") != std::string::npos || url.starts_with("about:") || url.starts_with("data:"))
    return url;
  std::string path = url;
  while (path.starts_with("/")) path.erase(0, 1);
  return std::string(kAssetOrigin) + "/" + path;
}

Result GtkBackend::navigate(const std::string& label, const std::string& url) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  if (restoring_ && !is_own_page(resolve_url(url))) {
    view->pending_url = resolve_url(url);
    return {};
  }
  load_page(*view, resolve_url(url));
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

}  // namespace lh::framework::gtk
