// The application menu on real GTK windows: the bar on `main` and on a window opened later, every
// accelerator and every item reaching the item action with its id, the predefined items, and
// all-or-nothing installation. Runs under Xvfb (see CMakeLists.txt).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/gtk/menu_gtk.h"
#include "framework/menu_model.h"
#include "gui_harness.h"
#include "shell/menu_bar.h"
#include "shell/menu_routing.h"

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace lh::framework::gtk {
namespace {

// The About test expects the version and website given here to come back unchanged from the
// dialog.
const shell::AppMenuInputs kInputs{"0.2.5", "https://localhost"};

// Builds the shell's menu model. If the build fails, the failure is recorded without stopping the
// test and an empty MenuBar is returned, so the fixture can still be constructed and later count
// checks report the gap.
MenuBar app_menu() {
  MenuFactory factory;
  auto bar = shell::build_app_menu(factory, kInputs);
  EXPECT_TRUE(bar.has_value()) << bar.error();
  return bar.value_or(MenuBar{});
}

// Runs the main loop until `done` holds, with the X server's answers in at each turn.
bool pump_until(const std::function<bool()>& done) {
  // The display is synced before each check, so replies to every request sent so far have arrived
  // before `done` reads widget or window state.
  return gui_test::spin_until([&] {
    gdk_display_sync(gdk_display_get_default());
    return done();
  });
}

// Handles whatever the X server and the loop already have, without waiting for more.
void drain() {
  gdk_display_sync(gdk_display_get_default());
  // With FALSE, g_main_context_iteration does not block and reports whether it dispatched
  // anything. The loop ends at the first idle turn, and the cap of 1000 rounds bounds it when
  // sources keep rescheduling themselves.
  for (int round = 0; round < 1000 && g_main_context_iteration(nullptr, FALSE); ++round) {
  }
}

// Copies the container's direct children in order. Only the GList is freed here; the widgets stay
// owned by the container.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* node = list; node; node = node->next) out.push_back(GTK_WIDGET(node->data));
  g_list_free(list);
  return out;
}

// Items without a label, such as separators, yield null here. Null is turned into "" so callers
// can compare the result with std::string.
std::string menu_item_label(GtkWidget* item) {
  const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  return label ? label : "";
}

// Predicate for gtk_accel_group_find. It matches the group entry bound to the item's own closure,
// not just any entry with the same key.
gboolean is_closure(GtkAccelKey*, GClosure* closure, gpointer wanted) {
  return closure == wanted;
}

// The accelerator an item has: "name+" when registered in the window's group (it fires), "name"
// when the item only shows it, "" when none.
std::string item_accelerator(GtkWidget* item) {
  // An item can hold closures from several groups. The loop stops at the first closure that is
  // actually bound in its group, and that binding is what makes the key fire.
  GList* closures = gtk_widget_list_accel_closures(item);
  std::string out;
  for (GList* node = closures; node && out.empty(); node = node->next) {
    auto* closure = static_cast<GClosure*>(node->data);
    GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure);
    // A null result means the closure is attached to the item but no key in the group uses it.
    if (GtkAccelKey* key = gtk_accel_group_find(group, is_closure, closure)) {
      gchar* name = gtk_accelerator_name(key->accel_key, key->accel_mods);
      out = std::string(name) + "+";
      g_free(name);
    }
  }
  g_list_free(closures);
  // Second case: no binding in any group, so the item can at most display an accelerator through
  // its accel label.
  if (!out.empty()) return out;
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  guint key = 0;
  GdkModifierType mods{};
  if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_get_accel(GTK_ACCEL_LABEL(label), &key, &mods);
  // A key of 0 means the label carries no accelerator, whether the child is an accel label or not.
  if (key == 0) return "";
  gchar* name = gtk_accelerator_name(key, mods);
  out = name;
  g_free(name);
  return out;
}

// Puts a model accelerator into GTK's canonical spelling by converting, parsing and naming it
// again. For example, "CmdOrCtrl+," becomes "<Primary>comma", which is the spelling
// item_accelerator returns. A string that cannot be converted is recorded as a failure and parsed
// as "".
std::string gtk_name(const std::string& facility) {
  auto text = to_gtk_accelerator(facility);
  EXPECT_TRUE(text.has_value()) << facility;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(text.value_or("").c_str(), &key, &mods);
  gchar* name = gtk_accelerator_name(key, mods);
  std::string out = name;
  g_free(name);
  return out;
}

