#include "framework/gtk/window_features.h"

#include <gtest/gtest.h>

namespace lh::framework::gtk {
namespace {

TEST(WindowFeatures, PositionAndSizeAsAskedNeverBelowTheMinimumElseTheDefault) {
  const Size standard{960, 720};
  const Size least{390, 480};
  struct Case {
    const char* features;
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

}  // namespace
}  // namespace lh::framework::gtk
