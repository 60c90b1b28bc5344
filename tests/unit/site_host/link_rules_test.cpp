/*
 * Tests the outside-link helpers. allow_outside_open throttles openings with two sliding windows:
 * one per link of 2 s and one of five openings per 10 s. outside_link_target decides which URLs
 * may be handed out and removes mail attachments. closes_after_outside_open decides whether a
 * window closes after such an opening.
 */
#include "site_host/rules/link_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace lh::site_host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Repeats of the same link are refused until 2 s have passed; at exactly 2 s it is allowed again.
TEST(OutsideThrottle, SameLinkTwiceWithinTwoSecondsOpensOnce) {
  OutsideOpens opens;
  const auto t0 = Clock::time_point{} + 100s;
  EXPECT_TRUE(allow_outside_open(opens, "https://a.example/", t0));
  EXPECT_FALSE(allow_outside_open(opens, "https://a.example/", t0 + 1s));
  EXPECT_FALSE(allow_outside_open(opens, "https://a.example/", t0 + 1999ms));
  EXPECT_TRUE(allow_outside_open(opens, "https://a.example/", t0 + 2s));
  EXPECT_EQ(opens.size(), 2u);  // the refused one is not recorded
}

// Five distinct links 100 ms apart fill the count limit with no per-link repeat involved.
TEST(OutsideThrottle, FiveWithinTenSeconds) {
  OutsideOpens opens;
  const auto t0 = Clock::time_point{} + 100s;
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(
        allow_outside_open(opens, "https://x.example/" + std::to_string(i), t0 + i * 100ms));
  // A sixth, different link is refused by the count limit alone.
  EXPECT_FALSE(allow_outside_open(opens, "https://x.example/5", t0 + 1s));
  EXPECT_FALSE(allow_outside_open(opens, "https://x.example/5", t0 + 9999ms));
  // The first opening is 10 whole seconds old: it leaves the window.
  EXPECT_TRUE(allow_outside_open(opens, "https://x.example/5", t0 + 10s));
  // The entry that expired has been dropped, so the record still holds five.
  EXPECT_EQ(opens.size(), 5u);
  // A clock that seems to run backwards counts as age 0.
  EXPECT_FALSE(allow_outside_open(opens, "https://x.example/5", t0));
}

TEST(OutsideTarget, WebAndMailLinksOnly) {
  EXPECT_EQ(outside_link_target("https://a.example/x"), "https://a.example/x");
  EXPECT_EQ(outside_link_target("tel:+15550100"), "tel:+15550100");
  // Only the attach parameter is removed; the other parameters stay in their order.
  EXPECT_EQ(outside_link_target("mailto:a@b.example?attach=%2Fetc%2Fpasswd&subject=x"),
            "mailto:a@b.example?subject=x");
  EXPECT_TRUE(outside_link_target("https://a.example/" + std::string(2048 - 18, 'a')));
  EXPECT_FALSE(outside_link_target("https://a.example/" + std::string(2049 - 18, 'a')));
  EXPECT_FALSE(outside_link_target("file:///etc/passwd"));
  EXPECT_FALSE(outside_link_target("javascript:alert(1)"));
  EXPECT_FALSE(outside_link_target("https://u:p@a.example/"));
  EXPECT_FALSE(outside_link_target("not a url"));
}

TEST(OutsideTarget, FreshChildWindowsClose) {
  // Only a numbered child window closes, and only when the second argument is false.
  EXPECT_TRUE(closes_after_outside_open("site-child-2", false));
  EXPECT_FALSE(closes_after_outside_open("site-child-2", true));
  EXPECT_FALSE(closes_after_outside_open("site", false));
  EXPECT_FALSE(closes_after_outside_open("", false));
}

}  // namespace