// Walks the model and the rendered widgets side by side, one line per entry, recording the widget
// of every item of the program's own.
struct Rendered {
  // One line per item, made of its path, its label and its expected accelerator, for reading in
  // failure output.
  std::vector<std::string> lines;
  // Holds only the program's own MenuItems; predefined items and separators are never added. The
  // 73 items per bar and the activation order in EveryItemRaisesItsIdWhenActivated come from this
  // list.
  std::vector<std::pair<std::string, GtkWidget*>> own_items;  // id, widget, in menu order
};

// Requires one widget per model entry at each level. The ASSERT only returns from this call, so
// the sibling menus are still checked. `registered` is shared across the whole bar: the first item
// with an accelerator expects it bound ("+"), and later items with the same key only display it.
// For example, File's Settings comes before Tools' Settings, so they expect "<Primary>comma+" and
// "<Primary>comma".
void walk(const std::vector<MenuEntry>& entries, GtkWidget* shell, const std::string& path,
          std::set<std::string>& registered, Rendered& out) {
  const std::vector<GtkWidget*> widgets = children(shell);
  ASSERT_EQ(widgets.size(), entries.size()) << path;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    GtkWidget* widget = widgets[i];
    const auto& value = entries[i].value;
    if (const auto* item = std::get_if<MenuItem>(&value)) {
      // The program's own labels are shown literally, so an underscore in one must not become an
      // access key.
      EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(widget))) << item->label;
      std::string expected_accel;
      if (item->accelerator) {
        expected_accel = gtk_name(*item->accelerator);
        if (registered.insert(expected_accel).second) expected_accel += "+";
      }
      out.lines.push_back(path + item->label + "|" + expected_accel);
      EXPECT_EQ(menu_item_label(widget), item->label);
      EXPECT_EQ(item_accelerator(widget), expected_accel) << item->id;
      out.own_items.emplace_back(item->id, widget);
    } else if (const auto* pre = std::get_if<PredefinedItem>(&value)) {
      // Separators are checked by widget type only and have no label to compare.
      if (pre->kind == PredefinedKind::Separator) {
        EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(widget)) << path << i;
        continue;
      }
      // A literal label is shown as given with underline off. Without one, the kind's default
      // label is put into mnemonic form and underline is on, as with "_Minimize".
      const std::string expected =
          pre->label ? *pre->label : to_gtk_mnemonic(default_predefined_label(pre->kind));
      EXPECT_EQ(menu_item_label(widget), expected);
      EXPECT_EQ(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(widget)), !pre->label);
    } else {
      const auto& sub = std::get<Submenu>(value);
      EXPECT_EQ(menu_item_label(widget), sub.label);
      GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget));
      ASSERT_TRUE(GTK_IS_MENU(menu)) << sub.label;
      // The path grows with each submenu title, as in "File > Open > ", so failure messages name
      // the nesting.
      walk(sub.entries, menu, path + sub.label + " > ", registered, out);
    }
  }
}

// Loops to the shorter of the two lists, so a count mismatch is reported once without indexing
// past either list. A title with no menu under it is recorded as a failure and skipped.
Rendered rendered(const MenuBar& model, GtkWidget* bar) {
  Rendered out;
  std::set<std::string> registered;
  const std::vector<GtkWidget*> titles = children(bar);
  EXPECT_EQ(titles.size(), model.menus.size());
  for (std::size_t i = 0; i < titles.size() && i < model.menus.size(); ++i) {
    EXPECT_EQ(menu_item_label(titles[i]), model.menus[i].label);
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(titles[i]));
    if (!GTK_IS_MENU(menu)) {
      ADD_FAILURE() << "no menu under " << model.menus[i].label;
      continue;
    }
    walk(model.menus[i].entries, menu, model.menus[i].label + " > ", registered, out);
  }
  return out;
}

// Returns the first title with that exact label, or nullptr.
GtkWidget* title_item(GtkWidget* bar, std::string_view title) {
  for (GtkWidget* item : children(bar)) {
    if (menu_item_label(item) == title) return item;
  }
  return nullptr;
}

// Searches only the direct items of the title's submenu, with no recursion into nested menus.
// Returns nullptr when no item matches.
GtkWidget* find_in(GtkWidget* title, std::string_view label) {
  GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(title));
  for (GtkWidget* item : children(menu)) {
    if (GTK_IS_MENU_ITEM(item) && menu_item_label(item) == label) return item;
  }
  return nullptr;
}

