#pragma once
// Where and how large a page's new window opens: the position and size its window features asked
// for (window.open's left, top, width and height), read once WebKit has them, against the window's
// own default and minimum size.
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

}  // namespace lh::framework::gtk
