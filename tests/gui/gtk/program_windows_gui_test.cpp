// The program's own windows as the user sees them on screen: the About box with the program's icon,
// and main on a small screen. The real program (shell::run on the GTK backend) under Xvfb; each
// test saves what the screen shows.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "context/app_config.h"
#include "framework/gtk/acceleration_policy.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/menu_gtk.h"
#include "gui_app.h"
#include "gui_harness.h"
#include "program.h"
#include "shell/run.h"

namespace lh {
namespace {

using framework::gtk::GtkBackend;
using gui_test::spin_until;

// Runs the program with `body` inside its event loop; the program ends after it. The exit code.
int run_program(const std::shared_ptr<GtkBackend>& backend,
                const std::shared_ptr<context::EmbeddedAssetProvider>& assets,
                std::function<void()> body) {
  backend->post_main([backend, body = std::move(body)] {
    body();
    backend->request_exit(0);
  });
  shell::RunOptions options;
  options.args = {"lanternhook-desktop"};
  options.backend = backend;
  options.assets = assets;
  return shell::run(std::move(options)).exit_code.value_or(-1);
}

// Main with its menu bar: the program's setup, which also fits main to its screen, has run.
GtkWindow* main_after_setup(GtkBackend& backend) {
  GtkWindow* main = nullptr;
  spin_until([&] {
    main = backend.gtk_window("main");
    return main && framework::gtk::installed_menu_bar(main) &&
           gtk_widget_get_mapped(GTK_WIDGET(main));
  });
  return main && framework::gtk::installed_menu_bar(main) ? main : nullptr;
}

GtkMenuItem* menu_item(GtkWindow* window, const std::string& menu, const std::string& label) {
  GtkWidget* bar = framework::gtk::installed_menu_bar(window);
  if (!bar) return nullptr;
  auto label_of = [](gpointer item) -> std::string {
    const char* text = GTK_IS_MENU_ITEM(item) ? gtk_menu_item_get_label(GTK_MENU_ITEM(item)) : "";
    return text ? text : "";
  };
  GtkMenuItem* found = nullptr;
  GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* t = titles; t && !found; t = t->next) {
    if (label_of(t->data) != menu) continue;
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(t->data));
    GList* items = sub ? gtk_container_get_children(GTK_CONTAINER(sub)) : nullptr;
    for (GList* i = items; i && !found; i = i->next)
      if (label_of(i->data) == label) found = GTK_MENU_ITEM(i->data);
    g_list_free(items);
  }
  g_list_free(titles);
  return found;
}

// What the X server shows of `window` (all of the screen for the root window), or nullptr.
GdkPixbuf* on_screen(GdkWindow* window) {
  if (!window) return nullptr;
  return gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                    gdk_window_get_height(window));
}

bool save_png(GdkPixbuf* pixbuf, const std::string& name) {
  const std::string path = gui_test::artifact_dir() + "/" + name + ".png";
  return pixbuf && gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
}

// How many pixels are this colour (each channel within 8).
int pixels_of(GdkPixbuf* pixbuf, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  auto near = [](int a, int want) { return a >= want - 8 && a <= want + 8; };
  int count = 0;
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guchar* p = data + y * stride + x * channels;
      if (near(p[0], r) && near(p[1], g) && near(p[2], b)) ++count;
    }
  return count;
}

// How many colours the pixels of `area` have, counted up to 3.
int colours_in(GdkPixbuf* pixbuf, GdkRectangle area) {
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  std::set<std::uint32_t> seen;
  const int right = std::min(area.x + area.width, gdk_pixbuf_get_width(pixbuf));
  const int bottom = std::min(area.y + area.height, gdk_pixbuf_get_height(pixbuf));
  for (int y = std::max(area.y, 0); y < bottom && seen.size() < 3; y += 3)
    for (int x = std::max(area.x, 0); x < right && seen.size() < 3; x += 3) {
      const guchar* p = data + y * stride + x * channels;
      seen.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
    }
  return static_cast<int>(seen.size());
}