// The main window as the backend builds it: a vertical box with the webview, given focus.
GtkWindow* new_window(const char* title, bool with_webview) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* content = nullptr;
  if (with_webview) {
    content = webkit_web_view_new();
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(content),
                              "<body style='font:20px sans-serif'><h1>main</h1></body>", nullptr);
  } else {
    content = gtk_label_new("a window opened later");
  }
  gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  // The content is made focusable and focused, so the accelerator tests run while the content, not
  // the bar, holds focus.
  gtk_widget_set_can_focus(content, TRUE);
  gtk_window_set_focus(GTK_WINDOW(window), content);
  return GTK_WINDOW(window);
}

// Types the keys through the X server into the focused window, as a keyboard would.
void type_keys(GtkWindow* window, guint keyval, GdkModifierType mods) {
  // XTest events go to whichever window has the input focus. The window is therefore presented and
  // the code waits until it is active; otherwise the keys could reach the other test window.
  gtk_window_present(window);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window) != FALSE; }))
      << gtk_window_get_title(window);
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  std::vector<KeyCode> held;
  if (mods & GDK_CONTROL_MASK) held.push_back(XKeysymToKeycode(x, XK_Control_L));
  if (mods & GDK_SHIFT_MASK) held.push_back(XKeysymToKeycode(x, XK_Shift_L));
  if (mods & GDK_MOD1_MASK) held.push_back(XKeysymToKeycode(x, XK_Alt_L));
  // A keycode of 0 means the keysym is not on the server's keymap, so the key cannot be typed.
  const KeyCode key = XKeysymToKeycode(x, keyval);
  ASSERT_NE(key, 0) << gdk_keyval_name(keyval);
  // Modifiers go down first, then the key is pressed and released, then the modifiers come up in
  // reverse order, as a keyboard would send them. For example, Ctrl+Shift+H gives Ctrl↓ Shift↓ H↓
  // H↑ Shift↑ Ctrl↑.
  for (KeyCode code : held) XTestFakeKeyEvent(x, code, True, CurrentTime);
  XTestFakeKeyEvent(x, key, True, CurrentTime);
  XTestFakeKeyEvent(x, key, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    XTestFakeKeyEvent(x, *it, False, CurrentTime);
  }
  // XFlush only sends the events. The caller pumps the loop to let GTK receive them.
  XFlush(x);
}

// Returns FALSE so default drawing and any later handlers still run. The handler only notes that a
// draw happened.
gboolean note_draw(GtkWidget*, cairo_t*, gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return FALSE;
}

// Shows the window and waits until it is mapped and its bar has been drawn.
void show_and_wait(GtkWindow* window) {
  bool drawn = false;
  GtkWidget* bar = installed_menu_bar(window);
  // Connected after the default handler, so `drawn` is set only once the bar has really painted.
  const gulong handler =
      bar ? g_signal_connect_after(bar, "draw", G_CALLBACK(note_draw), &drawn) : 0;
  gtk_widget_show_all(GTK_WIDGET(window));
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)) && drawn; }));
  // Must be disconnected before returning, because the handler points at the local `drawn`.
  if (handler) g_signal_handler_disconnect(bar, handler);
}

std::filesystem::path artifact(const std::string& name) {
  // LH_GUI_ARTIFACT_DIR comes from the build. create_directories does nothing if the directory
  // already exists.
  std::filesystem::create_directories(LH_GUI_ARTIFACT_DIR);
  return std::filesystem::path(LH_GUI_ARTIFACT_DIR) / name;
}

// Saves a rectangle of the screen as PNG; returns its size or 0x0.
std::pair<int, int> save_screen(const std::filesystem::path& path, int x, int y, int width,
                                int height) {
  // Reads the root window, so the image is whatever the screen shows in that rectangle, including
  // other windows or menus over it.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
  if (!pixbuf) return {0, 0};
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  const std::pair<int, int> size{gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)};
  g_object_unref(pixbuf);
  // A pixbuf that was read but not saved still counts as 0x0, so callers comparing sizes also
  // catch write failures.
  return saved ? size : std::pair<int, int>{0, 0};
}

