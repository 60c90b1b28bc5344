// A bare WebKitGTK program: one window whose webview loads the program's own first page from the
// same custom scheme with the same policy header, and nothing else. Prints "finished" on standard
// output when that load has finished, then ends at once. Linked with GTK, WebKitGTK and the
// embedded front end only.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>

#include "bare_asset_answer.h"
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
  lh::bench::answer_with_asset(request, *static_cast<lh::context::EmbeddedAssetProvider*>(data));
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
