// Windows: building a window with its webview, closing and destroying it, and its placement.
#include <algorithm>
#include <utility>

#include "framework/gtk/gtk_backend_private.h"
#include "framework/gtk/window_features.h"

#ifdef LH_HAVE_MENU_GTK
#include "framework/gtk/menu_gtk.h"
#endif

namespace lh::framework::gtk {

namespace {

using View = GtkBackend::View;

// States in which the window manager decides the window's size.
constexpr int kManagedStates =
    GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED;

// The height of the window's menu bar, above its webview; 0 without one.
int menu_bar_height(const View& view) {
#ifdef LH_HAVE_MENU_GTK
  GtkWidget* bar = installed_menu_bar(GTK_WINDOW(view.window));
  if (!bar || !gtk_widget_get_visible(bar)) return 0;
  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height(bar, &minimum, &natural);
  return std::max(minimum, natural);
#else
  (void)view;
  return 0;
#endif
}

// The window's outer size: the one asked for until the X server has confirmed it. A window not on
// screen reports what it will ask for when shown.
Size current_outer(const View& view) {
  if (view.asked_outer && gtk_widget_get_mapped(view.window)) return *view.asked_outer;
  Size out;
  gtk_window_get_size(GTK_WINDOW(view.window), &out.width, &out.height);
  return out;
}

Size current_inner(const View& view) {
  return inner_size_of(current_outer(view), menu_bar_height(view));
}

// The window manager is told the smallest window that leaves the page its minimum inner size.
void set_min_size(const View& view) {
  if (!view.min_size) return;
  const Size least = window_size_for(*view.min_size, menu_bar_height(view));
  GdkGeometry geometry{};
  geometry.min_width = least.width;
  geometry.min_height = least.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(view.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
}

// Gives the webview `inner` size (never below the minimum): the window takes the menu bar on top.
void resize_inner(View& view, Size inner) {
  const Size outer = window_size_for(inner, menu_bar_height(view), view.min_size);
  GtkWindow* window = GTK_WINDOW(view.window);
  gtk_window_resize(window, outer.width, outer.height);
  if (!gtk_widget_get_mapped(view.window)) return;
  // GTK keeps a maximized or full-screen window at the size the window manager gave it.
  GdkWindow* gdk = gtk_widget_get_window(view.window);
  if (gtk_window_is_maximized(window) ||
      (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN))) {
    view.asked_outer.reset();
    return;
  }
  Size now;
  gtk_window_get_size(window, &now.width, &now.height);
  if (now == outer) {
    view.asked_outer.reset();
  } else {
    view.asked_outer = outer;
    view.asked_from = now;
  }
}

}  // namespace

gboolean Callbacks::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  BackendHost* host = view->backend->host_;
  if (!host) return FALSE;
  try {
    return host->on_close_requested(view->label) ? FALSE : TRUE;
  } catch (...) {
    return FALSE;
  }
}

void Callbacks::on_destroy(GtkWidget*, gpointer data) {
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

// A page asks for a new window: the host's window, related to the opener, or none (window.open
// then returns null).
GtkWidget* Callbacks::on_create(WebKitWebView* opener, WebKitNavigationAction* action,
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
    // signal returns: they are applied at ready-to-show.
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

// A page's new window is shown once WebKit has its window features: where and as large as the page
// asked, the position before the size.
void Callbacks::on_ready_to_show(WebKitWebView* webview, gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(webview), &geometry);
  const WindowPlacement placement = place_new_window(
      {geometry.x, geometry.y, geometry.width, geometry.height}, view->size, view->min_size);
  GtkWindow* window = GTK_WINDOW(view->window);
  if (placement.position) gtk_window_move(window, placement.position->x, placement.position->y);
  resize_inner(*view, placement.size);
  if (!view->visible) return;
  gtk_widget_show_all(view->window);
  if (view->focus) gtk_window_present(GTK_WINDOW(view->window));
}

// The X server reports the window's size: the size asked for is there, or the window manager
// chose another one.
gboolean Callbacks::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  if (view->asked_outer) {
    const Size got{event->width, event->height};
    if (got == *view->asked_outer || got != view->asked_from) view->asked_outer.reset();
  }
  return FALSE;
}