// The actions record each item id in `ids` and count quit calls in `quits`. Every window made
// through the fixture is destroyed in TearDown.
class MenuGtk : public ::testing::Test {
 protected:
  MenuActions actions() {
    // Both lambdas capture `this`. TearDown destroys the windows that hold these actions before
    // the fixture goes away.
    return MenuActions{[this](const std::string& id) { ids.push_back(id); }, [this] { ++quits; }};
  }

  // The window is recorded before the install is attempted, so TearDown destroys it even when the
  // install fails.
  GtkWindow* window_with_menu(const char* title, bool with_webview) {
    GtkWindow* window = new_window(title, with_webview);
    windows.push_back(window);
    auto bar = install_menu_bar(window, model, actions());
    EXPECT_TRUE(bar.has_value()) << bar.error();
    return window;
  }

  void TearDown() override {
    for (GtkWindow* window : windows) {
      if (GTK_IS_WINDOW(window)) gtk_widget_destroy(GTK_WIDGET(window));
    }
    // Lets the destroys and their X traffic finish before the next test starts.
    drain();
  }

  // A fresh model is built for each test. Tests that change it work on copies.
  const MenuBar model = app_menu();
  std::vector<std::string> ids;
  int quits = 0;
  std::vector<GtkWindow*> windows;
};

// Both windows must render the same model. A menu installed after startup must look like the main
// window's.
TEST_F(MenuGtk, BarOnMainAndOnAWindowOpenedLaterMatchesTheModel) {
  GtkWindow* main_window = window_with_menu("main", true);
  show_and_wait(main_window);
  GtkWindow* later = window_with_menu("later", false);
  show_and_wait(later);

  for (GtkWindow* window : {main_window, later}) {
    SCOPED_TRACE(gtk_window_get_title(window));
    GtkWidget* bar = installed_menu_bar(window);
    ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
    EXPECT_TRUE(gtk_widget_get_mapped(bar));
    // On top of the content box, the content below it.
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    ASSERT_TRUE(GTK_IS_BOX(box));
    const std::vector<GtkWidget*> stack = children(box);
    // Exactly two children: the bar first, then the content packed by new_window.
    ASSERT_EQ(stack.size(), 2u);
    EXPECT_EQ(stack[0], bar);

    std::vector<std::string> titles;
    for (GtkWidget* item : children(bar)) titles.push_back(menu_item_label(item));
    EXPECT_EQ(titles,
              (std::vector<std::string>{"File", "View", "Go", "AI", "Tools", "Window", "Help"}));
    const Rendered tree = rendered(model, bar);
    // 73 of the program's own items per window, counted through the whole tree by rendered().
    EXPECT_EQ(tree.own_items.size(), 73u);
  }

  // Literal labels, the default one with its access key, the duplicated Settings showing its keys.
  GtkWidget* bar = installed_menu_bar(main_window);
  // Labels are checked as literal text, and the predefined Minimize keeps its access-key
  // underscore.
  EXPECT_NE(find_in(title_item(bar, "AI"), "API & MCP"), nullptr);
  EXPECT_NE(find_in(title_item(bar, "Window"), "_Minimize"), nullptr);
  EXPECT_EQ(item_accelerator(find_in(title_item(bar, "File"), "Settings")), "<Primary>comma+");
  EXPECT_EQ(item_accelerator(find_in(title_item(bar, "Tools"), "Settings")), "<Primary>comma");
  // Building, showing and walking the bars must not activate any item.
  EXPECT_TRUE(ids.empty());
}

