#pragma once
// Where and how large a page's new window opens: the position and size its window features asked
// for (window.open's left, top, width and height), read once WebKit has them, against the window's
// own default and minimum size. Sizes are the page's (inner) sizes; the window adds its menu bar.
#include <optional>

#include "framework/backend.h"

namespace lh::framework::gtk {

// The features' geometry as WebKit reports it: 0 for what the page did not give (so a position
// of exactly 0, 0 cannot be told from none).
struct RequestedGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WindowPlacement {
  std::optional<Point> position;  // none: where the toolkit puts it
  Size size;                      // the inner size
};

// The position when the page gave one; each side of the size as the page gave it, never below the
// minimum, else the default.
WindowPlacement place_new_window(const RequestedGeometry& requested, Size default_size,
                                 std::optional<Size> min_size);

// Every window has its menu bar (`bar_height`, 0 without one) above its webview. The whole window
// that gives the webview `inner` size, never less than the one for `min_inner`.
Size window_size_for(Size inner, int bar_height, std::optional<Size> min_inner = std::nullopt);
// The webview's size in a whole window of `outer` size.
Size inner_size_of(Size outer, int bar_height);

}  // namespace lh::framework::gtk
