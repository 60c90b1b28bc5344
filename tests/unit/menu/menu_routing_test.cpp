/*
 * Checks how menu item ids become site-host operations. route_menu_id serves page ids and some
 * fixed ids itself and reports whether it did. handle_menu_event is the hook for every menu event
 * and also starts destination, reload and sign-out operations. RecordingOps implements SiteHostOps
 * by logging one text line per call, so the routing and the hook are compared by their call lists.
 * Each case uses fresh recorders so no calls carry over.
 */
#include "shell/menu_routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lh::shell {
namespace {

// Records each started operation as one line.
class RecordingOps : public SiteHostOps {
 public:
  // Every started operation in order, as "name arguments", the form the tests compare against.
  std::vector<std::string> calls;
  // Whole destinations are kept so tests can compare them and inspect where the path's text lives.
  std::vector<SiteDestination> destinations;

  void open_site_destination(const SiteDestination& destination) override {
    destinations.push_back(destination);
    // Enum arguments are printed as their integer values, and a destination's path, when present,
    // follows after one space.
    calls.push_back("open_site_destination " + std::to_string(destination.kind) +
                    (destination.path ? " " + std::string(*destination.path) : ""));
  }
  void run_site_script(SiteScript script) override {
    calls.push_back("run_site_script " + std::to_string(static_cast<int>(script)));
  }
  void zoom_site(ZoomStep step) override {
    calls.push_back("zoom_site " + std::to_string(static_cast<int>(step)));
  }
  void toggle_site_maximize() override { calls.push_back("toggle_site_maximize"); }
  void toggle_site_full_screen() override { calls.push_back("toggle_site_full_screen"); }
  void open_new_site_window() override { calls.push_back("open_new_site_window"); }
  void reload_site() override { calls.push_back("reload_site"); }
  void sign_out_from_menu() override { calls.push_back("sign_out_from_menu"); }
};

// One page-id case: the id text and the path it must open.
struct PageCase {
  const char* id;
  const char* opens;  // the path opened, or nullptr when nothing happens
};

// Ids have the form "desktop-page:<group>:<path>". The group digits may carry one leading plus and
// any number of leading zeros, but no minus, spaces, or value of ten or more, including values too
// large for 64 bits. The path must match, byte for byte and case-sensitively, an entry in that
// same group of the table.
TEST(PageItemIds, AcceptedAndRefused) {
  const PageCase cases[] = {
      {"desktop-page:8:/settings", "/settings"},
      {"desktop-page:+8:/settings", "/settings"},
      {"desktop-page:008:/settings", "/settings"},
      {"desktop-page:00000000000000000000000000008:/settings", "/settings"},
      {"desktop-page:2:/agents", "/agents"},
      {"desktop-page:4:/agents", "/agents"},
      {"desktop-page:0:/contacts?new=1", "/contacts?new=1"},
      {"desktop-page:5:/settings/integrations?section=knowledge",
       "/settings/integrations?section=knowledge"},
      {"desktop-page:9:/support", "/support"},
      {"desktop-page:-8:/settings", nullptr},
      {"desktop-page: 8:/settings", nullptr},
      {"desktop-page:8 :/settings", nullptr},
      {"desktop-page:++8:/settings", nullptr},
      {"desktop-page:+:/settings", nullptr},
      {"desktop-page:10:/settings", nullptr},
      {"desktop-page:18446744073709551624:/settings", nullptr},  // 2^64 + 8
      {"desktop-page:18446744073709551615:/settings", nullptr},
      {"desktop-page::/settings", nullptr},
      {"desktop-page:8", nullptr},
      {"desktop-page:8:", nullptr},
      {"desktop-page:", nullptr},
      {"desktop-page:8:/settings/", nullptr},
      {"desktop-page:8:/settings:", nullptr},
      {"desktop-page:2:/settings", nullptr},
      {"desktop-page:2:/Agents", nullptr},
      {"desktop-page:2:/agents?x=1", nullptr},
      {"desktop-page:8:%2Fsettings", nullptr},
      {"Desktop-page:8:/settings", nullptr},
      {"desktop-page:8:/settings\n", nullptr},
      {"desktop-pages:8:/settings", nullptr},
  };
  for (const auto& c : cases) {
    RecordingOps ops;
    const bool handled = route_menu_id(ops, c.id);
    if (c.opens) {
      EXPECT_TRUE(handled) << c.id;
      ASSERT_EQ(ops.destinations.size(), 1u) << c.id;
      // Every accepted page id opens destination kind 6 with the table's path.
      EXPECT_EQ(ops.destinations[0], (SiteDestination{6, c.opens})) << c.id;
    } else {
      EXPECT_FALSE(handled) << c.id;
      EXPECT_TRUE(ops.calls.empty()) << c.id;
    }
    // The hook adds nothing for page ids that the routing refused.
    RecordingOps hook_ops;
    // The hook must produce exactly the routing's calls: one destination for accepted ids and
    // nothing for refused ones.
    handle_menu_event(hook_ops, c.id);
    EXPECT_EQ(hook_ops.calls, ops.calls) << c.id;
  }
}

// Round trip: page_item_id builds the id of each table entry, and route_menu_id must accept it.
TEST(PageItemIds, EveryTableEntryRoutesToItsOwnPath) {
  for (std::size_t group = 0; group < PAGE_GROUPS.size(); ++group) {
    for (const PageLink& link : PAGE_GROUPS[group]) {
      RecordingOps ops;
      // The id string built here is a temporary that is gone once routing returns.
      ASSERT_TRUE(route_menu_id(ops, page_item_id(group, link))) << link.path;
      ASSERT_EQ(ops.destinations.size(), 1u);
      // The destination refers to the table's own text, not to a copy of the id.
      EXPECT_EQ(ops.destinations[0].path->data(), link.path.data());
    }
  }
}

// One fixed-id case; a row with routed false is served only by the hook.
struct FixedCase {
  const char* id;
  bool routed;       // served by route_menu_id itself
  const char* call;  // the one operation started
};

// The full-screen and new-window ids each have a "-window" variant that reaches the same
// operation. Destinations 0 to 5, reload and sign-out reach the host only through the hook.
TEST(FixedIds, EachStartsItsOperation) {
  const FixedCase cases[] = {
      {"desktop-back", true, "run_site_script 2"},
      {"desktop-forward", true, "run_site_script 3"},
      {"desktop-search", true, "run_site_script 1"},
      {"desktop-ask-hooky", true, "run_site_script 0"},
      {"desktop-zoom-in", true, "zoom_site 0"},
      {"desktop-zoom-out", true, "zoom_site 1"},
      {"desktop-zoom-reset", true, "zoom_site 2"},
      {"desktop-maximize", true, "toggle_site_maximize"},
      {"desktop-full-screen", true, "toggle_site_full_screen"},
      {"desktop-full-screen-window", true, "toggle_site_full_screen"},
      {"desktop-new-window", true, "open_new_site_window"},
      {"desktop-new-window-window", true, "open_new_site_window"},
      {"desktop-new-task", false, "open_site_destination 0"},
      {"desktop-inbox", false, "open_site_destination 1"},
      {"desktop-chat", false, "open_site_destination 2"},
      {"desktop-channel-setup", false, "open_site_destination 3"},
      {"desktop-overview", false, "open_site_destination 4"},
      {"desktop-help", false, "open_site_destination 5"},
      {"desktop-reload", false, "reload_site"},
      {"desktop-sign-out", false, "sign_out_from_menu"},
  };
  for (const auto& c : cases) {
    RecordingOps routed;
    EXPECT_EQ(route_menu_id(routed, c.id), c.routed) << c.id;
    // route_menu_id starts exactly one operation when it returns true and none when it returns
    // false.
    EXPECT_EQ(routed.calls.size(), c.routed ? 1u : 0u) << c.id;

    RecordingOps hooked;
    handle_menu_event(hooked, c.id);
    // Whichever function serves the id, the hook starts exactly one operation for it.
    EXPECT_EQ(hooked.calls, std::vector<std::string>{c.call}) << c.id;
  }
}

// Matching is exact and case-sensitive. Surrounding spaces, a "-window" suffix on ids without that
// variant, prefixes of known ids and unrelated ids all start nothing.
TEST(FixedIds, UnknownOrInexactIdsDoNothing) {
  const char* ignored[] = {
      "",
      "Desktop-help",
      "desktop-HELP",
      "desktop-help ",
      " desktop-help",
      "desktop-help-window",
      "desktop-reload-window",
      "desktop-maximize-window",
      "desktop-zoom",
      "desktop-",
      "desktop-page",
      "quit",
  };
  for (const char* id : ignored) {
    RecordingOps ops;
    EXPECT_FALSE(route_menu_id(ops, id)) << id;
    handle_menu_event(ops, id);
    EXPECT_TRUE(ops.calls.empty()) << '"' << id << '"';
  }
  // An embedded NUL is part of the id, so it is not "desktop-help".
  RecordingOps ops;
  // The explicit length 13 keeps the trailing NUL inside the string; built from the literal alone,
  // the string would stop at 12 characters.
  handle_menu_event(ops, std::string("desktop-help\0", 13));
  EXPECT_TRUE(ops.calls.empty());
}

TEST(MenuEvents, EachEventIsHandledOnItsOwn) {
  RecordingOps ops;
  // A repeated id runs again, and an unknown id in the middle is skipped without affecting later
  // ones. The page id reaches its destination through the hook alone.
  for (const char* id : {"desktop-zoom-in", "desktop-zoom-in", "nothing", "desktop-page:3:/sms",
                         "desktop-sign-out"}) {
    handle_menu_event(ops, id);
  }
  EXPECT_EQ(ops.calls,
            (std::vector<std::string>{"zoom_site 0", "zoom_site 0", "open_site_destination 6 /sms",
                                      "sign_out_from_menu"}));
}

}  // namespace
}  // namespace lh::shell