TEST_F(MenuGtk, EveryAcceleratorRaisesItsItemIdOnceOnEveryWindow) {
  GtkWindow* main_window = window_with_menu("main", true);
  show_and_wait(main_window);
  GtkWindow* later = window_with_menu("later", false);
  show_and_wait(later);

  // Accelerator to the ids that carry it, from the model.
  std::map<std::string, std::set<std::string>> by_accel;
  // Held in a std::function so the lambda can call itself for nested submenus.
  std::function<void(const std::vector<MenuEntry>&)> collect = [&](const auto& entries) {
    for (const MenuEntry& entry : entries) {
      if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
        if (item->accelerator) by_accel[*item->accelerator].insert(item->id);
      } else if (const auto* sub = std::get_if<Submenu>(&entry.value)) {
        collect(sub->entries);
      }
    }
  };
  for (const Submenu& menu : model.menus) collect(menu.entries);
  // 17 distinct accelerators across the model. The two checks below pin down sample mappings.
  ASSERT_EQ(by_accel.size(), 17u);
  EXPECT_EQ(by_accel.at("CmdOrCtrl+Shift+H"), std::set<std::string>{"desktop-overview"});
  EXPECT_EQ(by_accel.at("CmdOrCtrl+,"), std::set<std::string>{"desktop-page:8:/settings"});

  for (GtkWindow* window : {main_window, later}) {
    for (const auto& [accelerator, accel_ids] : by_accel) {
      // Every accelerator must map to one id. The duplicate Settings items share both key and id,
      // so they form a single entry.
      ASSERT_EQ(accel_ids.size(), 1u) << accelerator;
      guint key = 0;
      GdkModifierType mods{};
      gtk_accelerator_parse(to_gtk_accelerator(accelerator).value_or("").c_str(), &key, &mods);
      // Cleared before each key so the check below sees only the ids that this keystroke raised.
      ids.clear();
      type_keys(window, key, mods);
      EXPECT_TRUE(pump_until([&] { return !ids.empty(); }))
          << accelerator << " on " << gtk_window_get_title(window);
      // Draining after the first id arrives catches a second activation of the same key. The check
      // below then requires exactly one id.
      drain();
      EXPECT_EQ(ids, std::vector<std::string>{*accel_ids.begin()})
          << accelerator << " on " << gtk_window_get_title(window);
    }
  }
}

// Records the site-host operations the menu hook starts.
class RecordingOps : public shell::SiteHostOps {
 public:
  // The kind is printed as its numeric value and a missing path as "", so the overview shows as
  // "open 4 ".
  void open_site_destination(const shell::SiteDestination& destination) override {
    calls.push_back("open " + std::to_string(destination.kind) + " " +
                    std::string(destination.path.value_or("")));
  }
  void run_site_script(shell::SiteScript script) override {
    calls.push_back("script " + std::to_string(static_cast<int>(script)));
  }
  void zoom_site(shell::ZoomStep step) override {
    calls.push_back("zoom " + std::to_string(static_cast<int>(step)));
  }
  void toggle_site_maximize() override { calls.push_back("maximize"); }
  void toggle_site_full_screen() override { calls.push_back("full screen"); }
  void open_new_site_window() override { calls.push_back("new window"); }
  void reload_site() override { calls.push_back("reload"); }
  void sign_out_from_menu() override { calls.push_back("sign out"); }
  std::vector<std::string> calls;
};

// Runs without the fixture: the actions route each id through shell::handle_menu_event, and the
// test destroys its own windows at the end.
TEST(MenuGtkHook, KeysReachTheMenuHookOnAWindowOpenedLater) {
  const MenuBar model = app_menu();
  RecordingOps ops;
  const MenuActions actions{[&](const std::string& id) { shell::handle_menu_event(ops, id); },
                            [] {}};
  GtkWindow* main_window = new_window("main", false);
  ASSERT_TRUE(install_menu_bar(main_window, model, actions).has_value());
  show_and_wait(main_window);
  GtkWindow* later = new_window("later", false);
  ASSERT_TRUE(install_menu_bar(later, model, actions).has_value());
  show_and_wait(later);

  const auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  // Ctrl+Shift+H is the overview accelerator from the model. Ctrl+Shift+C and Ctrl+comma follow,
  // each awaited before the next key is typed.
  type_keys(later, GDK_KEY_h, ctrl_shift);
  EXPECT_TRUE(pump_until([&] { return !ops.calls.empty(); }));
  type_keys(later, GDK_KEY_c, ctrl_shift);
  EXPECT_TRUE(pump_until([&] { return ops.calls.size() >= 2; }));
  type_keys(main_window, GDK_KEY_comma, GDK_CONTROL_MASK);
  EXPECT_TRUE(pump_until([&] { return ops.calls.size() >= 3; }));
  // Drains so any extra event from the last key would show up in the exact comparison below.
  drain();
  // Overview, Contacts (page group 2) and the one Settings event for two Settings items.
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{"open 4 ", "open 6 /contacts", "open 6 /settings"}));
  gtk_widget_destroy(GTK_WIDGET(later));
  gtk_widget_destroy(GTK_WIDGET(main_window));
  drain();
}