// A maximized, full-screen or tiled window has the size the window manager gives it.
gboolean Callbacks::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* view = static_cast<GtkBackend::View*>(data);
  if (event->changed_mask & kManagedStates) view->asked_outer.reset();
  return FALSE;
}

GtkBackend::View* GtkBackend::find(const std::string& label) const {
  auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

void GtkBackend::forget_view(View& view) {
  std::string label = view.label;
  g_signal_handlers_disconnect_by_data(view.window, &view);
  g_signal_handlers_disconnect_by_data(view.webview, &view);
  if (view.content) g_signal_handlers_disconnect_by_data(view.content, &view);
  if (view.bridge) release_page_bridge(view);
  drop_replies(label);
  std::erase(view_order_, label);
  views_.erase(label);
}

Result GtkBackend::create_window(const WindowConfig& config) {
  if (!started_ || loop_ended_)
    return std::unexpected(std::string("the event loop is not running"));
  auto built = build_view(config, options_.bridge_labels.contains(config.label), nullptr);
  if (!built) return std::unexpected(built.error());
  View& ref = **built;
  if (config.visible) {
    gtk_widget_show_all(ref.window);
    if (config.focus) gtk_window_present(GTK_WINDOW(ref.window));
  }
  if (!config.url.empty()) {
    if (restoring_ && !is_own_page(resolve_url(config.url))) {
      ref.pending_url = resolve_url(config.url);
    } else {
      load_page(ref, resolve_url(config.url));
    }
  }
  return {};
}

std::expected<GtkBackend::View*, std::string> GtkBackend::build_view(const WindowConfig& config,
                                                                     bool bridge,
                                                                     WebKitWebView* related) {
  if (views_.contains(config.label))
    return std::unexpected("a window labelled `" + config.label + "` already exists");
  if (loop_ended_) return std::unexpected(std::string("the event loop is not running"));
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
  view->size = config.size;
  view->min_size = config.min_size;

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  view->window = GTK_WIDGET(window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);

  // Every webview has a content manager of its own; only bridge webviews get the shim and handler.
  view->content = webkit_user_content_manager_new();
  if (view->bridge) install_page_bridge(*view);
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
  // Without a GPU, WebKit's own painting: its compositing on a GL that runs on the CPU costs
  // several times more for the same picture.
  if (!decide_acceleration())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  view->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(view->box), GTK_WIDGET(view->webview), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), view->box);

  g_signal_connect(window, "delete-event", G_CALLBACK(Callbacks::on_delete), view.get());
  g_signal_connect(window, "destroy", G_CALLBACK(Callbacks::on_destroy), view.get());
  g_signal_connect(window, "configure-event", G_CALLBACK(Callbacks::on_configure), view.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(Callbacks::on_window_state),
                   view.get());
  g_signal_connect(view->webview, "load-changed", G_CALLBACK(Callbacks::on_load_changed),
                   view.get());
  g_signal_connect(view->webview, "permission-request", G_CALLBACK(Callbacks::on_permission),
                   view.get());
  g_signal_connect(view->webview, "show-notification", G_CALLBACK(Callbacks::on_show_notification),
                   view.get());
  g_signal_connect(view->webview, "decide-policy", G_CALLBACK(Callbacks::on_decide_policy),
                   view.get());
  g_signal_connect(view->webview, "notify::title", G_CALLBACK(Callbacks::on_title), view.get());
  g_signal_connect(view->webview, "notify::uri", G_CALLBACK(Callbacks::on_uri), view.get());
  g_signal_connect(view->webview, "create", G_CALLBACK(Callbacks::on_create), view.get());
  if (related)
    g_signal_connect(view->webview, "ready-to-show", G_CALLBACK(Callbacks::on_ready_to_show),
                     view.get());

  View* out = view.get();
  views_[config.label] = std::move(view);
  view_order_.push_back(config.label);
  install_menu(*out);
  // The configured sizes are the webview's: the window adds its menu bar. A page's new window is
  // sized at ready-to-show; until then WebKit takes its default size for the size the page asks
  // when it gave none, so that one is the page's default.
  const Size outer = related ? config.size : window_size_for(config.size, menu_bar_height(*out));
  gtk_window_set_default_size(window, outer.width, outer.height);
  set_min_size(*out);
  gtk_widget_show_all(out->box);
  return out;
}