// The program's icon as its page has it, drawn at `size`.
GdkPixbuf* program_icon(const context::EmbeddedAssetProvider& assets, int size) {
  auto icon = assets.lookup(context::kProgramIconPath);
  if (!icon) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(icon->mime_type.c_str(), nullptr);
  if (!loader) return nullptr;
  gdk_pixbuf_loader_set_size(loader, size, size);
  const bool written = gdk_pixbuf_loader_write(
      loader, reinterpret_cast<const guchar*>(icon->body.data()), icon->body.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* out = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (out) g_object_ref(out);
  g_object_unref(loader);
  return out;
}

GtkAboutDialog* shown_about_box() {
  GtkAboutDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it && !found; it = it->next)
    if (GTK_IS_ABOUT_DIALOG(it->data) && gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      found = GTK_ABOUT_DIALOG(it->data);
  g_list_free(toplevels);
  return found;
}

// main's page, as the page itself sees its viewport (innerWidth x innerHeight).
std::string page_size(GtkBackend& backend) {
  WebKitWebView* view = backend.webview("main");
  return view ? gui_test::page_json(view, "return innerWidth + 'x' + innerHeight") : "no webview";
}

// Waits for main's page to have a viewport of `width` x `height`; `seen` is what it last had.
bool page_reaches(GtkBackend& backend, int width, int height, std::string& seen) {
  const std::string want = "\"" + std::to_string(width) + "x" + std::to_string(height) + "\"";
  bool reached = false;
  spin_until([&] { return reached || (reached = (seen = page_size(backend)) == want); });
  return reached;
}

// The smallest size of `window` the window manager is told (WM_NORMAL_HINTS), or -1, -1.
std::pair<long, long> min_size_hint(GtkWindow* window);

// Help > About shows the program's own icon, not GTK's missing-image sign.
TEST(ProgramWindows, HelpAboutShowsTheProgramsIcon) {
  auto assets = gui_test::embedded_assets();
  GtkBackend::Options backend_options;
  backend_options.assets = assets;
  auto backend = std::make_shared<GtkBackend>(std::move(backend_options));
  int code = run_program(backend, assets, [&] {
    GtkWindow* main = main_after_setup(*backend);
    ASSERT_NE(main, nullptr);
    GtkMenuItem* about_item = menu_item(main, "Help", "About LanternHook Dev");
    ASSERT_NE(about_item, nullptr);
    gtk_menu_item_activate(about_item);
    GtkAboutDialog* about = nullptr;
    ASSERT_TRUE(spin_until([&] { return (about = shown_about_box()) != nullptr; }));

    // The logo is the program's icon, pixel for pixel as its page's icon draws at that size.
    GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
    ASSERT_NE(logo, nullptr) << "icon name: "
                             << (gtk_about_dialog_get_logo_icon_name(about)
                                     ? gtk_about_dialog_get_logo_icon_name(about)
                                     : "none");
    GdkPixbuf* expected = program_icon(*assets, gdk_pixbuf_get_width(logo));
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(logo), 128);
    EXPECT_EQ(gdk_pixbuf_get_height(logo), gdk_pixbuf_get_height(expected));
    GBytes* got_bytes = gdk_pixbuf_read_pixel_bytes(logo);
    GBytes* want_bytes = gdk_pixbuf_read_pixel_bytes(expected);
    EXPECT_TRUE(g_bytes_equal(got_bytes, want_bytes));
    g_bytes_unref(got_bytes);
    g_bytes_unref(want_bytes);
    // Every window of the program carries it too.
    GList* icons = gtk_window_get_default_icon_list();
    EXPECT_NE(icons, nullptr);
    g_list_free(icons);

    // And the screen shows it: the icon's dark square fills much of the box's top.
    GdkPixbuf* shot = nullptr;
    const int icon_dark = pixels_of(expected, 0x0a, 0x0a, 0x0a);
    EXPECT_TRUE(spin_until([&] {
      if (shot) g_object_unref(shot);
      shot = on_screen(gtk_widget_get_window(GTK_WIDGET(about)));
      return shot && pixels_of(shot, 0x0a, 0x0a, 0x0a) >= icon_dark * 9 / 10;
    })) << "dark pixels on screen: "
        << (shot ? pixels_of(shot, 0x0a, 0x0a, 0x0a) : -1) << " of the icon's " << icon_dark;
    EXPECT_TRUE(save_png(shot, "program-about-box"));
    if (shot) g_object_unref(shot);
    g_object_unref(expected);
    gtk_widget_destroy(GTK_WIDGET(about));
  });
  EXPECT_EQ(code, 0);
}