// Activates items directly, in menu order, so `ids` must repeat `expected` exactly, duplicates
// included.
TEST_F(MenuGtk, EveryItemRaisesItsIdWhenActivated) {
  GtkWindow* window = window_with_menu("main", false);
  show_and_wait(window);
  const Rendered tree = rendered(model, installed_menu_bar(window));
  // Stops here if rendering found mismatches, because own_items may then be incomplete.
  ASSERT_FALSE(HasFailure());

  std::vector<std::string> expected;
  for (const auto& [id, widget] : tree.own_items) {
    expected.push_back(id);
    gtk_menu_item_activate(GTK_MENU_ITEM(widget));
  }
  drain();
  EXPECT_EQ(ids, expected);
  // Both Settings items, and the Window menu's twins of "Full screen" and "New window".
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "desktop-page:8:/settings"), 2);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "desktop-full-screen-window"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "desktop-new-window-window"), 1);
  EXPECT_EQ(quits, 0);
}

// Watches the root window, from a connection of its own, for the requests a window manager gets
// (Xvfb runs none, so nobody acts on them).
class WindowManagerRequests {
 public:
  // Uses a second X connection so that events selected here do not reach GDK's own queue. Iconify
  // requests are ClientMessages sent to the root window for substructure listeners, which
  // SubstructureNotify on the root lets this connection see.
  WindowManagerRequests()
      : x_(XOpenDisplay(gdk_display_get_name(gdk_display_get_default()))),
        change_state_(x_ ? XInternAtom(x_, "WM_CHANGE_STATE", False) : 0) {
    if (x_) {
      XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
      // Syncs so the selection is active on the server before any menu item fires.
      XSync(x_, False);
    }
  }
  ~WindowManagerRequests() {
    if (x_) XCloseDisplay(x_);
  }
  bool connected() const { return x_ != nullptr; }

  // The windows asked to be iconified so far.
  const std::vector<::Window>& iconify_requests() {
    // Syncs first so all requests already sent are queued, then reads every pending event. Matches
    // accumulate across calls, so a second call also returns the earlier requests.
    XSync(x_, False);
    while (XPending(x_)) {
      XEvent event;
      XNextEvent(x_, &event);
      if (event.type == ClientMessage && event.xclient.message_type == change_state_ &&
          event.xclient.data.l[0] == IconicState) {
        iconified_.push_back(event.xclient.window);
      }
    }
    return iconified_;
  }

 private:
  Display* x_;
  Atom change_state_;
  std::vector<::Window> iconified_;
};

gboolean note_delete(GtkWidget*, GdkEvent*, gpointer count) {
  ++*static_cast<int*>(count);
  // Returning FALSE leaves the default handling of the close request in place.
  return FALSE;  // the default: the window goes away
}

