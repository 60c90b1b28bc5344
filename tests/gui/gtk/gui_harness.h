#pragma once
// Helpers for GUI tests on the real backend: run the event loop with a test body inside it, wait
// for conditions by iterating the loop within a generous time bound, evaluate page scripts and save
// screenshots.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lh::gui_test {

// How long a wait for a state may take before the test gives up: a step that takes a second on
// an idle machine may take a minute on two loaded cores, and a page building a large argument
// longer. Only a failing test waits this long.
inline constexpr std::chrono::seconds kPatience{240};

// Iterates the main loop until `done()` holds, for `bound` at most (on the monotonic clock). A
// ticking source keeps every iteration short, so the bound is kept to within ~10 ms. It ticks at
// the lowest priority: an iteration dispatches only the most urgent of the ready sources, and a
// `done()` slower than a tick (a grab of a large screen) would leave the tick ready on every turn,
// so that WebKit's messages and GTK's drawing, at idle priorities, would never run.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = kPatience) {
  guint tick = g_timeout_add_full(
      G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  const gint64 deadline = g_get_monotonic_time() + bound.count() * 1000;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// Checks `done` every `interval` until it holds, for `bound` at most: for a state of another
// process (an X window, an exit), where this process runs no loop that would report it.
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = kPatience,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(100)) {
  const gint64 deadline = g_get_monotonic_time() + bound.count() * 1000;
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) return false;
    g_usleep(static_cast<gulong>(interval.count() * 1000));
  }
  return true;
}

// Turns the main loop for `duration` of monotonic time and nothing else: for a scenario whose point
// is that time passes (a page left idle), never as a wait for a state.
inline void idle_for(std::chrono::milliseconds duration) {
  const gint64 end = g_get_monotonic_time() + duration.count() * 1000;
  spin_until([&] { return g_get_monotonic_time() >= end; }, duration + std::chrono::seconds(1));
}

// Runs `body` (an async function body: may use await) in the page; the JSON text of its result, or
// "error: ..." when it throws. A document that goes away (the next one commits) may never answer:
// the call then ends at once as an error instead of being waited for.
inline std::string page_json(WebKitWebView* view, const std::string& body) {
  struct Pending {
    std::string out;
    bool done = false;
  };
  // Shared with the callback, which may come after this function has given up (or never).
  auto* pending = new std::shared_ptr<Pending>(std::make_shared<Pending>());
  std::shared_ptr<Pending> mine = *pending;
  bool gone = false;
  gulong on_commit = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
        if (event == WEBKIT_LOAD_COMMITTED) *static_cast<bool*>(flag) = true;
      }),
      &gone);
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Pending>*>(data);
        Pending& p = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (value) {
          gchar* s =
              jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_string(value);
          p.out = s;
          g_free(s);
          g_object_unref(value);
        } else {
          p.out = std::string("error: ") + (error ? error->message : "?");
          g_clear_error(&error);
        }
        p.done = true;
        delete held;
      },
      pending);
  spin_until([&] { return mine->done || gone; });
  g_signal_handler_disconnect(view, on_commit);
  if (mine->done) return mine->out;
  return gone ? "error: the document went away" : "error: no answer";
}

inline std::string artifact_dir() {
  std::string dir = std::string(LH_GUI_ARTIFACT_DIR);
  g_mkdir_with_parents(dir.c_str(), 0755);
  return dir;
}

// Saves the whole screen (every window on it, as the user sees them) as <artifacts>/<name>.png.
inline bool screenshot_of_screen(const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                 gdk_window_get_height(root));
  if (!screen) return false;
  const bool saved = gdk_pixbuf_save(screen, (artifact_dir() + "/" + name + ".png").c_str(), "png",
                                     nullptr, nullptr) != FALSE;
  g_object_unref(screen);
  return saved;
}

// Saves the visible part of the page as <artifacts>/<name>.png; false when it could not.
inline bool screenshot(WebKitWebView* view, const std::string& name) {
  struct Pending {
    cairo_surface_t* surface = nullptr;
    bool done = false;
  } pending;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        p->done = true;
      },
      &pending);
  spin_until([&] { return pending.done; });
  if (!pending.surface) return false;
  std::string path = artifact_dir() + "/" + name + ".png";
  bool ok = cairo_surface_write_to_png(pending.surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(pending.surface);
  return ok;
}

// The response header `name` of the page shown in `view`.
inline std::optional<std::string> main_resource_header(WebKitWebView* view, const char* name) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
  if (!resource) return std::nullopt;
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  if (!response) return std::nullopt;
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (!headers) return std::nullopt;
  const char* value = soup_message_headers_get_one(headers, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace lh::gui_test
