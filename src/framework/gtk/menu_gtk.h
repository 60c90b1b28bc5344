#pragma once
// The menu model rendered as GTK widgets: a GtkMenuBar on top of a window's content and a
// GtkAccelGroup on that window. Nothing is exported as a GAction, so no other process can fire a
// menu item over D-Bus. Main thread only.
#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <string>

#include "framework/menu_model.h"

namespace lh::framework::gtk {

struct MenuActions {
  // Every item of the program's own, chosen with the mouse, the keyboard or an accelerator.
  std::function<void(const std::string& id)> on_item;
  // The predefined quit item; the backend ends the event loop and exits with code 0.
  std::function<void()> on_quit;
};

// Renders `bar` for `window` and puts it on top of the window's content: a vertical GtkBox child
// gets the bar as its first child; any other child is moved into a new box below the bar.
// Accelerators go to a new accelerator group attached to `window`; an accelerator on several items
// with the same id is registered once (the other items only show it), so it raises its id once.
// All or nothing: on an error (bad accelerator, one accelerator on two different ids, missing
// action, a window that already has a bar) the window is left as it was.
std::expected<GtkWidget*, std::string> install_menu_bar(GtkWindow* window, const MenuBar& bar,
                                                        const MenuActions& actions);

// The bar install_menu_bar put on `window`, or nullptr.
GtkWidget* installed_menu_bar(GtkWindow* window);

}  // namespace lh::framework::gtk