// Each predefined item must act on the window whose bar was used, never on the other one.
TEST_F(MenuGtk, PredefinedItemsActOnTheirOwnWindow) {
  GtkWindow* main_window = window_with_menu("main", false);
  show_and_wait(main_window);
  GtkWindow* later = window_with_menu("later", false);
  show_and_wait(later);
  GtkWidget* main_bar = installed_menu_bar(main_window);
  GtkWidget* later_bar = installed_menu_bar(later);

  // Exit: the quit action only.
  gtk_menu_item_activate(GTK_MENU_ITEM(find_in(title_item(main_bar, "File"), "Exit")));
  // Exit must call only the quit action and raise no item id.
  drain();
  EXPECT_EQ(quits, 1);
  EXPECT_TRUE(ids.empty());

  // About: a dialog over its window with the About data.
  gtk_menu_item_activate(
      GTK_MENU_ITEM(find_in(title_item(main_bar, "Help"), "About LanternHook Dev")));
  GtkAboutDialog* about = nullptr;
  // Polls the toplevels until a mapped About dialog appears. If several appear, the last mapped
  // one is kept.
  ASSERT_TRUE(pump_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* node = toplevels; node; node = node->next) {
      if (GTK_IS_ABOUT_DIALOG(node->data) && gtk_widget_get_mapped(GTK_WIDGET(node->data))) {
        about = GTK_ABOUT_DIALOG(node->data);
      }
    }
    g_list_free(toplevels);
    return about != nullptr;
  }));
  EXPECT_STREQ(gtk_about_dialog_get_program_name(about), "LanternHook Dev");
  EXPECT_STREQ(gtk_about_dialog_get_version(about), "0.2.5");
  EXPECT_STREQ(gtk_about_dialog_get_website(about), "https://localhost");
  EXPECT_STREQ(gtk_about_dialog_get_copyright(about), "Copyright \u00a9 LanternHook");
  EXPECT_EQ(gtk_about_dialog_get_comments(about), nullptr);
  // The dialog is transient for the window whose Help menu was used.
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(about)), main_window);
  bool drawn = false;
  // A draw is queued and awaited so the screenshot shows the painted dialog.
  g_signal_connect_after(about, "draw", G_CALLBACK(note_draw), &drawn);
  gtk_widget_queue_draw(GTK_WIDGET(about));
  ASSERT_TRUE(pump_until([&] { return drawn; }));
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(about)), &x, &y);
  const auto shot = save_screen(artifact("menu-about.png"), x, y,
                                gtk_widget_get_allocated_width(GTK_WIDGET(about)),
                                gtk_widget_get_allocated_height(GTK_WIDGET(about)));
  EXPECT_GT(shot.first, 0);
  gtk_widget_destroy(GTK_WIDGET(about));

  // Minimize: the window whose bar was used asks the window manager to iconify it.
  WindowManagerRequests requests;
  // The watcher must be connected before Minimize is activated, or the request would go unseen.
  ASSERT_TRUE(requests.connected());
  gtk_menu_item_activate(GTK_MENU_ITEM(find_in(title_item(later_bar, "Window"), "_Minimize")));
  EXPECT_TRUE(pump_until([&] { return !requests.iconify_requests().empty(); }));
  // Exactly one request, naming the later window's X window and not the main one.
  EXPECT_EQ(requests.iconify_requests(),
            std::vector<::Window>{GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(later)))});

  // Close window: a close request to the window whose bar was used, like its title-bar button.
  int main_deletes = 0;
  int later_deletes = 0;
  g_signal_connect(main_window, "delete-event", G_CALLBACK(note_delete), &main_deletes);
  g_signal_connect(later, "delete-event", G_CALLBACK(note_delete), &later_deletes);
  GtkWidget* later_weak = GTK_WIDGET(later);
  // The weak pointer becomes null when the window is finalized, which shows that the close request
  // actually removed it.
  g_object_add_weak_pointer(G_OBJECT(later), reinterpret_cast<gpointer*>(&later_weak));
  gtk_menu_item_activate(GTK_MENU_ITEM(find_in(title_item(later_bar, "Window"), "Close window")));
  EXPECT_TRUE(pump_until([&] { return later_weak == nullptr; }));
  EXPECT_EQ(later_deletes, 1);
  EXPECT_EQ(main_deletes, 0);
  EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(main_window)));
  // Removed only if the window still exists, since GObject drops the weak pointer itself on
  // finalization.
  if (later_weak)
    g_object_remove_weak_pointer(G_OBJECT(later), reinterpret_cast<gpointer*>(&later_weak));
  // Removed from the list so TearDown does not destroy this window a second time.
  std::erase(windows, later);
  EXPECT_TRUE(ids.empty());
}

TEST_F(MenuGtk, AFailedInstallLeavesTheWindowAsItWas) {
  // Copies the model and appends the item to the menu with that title. If no menu matches, the
  // copy is left unchanged.
  auto with_item = [&](std::string menu_title, MenuItem item) {
    MenuBar bar = model;
    for (Submenu& menu : bar.menus) {
      if (menu.label == menu_title) menu.entries.push_back(MenuEntry{std::move(item)});
    }
    return bar;
  };
  struct Case {
    const char* name;
    MenuBar bar;
    std::string error;
  };
  // One unknown key, and one accelerator already used by another id. Each install must fail with
  // the exact message.
  const Case cases[] = {
      {"unknown key", with_item("Help", {"desktop-x", "X", true, "CmdOrCtrl+Banana"}),
       "Unknown accelerator key \"Banana\" in \"CmdOrCtrl+Banana\""},
      {"one accelerator on two ids", with_item("Tools", {"desktop-x", "X", true, "CmdOrCtrl+J"}),
       "The accelerator \"CmdOrCtrl+J\" is on \"desktop-ask-hooky\" and \"desktop-x\""},
  };
  for (const Case& c : cases) {
    GtkWindow* window = new_window(c.name, false);
    windows.push_back(window);
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    // `box` is taken first, so the check below can show that the failed install left the same
    // single-child box in place.
    auto installed = install_menu_bar(window, c.bar, actions());
    ASSERT_FALSE(installed.has_value()) << c.name;
    EXPECT_EQ(installed.error(), c.error);
    EXPECT_EQ(installed_menu_bar(window), nullptr);
    EXPECT_EQ(gtk_bin_get_child(GTK_BIN(window)), box);
    EXPECT_EQ(children(box).size(), 1u) << c.name;
    // No accel group may stay attached after a failed install, or the rejected keys could still
    // fire.
    EXPECT_EQ(gtk_accel_groups_from_object(G_OBJECT(window)), nullptr) << c.name;
  }

  // A second bar on one window, or a bar without its actions, is refused too.
  GtkWindow* window = window_with_menu("twice", false);
  GtkWidget* first = installed_menu_bar(window);
  auto again = install_menu_bar(window, model, actions());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(installed_menu_bar(window), first);
  EXPECT_EQ(g_slist_length(gtk_accel_groups_from_object(G_OBJECT(window))), 1u);
  GtkWindow* bare = new_window("no actions", false);
  windows.push_back(bare);
  // Empty MenuActions are refused and leave no bar behind.
  EXPECT_FALSE(install_menu_bar(bare, model, MenuActions{}).has_value());
  EXPECT_EQ(installed_menu_bar(bare), nullptr);
}

