#pragma once
// What the window manager is told of a window, read back from the X server. Include it last: Xlib
// defines macros (None, Status, True, ...) that other headers may use as names.
#include <gtk/gtk.h>

#include <utility>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace lh::gui_test {

// The smallest size the window may take (WM_NORMAL_HINTS); {-1, -1} when it names none.
inline std::pair<long, long> wm_min_size(GtkWindow* window) {
  GdkWindow* top = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!top) return {-1, -1};
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(top), GDK_WINDOW_XID(top), &hints, &supplied) ||
      !(hints.flags & PMinSize))
    return {-1, -1};
  return {hints.min_width, hints.min_height};
}

}  // namespace lh::gui_test
