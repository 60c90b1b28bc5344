/*
 * Size arithmetic for new windows: clamps a page's requested geometry and converts between webview
 * and whole-window sizes around the menu bar.
 */
#include "framework/gtk/window_features.h"

#include <algorithm>

namespace lh::framework::gtk {

WindowPlacement place_new_window(const RequestedGeometry& requested, Size default_size,
                                 std::optional<Size> min_size) {
  WindowPlacement out;
  if (requested.x != 0 || requested.y != 0) out.position = Point{requested.x, requested.y};
  const Size least = min_size.value_or(Size{1, 1});
  // Example: a width of 300 with a minimum of 400 gives 400, and a width of 0 gives the default
  // width, which is not checked against the minimum.
  out.size.width =
      requested.width > 0 ? std::max(requested.width, least.width) : default_size.width;
  out.size.height =
      requested.height > 0 ? std::max(requested.height, least.height) : default_size.height;
  return out;
}

Size window_size_for(Size inner, int bar_height, std::optional<Size> min_inner) {
  // A negative bar height counts as 0. Example: an inner size of 800x600 with a 30-pixel bar gives
  // 800x630.
  const int bar = std::max(bar_height, 0);
  if (min_inner) {
    inner.width = std::max(inner.width, min_inner->width);
    inner.height = std::max(inner.height, min_inner->height);
  }
  return {inner.width, inner.height + bar};
}

Size inner_size_of(Size outer, int bar_height) {
  // The height never goes below 0: an outer height of 20 with a 30-pixel bar gives 0.
  return {outer.width, std::max(outer.height - std::max(bar_height, 0), 0)};
}

}  // namespace lh::framework::gtk