// When the window's child is not a box, the install wraps the content in a new box with the bar
// above it.
TEST_F(MenuGtk, AWindowWithoutABoxGetsOneWithTheBarOnTop) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  windows.push_back(GTK_WINDOW(window));
  GtkWidget* content = gtk_label_new("content");
  gtk_container_add(GTK_CONTAINER(window), content);
  auto bar = install_menu_bar(GTK_WINDOW(window), model, actions());
  ASSERT_TRUE(bar.has_value()) << bar.error();
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  ASSERT_TRUE(GTK_IS_BOX(box));
  EXPECT_EQ(children(box), (std::vector<GtkWidget*>{*bar, content}));
}

gboolean note_draw(GtkWidget*, cairo_t*, gpointer flag);

// Sets the flag only when loading finishes, not on earlier load stages.
void note_load(WebKitWebView*, WebKitLoadEvent event, gpointer finished) {
  if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(finished) = true;
}

TEST_F(MenuGtk, ScreenshotsOfTheBarAndTheOpenFileMenu) {
  GtkWindow* window = window_with_menu("main", true);
  // Moved to the screen origin so the whole window lies inside the area captured from the root
  // window.
  gtk_window_move(window, 0, 0);
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  // Index 1, because the installed bar sits at index 0 of the box.
  GtkWidget* webview = children(box).at(1);
  bool loaded = false;
  g_signal_connect(webview, "load-changed", G_CALLBACK(note_load), &loaded);
  show_and_wait(window);
  // The page must finish loading and then be redrawn, so the screenshot shows its content rather
  // than a blank view.
  ASSERT_TRUE(pump_until([&] { return loaded; }));
  bool page_drawn = false;
  g_signal_connect_after(webview, "draw", G_CALLBACK(note_draw), &page_drawn);
  gtk_widget_queue_draw(webview);
  ASSERT_TRUE(pump_until([&] { return page_drawn; }));
  GtkWidget* widget = GTK_WIDGET(window);
  gint x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  const auto bar_shot = save_screen(artifact("menu-bar.png"), x, y, width, height);
  // A matching size shows the capture covered the whole window and was saved.
  EXPECT_EQ(bar_shot, (std::pair<int, int>{width, height}));

  // The File menu dropped down from the bar, as a click on its title shows it.
  GtkWidget* bar = installed_menu_bar(window);
  GtkWidget* file = title_item(bar, "File");
  GtkWidget* file_menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(file));
  bool drawn = false;
  g_signal_connect_after(file_menu, "draw", G_CALLBACK(note_draw), &drawn);
  // Selecting the title on the menu shell drops down its menu without activating an item.
  gtk_menu_shell_select_item(GTK_MENU_SHELL(bar), file);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(file_menu) && drawn; }));
  // Same rectangle as before, so the dropped-down menu appears only where it overlaps the window.
  const auto open_shot = save_screen(artifact("menu-file-open.png"), x, y, width, height);
  EXPECT_EQ(open_shot, (std::pair<int, int>{width, height}));
  // Closes the open menu before TearDown destroys the window.
  gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
  EXPECT_TRUE(ids.empty());
}

}  // namespace
}  // namespace lh::framework::gtk

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Google Test parses its flags first and removes them from argv, so gtk_init_check sees only the
  // remaining arguments. The exit code is 1 when no display can be opened.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "No display: run these tests under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