// On a 1024x600 screen (the test asks Xvfb for one) main's page keeps its minimum height, 600,
// below the menu bar: main is fitted to the screen's width and put at the top of the work area,
// its menu bar and its page's whole width on screen; only the bottom of its page, as high as the
// menu bar, is below the screen's edge.
TEST(ProgramWindows, MainStartsAtTheTopOfA1024x600ScreenWithItsPageAtItsMinimumHeight) {
  auto assets = gui_test::embedded_assets();
  GtkBackend::Options backend_options;
  backend_options.assets = assets;
  auto backend = std::make_shared<GtkBackend>(std::move(backend_options));
  int code = run_program(backend, assets, [&] {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
    ASSERT_NE(monitor, nullptr);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(monitor, &screen);
    ASSERT_EQ(screen.width, 1024);
    ASSERT_EQ(screen.height, 600);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);

    GtkWindow* main = main_after_setup(*backend);
    ASSERT_NE(main, nullptr);
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(main));
    ASSERT_NE(top, nullptr);
    GtkWidget* bar = framework::gtk::installed_menu_bar(main);
    int bar_height = 0;
    ASSERT_TRUE(
        spin_until([&] { return (bar_height = gtk_widget_get_allocated_height(bar)) > 1; }));
    const int width = area.width * 24 / 25;
    GdkRectangle frame{};
    auto placed = [&] {
      gdk_window_get_frame_extents(top, &frame);
      return frame.x >= area.x && frame.y == area.y &&
             frame.x + frame.width <= area.x + area.width && frame.width == width &&
             frame.height == 600 + bar_height;
    };
    const bool ok = spin_until(placed);
    std::string seen;
    EXPECT_TRUE(page_reaches(*backend, width, 600, seen)) << "the page is " << seen;
    // The screen once main's page is drawn: below the menu bar main shows more than its
    // background, and the bottom row of the screen is main's.
    WebKitWebView* view = backend->webview("main");
    ASSERT_NE(view, nullptr);
    GdkPixbuf* shot = nullptr;
    EXPECT_TRUE(spin_until([&] {
      if (shot) g_object_unref(shot);
      shot = on_screen(gdk_get_default_root_window());
      return shot && !webkit_web_view_is_loading(view) &&
             colours_in(shot, {frame.x, frame.y + 40, frame.width, frame.height - 40}) >= 3;
    }));
    EXPECT_TRUE(save_png(shot, "program-main-1024x600"));
    if (shot) g_object_unref(shot);
    EXPECT_TRUE(ok) << "main at " << frame.x << "," << frame.y << " " << frame.width << "x"
                    << frame.height << " in the work area " << area.x << "," << area.y << " "
                    << area.width << "x" << area.height << " with a menu bar of " << bar_height;
  });
  EXPECT_EQ(code, 0);
}

