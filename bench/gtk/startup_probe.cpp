// One start-up, measured by the benchmark that spawns it: prints "finished" on standard output when
// the main page's first load has finished, then ends at once.
//   startup_probe app   the program's own start-up (shell run on the GTK backend)
//   startup_probe bare  a bare WebKitGTK program loading the same page from a custom scheme
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "context/app_config.h"
#include "context/asset_provider.h"
#include "framework/gtk/gtk_backend.h"
#include "shell/run.h"

namespace {

void finished() {
  std::fputs("finished\n", stdout);
  std::fflush(stdout);
  _exit(0);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) finished();
}

std::shared_ptr<lh::context::EmbeddedAssetProvider> assets() {
  return std::make_shared<lh::context::EmbeddedAssetProvider>(
      lh::context::FrontendAssets(lh::context::embedded_frontend_table()),
      lh::context::production_csp());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* provider = static_cast<lh::context::EmbeddedAssetProvider*>(data);
  auto asset = provider->lookup(webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!asset->content_security_policy.empty())
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

int bare(int argc, char** argv) {
  gtk_init(&argc, &argv);
  auto provider = assets();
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

int app() {
  auto provider = assets();
  lh::framework::gtk::GtkBackend::Options backend_options;
  backend_options.assets = provider;
  auto backend = std::make_shared<lh::framework::gtk::GtkBackend>(std::move(backend_options));
  // Runs as soon as the loop turns, after main was created: watch its first load.
  backend->post_main([backend] {
    WebKitWebView* view = backend->webview("main");
    if (!view) _exit(2);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  });
  lh::shell::RunOptions options;
  options.args = {"lanternhook-desktop"};
  options.backend = backend;
  options.assets = provider;
  lh::shell::run(std::move(options));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "bare") == 0) return bare(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "app") == 0) return app();
  std::fputs("usage: startup_probe app|bare\n", stderr);
  return 2;
}