bool GtkBackend::install_menu(View& view) {
  if (!menu_) return false;
#ifdef LH_HAVE_MENU_GTK
  if (installed_menu_bar(GTK_WINDOW(view.window))) return false;
  MenuActions actions;
  actions.on_item = [this](const std::string& id) {
    if (host_) host_->on_menu_event(id);
  };
  actions.on_quit = [this] { request_exit(0); };
  auto installed = install_menu_bar(GTK_WINDOW(view.window), *menu_, actions);
  if (!installed) warn("The menu bar could not be shown: " + installed.error());
  return installed.has_value();
#else
  (void)view;  // the GTK menu renderer (menu_gtk) draws the bar here once it is built in
  return false;
#endif
}

Result GtkBackend::set_app_menu(const MenuBar& menu) {
  menu_ = menu;
  for (const auto& label : view_order_) {
    auto* view = find(label);
    if (!view) continue;
    const Size inner = current_inner(*view);
    if (!install_menu(*view)) continue;
    // A window that is already there grows by its new bar; its page keeps its size.
    set_min_size(*view);
    resize_inner(*view, inner);
  }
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
  // Hidden, the window reports the size it asks for when shown again.
  view->asked_outer.reset();
  // A hidden webview keeps the last picture of its page and paints it first when shown again,
  // before the page it shows by then (another one, perhaps another user's) has painted. Without
  // its surfaces it starts blank.
  gtk_widget_unrealize(GTK_WIDGET(view->webview));
  // Without hardware acceleration WebKit keeps that picture apart from the surfaces until its page
  // paints again: a page's web process that ends takes it along, and the next load starts another
  // (a window of the program's own keeps its page).
  if (!accelerate_ && !view->bridge) webkit_web_view_terminate_web_process(view->webview);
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
  resize_inner(*view, rect.size);
  return {};
}

namespace {

constexpr char kMessageKey[] = "lh-user-message";

// The message dialog still open on `window`, or nullptr.
GtkMessageDialog* open_message(GtkWindow* window) {
  GtkMessageDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it && !found; it = it->next) {
    auto* candidate = GTK_WINDOW(it->data);
    if (gtk_window_get_transient_for(candidate) == window &&
        g_object_get_data(G_OBJECT(candidate), kMessageKey))
      found = GTK_MESSAGE_DIALOG(candidate);
  }
  g_list_free(toplevels);
  return found;
}

}  // namespace

Result GtkBackend::show_message(const std::string& label, const UserMessage& message) {
  auto* view = find(label);
  if (!view) return kNoWindow;
  GtkWindow* parent = GTK_WINDOW(view->window);
  GtkMessageDialog* dialog = open_message(parent);
  if (!dialog) {
    // Not modal: the window goes on working while the message is open.
    dialog = GTK_MESSAGE_DIALOG(gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                                       GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, "%s",
                                                       message.text.c_str()));
    g_object_set_data(G_OBJECT(dialog), kMessageKey, GINT_TO_POINTER(1));
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  } else {
    g_object_set(dialog, "text", message.text.c_str(), nullptr);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), message.title.c_str());
  gtk_message_dialog_format_secondary_text(dialog, "%s", message.detail.c_str());
  gtk_window_present(GTK_WINDOW(dialog));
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
  state.outer_size = current_outer(*view);
  state.rect.size = current_inner(*view);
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

WebKitWebView* GtkBackend::webview(const std::string& label) const {
  auto* view = find(label);
  return view ? view->webview : nullptr;
}

GtkWindow* GtkBackend::gtk_window(const std::string& label) const {
  auto* view = find(label);
  return view ? GTK_WINDOW(view->window) : nullptr;
}

}  // namespace lh::framework::gtk
