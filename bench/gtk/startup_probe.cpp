// The program's own start-up, wired as main() wires it: prints "finished" on standard output when
// the main window's first page has finished loading, then ends at once.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "program.h"

namespace {

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::fputs("finished\n", stdout);
  std::fflush(stdout);
  _exit(0);
}

// Watches for the main window on every turn of the loop until it is there.
gboolean watch_for_main(gpointer data) {
  auto* backend = static_cast<lh::framework::gtk::GtkBackend*>(data);
  WebKitWebView* view = backend->webview("main");
  if (!view) return G_SOURCE_CONTINUE;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  lh::program::run_program({"lanternhook-desktop"}, "/", [](lh::framework::gtk::GtkBackend& b) {
    if (watch_for_main(&b) == G_SOURCE_CONTINUE)
      g_idle_add_full(G_PRIORITY_HIGH, watch_for_main, &b, nullptr);
  });
  return 1;
}
