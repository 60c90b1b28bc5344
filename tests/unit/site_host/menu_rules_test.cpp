/*
 * Tests the menu helpers: zoom stepping with clamping, the fixed table of page scripts by index,
 * and the site path each destination kind opens on the origin.
 */
#include "site_host/rules/menu_rules.h"

#include <gtest/gtest.h>

#include "site_host/rules/site_paths.h"

namespace {

using namespace lh::site_host;

TEST(Zoom, StepsOfTenBetweenFiftyAndThreeHundred) {
  EXPECT_EQ(next_zoom_level(100, ZoomAction::In), 110u);
  EXPECT_EQ(next_zoom_level(300, ZoomAction::In), 300u);
  // Steps are clamped rather than snapped to a multiple of ten: 295 + 10 is capped at 300.
  EXPECT_EQ(next_zoom_level(295, ZoomAction::In), 300u);
  EXPECT_EQ(next_zoom_level(55, ZoomAction::Out), 50u);
  EXPECT_EQ(next_zoom_level(50, ZoomAction::Out), 50u);
  // A level below the range returns the lower bound even when stepping out.
  EXPECT_EQ(next_zoom_level(5, ZoomAction::Out), 50u);
  EXPECT_EQ(next_zoom_level(250, ZoomAction::Reset), 100u);
  // Adding a step to the largest value still gives the upper bound, not a wrapped small number.
  EXPECT_EQ(next_zoom_level(UINT32_MAX, ZoomAction::In), 300u);
  EXPECT_DOUBLE_EQ(zoom_factor(110), 1.1);
}

TEST(SiteScripts, ByIndex) {
  EXPECT_EQ(site_script(0),
            "window.dispatchEvent(new CustomEvent('lanternhook:assistant-open',{detail:{}}))");
  EXPECT_EQ(site_script(1),
            "window.dispatchEvent(new "
            "KeyboardEvent('keydown',{key:'k',ctrlKey:true,metaKey:true,bubbles:true}))");
  EXPECT_EQ(site_script(2), "history.back()");
  EXPECT_EQ(site_script(3), "history.forward()");
  // Indices outside 0 to 3, including negative ones, give no script.
  EXPECT_FALSE(site_script(4));
  EXPECT_FALSE(site_script(-1));
}

TEST(Destinations, PathsOpenOnTheOrigin) {
  // Kinds 0 to 5 each have a path that joins onto the origin; Page therefore lies outside that
  // range and has no path.
  for (int k = 0; k <= 5; ++k) {
    const auto path = destination_path(static_cast<SiteDestinationKind>(k));
    ASSERT_TRUE(path) << k;
    EXPECT_TRUE(join_site_url("https://localhost", *path)) << *path;
  }
  EXPECT_EQ(destination_path(SiteDestinationKind::ChannelSetup), "/settings/integrations");
  EXPECT_FALSE(destination_path(SiteDestinationKind::Page));
}

}  // namespace