// main's page is 1440 x 900 with the menu bar above it, the window that much higher; on a screen
// too small for that window the setup fits it, the menu bar counted in the window's frame. The
// window manager is told the smallest window that leaves the page 390 x 600. The program as main()
// runs it, on a screen of `screen_width` x `screen_height` (the test asks Xvfb for it).
void expect_mains_page_below_its_menu_bar(int screen_width, int screen_height) {
  std::string seen;
  auto check = [&](GtkBackend& backend) {
    GdkMonitor* monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
    ASSERT_NE(monitor, nullptr);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(monitor, &screen);
    ASSERT_EQ(screen.width, screen_width);
    ASSERT_EQ(screen.height, screen_height);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    GtkWindow* main = main_after_setup(backend);
    ASSERT_NE(main, nullptr);
    GtkWidget* bar = framework::gtk::installed_menu_bar(main);
    int bar_height = 0;
    ASSERT_TRUE(
        spin_until([&] { return (bar_height = gtk_widget_get_allocated_height(bar)) > 1; }));

    // What the setup leaves the page: all of 1440 x 900 when the window with its bar fits the
    // work area, else 96% of the room beside the bar (never more, never below the minimum).
    int width = 1440;
    int height = 900;
    if (width > area.width || height + bar_height > area.height) {
      width = std::min(area.width * 24 / 25, 1440);
      height = std::clamp((area.height - bar_height) * 24 / 25, 600, 900);
    }
    EXPECT_TRUE(page_reaches(backend, width, height, seen))
        << "the page is " << seen << " on a work area of " << area.width << "x" << area.height
        << " with a menu bar of " << bar_height;
    GdkWindow* top = gtk_widget_get_window(GTK_WIDGET(main));
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(gdk_window_get_width(top), width);
    EXPECT_EQ(gdk_window_get_height(top), height + bar_height);
    auto state = backend.window_state("main");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->rect.size, (framework::Size{width, height}));
    EXPECT_EQ(state->outer_size, (framework::Size{width, height + bar_height}));
    EXPECT_EQ(min_size_hint(main), (std::pair<long, long>{390, 600 + bar_height}));

    // The screen once main's page is drawn below the menu bar.
    GdkRectangle frame{};
    gdk_window_get_frame_extents(top, &frame);
    GdkPixbuf* shot = nullptr;
    EXPECT_TRUE(spin_until([&] {
      if (shot) g_object_unref(shot);
      shot = on_screen(gdk_get_default_root_window());
      return shot && !webkit_web_view_is_loading(backend.webview("main")) &&
             colours_in(shot, {frame.x, frame.y + bar_height, width, height}) >= 3;
    }));
    EXPECT_TRUE(save_png(shot, "program-main-page-" + std::to_string(screen_width) + "x" +
                                   std::to_string(screen_height)));
    if (shot) g_object_unref(shot);
  };
  int code = program::run_program({"lanternhook-desktop"}, "/", [&](GtkBackend& backend) {
    check(backend);
    backend.request_exit(0);
  });
  EXPECT_EQ(code, 0);
}

// A screen that holds main whole: its page is all of 1440 x 900.
TEST(ProgramWindows, MainsPageIs1440x900BelowItsMenuBarOnA1920x1080Screen) {
  expect_mains_page_below_its_menu_bar(1920, 1080);
}

// The tests' usual screen is as high as main's page: main is fitted, its menu bar in its frame.
TEST(ProgramWindows, MainsPageIsFittedBelowItsMenuBarOnA1440x900Screen) {
  expect_mains_page_below_its_menu_bar(1440, 900);
}

// The program as main() runs it decides WebKit's hardware acceleration from the machine: under
// Xvfb, whose GL is Mesa's software renderer, its webviews paint without it, unless the user
// forces WebKit's compositing (the same test with WEBKIT_FORCE_COMPOSITING_MODE=1).
TEST(ProgramWindows, TheWebviewsKeepHardwareAccelerationOnlyOnAGpuOrWhenTheUserForcesIt) {
  const char* forced = std::getenv("WEBKIT_FORCE_COMPOSITING_MODE");
  const bool keep = forced && std::string_view(forced) != "0";
  std::optional<std::string> renderer;
  std::optional<WebKitHardwareAccelerationPolicy> policy;
  bool decided = false;
  bool accelerated = true;
  int code = program::run_program({"lanternhook-desktop"}, "/", [&](GtkBackend& backend) {
    ASSERT_TRUE(spin_until([&] { return backend.webview("main") != nullptr; }));
    renderer = backend.gl_renderer();
    accelerated = backend.hardware_acceleration();
    policy = webkit_settings_get_hardware_acceleration_policy(
        webkit_web_view_get_settings(backend.webview("main")));
    decided = true;
    backend.request_exit(0);
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(decided);
  ASSERT_TRUE(renderer) << "no GL found";
  EXPECT_TRUE(framework::gtk::is_software_renderer(*renderer)) << *renderer;
  std::printf("GL renderer: %s\n", renderer->c_str());
  EXPECT_EQ(accelerated, keep);
  if (!keep)
    EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  else
    EXPECT_NE(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace
}  // namespace lh

// Last: Xlib defines macros (None, Status, True, ...) that the headers above may use as names.
#include "wm_hints.h"

namespace lh {
namespace {

std::pair<long, long> min_size_hint(GtkWindow* window) {
  return gui_test::wm_min_size(window);
}

}  // namespace
}  // namespace lh
