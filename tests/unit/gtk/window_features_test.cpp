/*
 * Checks how a page's requested window geometry becomes a window. place_new_window keeps a
 * position when left or top is non-zero, fills each zero side from the standard size and raises
 * each side to the minimum, if there is one. window_size_for adds the menu bar's height to the
 * page size, and inner_size_of takes it away, never below zero.
 */
#include "framework/gtk/window_features.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace lh::framework::gtk {
namespace {

TEST(WindowFeatures, PositionAndSizeAsAskedNeverBelowTheMinimumElseTheDefault) {
  const Size standard{960, 720};
  const Size least{390, 480};
  struct Case {
    const char* features;
    // Left, top, width and height as the page asked; zero means that value was not given.
    RequestedGeometry requested;
    std::optional<Point> position;
    Size size;
  } cases[] = {
      {"none", {0, 0, 0, 0}, std::nullopt, standard},
      {"left, top, width, height", {100, 50, 500, 600}, Point{100, 50}, {500, 600}},
      {"size only", {0, 0, 1200, 800}, std::nullopt, {1200, 800}},
      {"position only", {300, 0, 0, 0}, Point{300, 0}, standard},
      {"width only", {0, 0, 640, 0}, std::nullopt, {640, 720}},
      {"below the minimum", {0, 0, 200, 100}, std::nullopt, least},
      {"one side below", {10, 20, 500, 400}, Point{10, 20}, {500, 480}},
      {"off to the left", {-200, 40, 0, 0}, Point{-200, 40}, standard},
  };
  for (const auto& c : cases) {
    auto placed = place_new_window(c.requested, standard, least);
    EXPECT_EQ(placed.position.has_value(), c.position.has_value()) << c.features;
    if (placed.position && c.position) {
      EXPECT_EQ(placed.position->x, c.position->x) << c.features;
      EXPECT_EQ(placed.position->y, c.position->y) << c.features;
    }
    EXPECT_EQ(placed.size.width, c.size.width) << c.features;
    EXPECT_EQ(placed.size.height, c.size.height) << c.features;
  }
  // Without a minimum, any positive size stands.
  EXPECT_EQ(place_new_window({0, 0, 20, 30}, standard, std::nullopt).size.width, 20);
}

// The sizes are the page's: the window around it adds its menu bar.
TEST(WindowFeatures, TheWindowIsThePagesSizeAndItsMenuBar) {
  struct Case {
    const char* name;
    Size inner;
    int bar;
    std::optional<Size> least;
    Size outer;
  } cases[] = {
      {"as asked", {500, 600}, 25, Size{390, 480}, {500, 625}},
      {"the default", {960, 720}, 25, Size{390, 480}, {960, 745}},
      {"below the minimum", {200, 100}, 25, Size{390, 480}, {390, 505}},
      {"main", {1440, 900}, 25, Size{390, 600}, {1440, 925}},
      {"no bar yet", {1440, 900}, 0, Size{390, 600}, {1440, 900}},
      {"no minimum", {20, 30}, 25, std::nullopt, {20, 55}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_size_for(c.inner, c.bar, c.least), c.outer) << c.name;
    // And back: a window of that size has the page's size.
    const Size page = c.least ? Size{std::max(c.inner.width, c.least->width),
                                     std::max(c.inner.height, c.least->height)}
                              : c.inner;
    EXPECT_EQ(inner_size_of(c.outer, c.bar), page) << c.name;
  }
  // A window smaller than its bar (before the first allocation) has no page area, never less.
  EXPECT_EQ(inner_size_of({200, 10}, 25), (Size{200, 0}));
}

}  // namespace
}  // namespace lh::framework::gtk
