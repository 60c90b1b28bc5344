// A bare WebKitGTK program: one window whose webview loads the program's own first page from the
// same custom scheme with the same policy header, and nothing else. Prints "finished" on standard
// output when that load has finished, then ends at once. Linked with GTK, WebKitGTK and the
// embedded front end only.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "context/app_config.h"
#include "context/asset_provider.h"

namespace {

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("finished\n", stdout);
  std::fflush(stdout);
  _exit(0);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* provider = static_cast<lh::context::EmbeddedAssetProvider*>(data);
  auto asset = provider->lookup(webkit_uri_scheme_request_get_path(request));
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
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              asset->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  auto provider = std::make_shared<lh::context::EmbeddedAssetProvider>(
      lh::context::FrontendAssets(lh::context::embedded_frontend_table()),
      lh::context::production_csp());
  // Ephemeral like the program's, so both keep nothing on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "lanternhook", serve, provider.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "lanternhook");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "lanternhook");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "lanternhook://app.invalid/index.html");
  gtk_main();
  return 1;
}
