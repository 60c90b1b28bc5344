/*
 * Checks build_app_menu, which builds the application's menu bar through a MenuFactory from
 * AppMenuInputs holding a version and a website. Helpers build a bar, find a top-level menu by
 * label, and flatten a menu into one line per entry, so whole menus compare as string lists. The
 * tests cover the seven menus' order and sizes, item ids and accelerators, repeated items, and the
 * About data. They also require every accelerator to translate for GTK, and require a failing
 * factory step to abort the build with that step's error before any later step runs.
 */
#include "shell/menu_bar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lh::shell {
namespace {

using framework::MenuBar;
using framework::MenuEntry;
using framework::MenuFactory;
using framework::MenuItem;
using framework::PredefinedItem;
using framework::PredefinedKind;
using framework::Submenu;

// The version and website handed to every build here; the About test builds once more with other
// values.
const AppMenuInputs kInputs{"0.2.5", "https://localhost"};

// Builds a fresh bar. On failure the error is reported and an empty MenuBar is returned, so later
// lookups fail in menu_named instead of reading a missing bar.
MenuBar built() {
  MenuFactory factory;
  auto bar = build_app_menu(factory, kInputs);
  EXPECT_TRUE(bar.has_value()) << bar.error();
  return bar.value_or(MenuBar{});
}

// Returns the first top-level menu with this label; when none matches it throws, which gtest
// reports as a failure of the calling test.
const Submenu& menu_named(const MenuBar& bar, std::string_view title) {
  for (const Submenu& menu : bar.menus) {
    if (menu.label == title) return menu;
  }
  throw std::runtime_error("no menu " + std::string(title));
}

// One line per entry: "item id|label|accelerator", "---", "[predefined label]", "> submenu".
std::vector<std::string> describe(const Submenu& menu) {
  std::vector<std::string> out;
  for (const MenuEntry& entry : menu.entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
      // An item without an accelerator shows - in its third field.
      out.push_back(item->id + "|" + item->label + "|" + item->accelerator.value_or("-"));
    } else if (const auto* pre = std::get_if<PredefinedItem>(&entry.value)) {
      // Separators print as ---; other predefined items print the label shown_label gives them, in
      // brackets.
      out.push_back(pre->kind == PredefinedKind::Separator
                        ? std::string("---")
                        : "[" + std::string(framework::shown_label(*pre)) + "]");
    } else {
      out.push_back("> " + std::get<Submenu>(entry.value).label);
    }
  }
  return out;
}

// Counts cover direct entries only, so the New submenu is one entry of File while its own ten
// entries are checked apart.
TEST(AppMenu, SevenMenusInOrderWithTheirEntryCounts) {
  const MenuBar bar = built();
  std::vector<std::string> titles;
  std::vector<std::size_t> counts;
  for (const Submenu& menu : bar.menus) {
    titles.push_back(menu.label);
    counts.push_back(menu.entries.size());
    EXPECT_TRUE(menu.enabled);
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"File", "View", "Go", "AI", "Tools", "Window", "Help"}));
  EXPECT_EQ(counts, (std::vector<std::size_t>{9, 9, 24, 12, 17, 6, 4}));

  const auto& file = menu_named(bar, "File");
  const auto& new_menu = std::get<Submenu>(file.entries.at(1).value);
  EXPECT_EQ(new_menu.label, "New");
  EXPECT_EQ(new_menu.entries.size(), 10u);
}

TEST(AppMenu, FileMenuTopToBottom) {
  const MenuBar bar = built();
  EXPECT_EQ(describe(menu_named(bar, "File")),
            (std::vector<std::string>{
                "desktop-new-window|New window|CmdOrCtrl+N",
                "> New",
                "desktop-page:1:/compose|Compose email|CmdOrCtrl+Shift+E",
                "---",
                "desktop-page:8:/settings|Settings|CmdOrCtrl+,",
                "---",
                "desktop-sign-out|Sign out|-",
                "---",
                "[Exit]",
            }));
  // Only the first, second and last of New's ten entries are checked here.
  const auto& new_menu = std::get<Submenu>(menu_named(bar, "File").entries.at(1).value);
  const auto lines = describe(new_menu);
  EXPECT_EQ(lines.front(), "desktop-new-task|Task|-");
  EXPECT_EQ(lines.at(1), "desktop-page:0:/contacts?new=1|Contact|-");
  EXPECT_EQ(lines.back(), "desktop-page:0:/agents?new=1|Agent|-");
}

TEST(AppMenu, ViewMenuCarriesItsAccelerators) {
  EXPECT_EQ(describe(menu_named(built(), "View")), (std::vector<std::string>{
                                                       "desktop-back|Back|Alt+Left",
                                                       "desktop-forward|Forward|Alt+Right",
                                                       "desktop-reload|Reload page|CmdOrCtrl+R",
                                                       "---",
                                                       "desktop-zoom-in|Zoom in|CmdOrCtrl+=",
                                                       "desktop-zoom-out|Zoom out|CmdOrCtrl+-",
                                                       "desktop-zoom-reset|Actual size|CmdOrCtrl+0",
                                                       "---",
                                                       "desktop-full-screen|Full screen|F11",
                                                   }));
}

// Go, AI and Tools are checked at chosen positions; Window and Help are checked in full.
TEST(AppMenu, GoAiToolsWindowAndHelpEntries) {
  const MenuBar bar = built();
  const auto go = describe(menu_named(bar, "Go"));
  EXPECT_EQ(go.at(0), "desktop-search|Search\u2026|-");
  EXPECT_EQ(go.at(0), "desktop-search|Search\xE2\x80\xA6|-");  // one character, three bytes
  EXPECT_EQ(go.at(1), "---");
  EXPECT_EQ(go.at(2), "desktop-overview|Overview|CmdOrCtrl+Shift+H");
  EXPECT_EQ(go.at(3), "desktop-inbox|Inbox|CmdOrCtrl+Shift+I");
  EXPECT_EQ(go.at(4), "desktop-page:2:/today|Today|-");
  EXPECT_EQ(go.at(15), "---");
  EXPECT_EQ(go.at(16), "desktop-chat|Team chat|-");
  EXPECT_EQ(go.at(17), "desktop-page:3:/calendar|Calendar|-");

  const auto ai = describe(menu_named(bar, "AI"));
  EXPECT_EQ(ai.at(0), "desktop-ask-hooky|Ask Hooky|CmdOrCtrl+J");
  EXPECT_EQ(ai.at(2), "desktop-page:4:/agents|Agents|-");
  EXPECT_EQ(ai.at(6), "---");
  EXPECT_EQ(ai.at(7),
            "desktop-page:5:/settings/integrations?section=knowledge|AI knowledge sources|-");

  const auto tools = describe(menu_named(bar, "Tools"));
  EXPECT_EQ(tools.at(0), "desktop-page:6:/dialer|Dialer|CmdOrCtrl+Shift+D");
  EXPECT_EQ(tools.at(7), "---");
  EXPECT_EQ(tools.at(8), "desktop-channel-setup|Integrations & channels|-");
  EXPECT_EQ(tools.at(9), "desktop-page:7:/settings/connected|Connected accounts|-");
  EXPECT_EQ(tools.at(15), "---");
  EXPECT_EQ(tools.at(16), "desktop-page:8:/settings|Settings|CmdOrCtrl+,");

  EXPECT_EQ(describe(menu_named(bar, "Window")), (std::vector<std::string>{
                                                     "[&Minimize]",
                                                     "desktop-maximize|Maximize / restore|-",
                                                     "desktop-full-screen-window|Full screen|-",
                                                     "---",
                                                     "desktop-new-window-window|New window|-",
                                                     "[Close window]",
                                                 }));
  EXPECT_EQ(describe(menu_named(bar, "Help")), (std::vector<std::string>{
                                                   "desktop-help|Help centre|F1",
                                                   "desktop-page:9:/support|Contact support|-",
                                                   "---",
                                                   "[About LanternHook Dev]",
                                               }));
}

// find_items returns every item with the id across all menus. Settings is placed under both File
// and Tools with one id, so it is found twice, each time with its accelerator.
TEST(AppMenu, RepeatedEntries) {
  const MenuBar bar = built();
  const auto settings = framework::find_items(bar, "desktop-page:8:/settings");
  ASSERT_EQ(settings.size(), 2u);
  EXPECT_EQ(settings[0]->accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(settings[1]->accelerator, "CmdOrCtrl+,");

  // The Window-menu repeats have their own ids and no accelerators.
  for (const char* id : {"desktop-full-screen-window", "desktop-new-window-window"}) {
    const auto found = framework::find_items(bar, id);
    ASSERT_EQ(found.size(), 1u) << id;
    EXPECT_FALSE(found[0]->accelerator.has_value()) << id;
  }
  // The accelerators stay on the first placements, which keep the plain ids.
  EXPECT_EQ(framework::find_items(bar, "desktop-full-screen").at(0)->accelerator, "F11");
  EXPECT_EQ(framework::find_items(bar, "desktop-new-window").at(0)->accelerator, "CmdOrCtrl+N");
}

TEST(AppMenu, AboutCarriesNameVersionRightsAndWebsiteOnly) {
  const MenuBar bar = built();
  const auto& about = std::get<PredefinedItem>(menu_named(bar, "Help").entries.back().value);
  ASSERT_EQ(about.kind, PredefinedKind::About);
  ASSERT_TRUE(about.about.has_value());
  const framework::AboutMetadata& data = *about.about;
  EXPECT_EQ(data.name, "LanternHook Dev");
  EXPECT_EQ(data.version, "0.2.5");
  EXPECT_EQ(data.website, "https://localhost");
  EXPECT_TRUE(data.copyright.has_value() && !data.copyright->empty());
  EXPECT_FALSE(data.short_version || data.authors || data.comments || data.license ||
               data.website_label || data.credits || data.icon);

  // The version is the one handed in, not a constant of the menu.
  MenuFactory factory;
  auto other = build_app_menu(factory, AppMenuInputs{"9.8.7", "https://example.test"});
  ASSERT_TRUE(other);
  // About is the last entry of the last menu, Help.
  const auto& other_about = std::get<PredefinedItem>(other->menus.back().entries.back().value);
  EXPECT_EQ(other_about.about->version, "9.8.7");
  EXPECT_EQ(other_about.about->website, "https://example.test");
}

// Counts every item with an accelerator, submenus included, and requires each to translate for
// GTK.
TEST(AppMenu, EveryAcceleratorTranslatesForGtk) {
  const MenuBar bar = built();
  std::size_t with_accelerator = 0;
  std::function<void(const Submenu&)> walk = [&](const Submenu& menu) {
    for (const MenuEntry& entry : menu.entries) {
      if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
        if (!item->accelerator) continue;
        ++with_accelerator;
        EXPECT_TRUE(framework::to_gtk_accelerator(*item->accelerator).has_value())
            << *item->accelerator;
      } else if (const auto* sub = std::get_if<Submenu>(&entry.value)) {
        walk(*sub);
      }
    }
  };
  for (const Submenu& menu : bar.menus) walk(menu);
  EXPECT_EQ(with_accelerator, 18u);  // twelve of the bar's own, five pages, Settings twice
}

// Fails the n-th step of building; every step must abort the whole bar with that step's error.
TEST(AppMenu, AnySingleFailingStepLeavesNoMenu) {
  // A first build with a hook that counts steps and always succeeds gives the total to iterate
  // over.
  std::size_t steps = 0;
  {
    // The factory calls this hook once per building step; an unexpected return makes
    // build_app_menu fail with that text.
    MenuFactory counting([&](const framework::MenuStep&) -> std::expected<void, std::string> {
      ++steps;
      return {};
    });
    ASSERT_TRUE(build_app_menu(counting, kInputs));
  }
  // The bar, 7 menus and their 7 appends, then 91 entries (81 at top level, 10 in New) each
  // created and appended.
  ASSERT_EQ(steps, 15u + 2 * 91u);
  // Each step index in turn is made to fail. The build must return exactly that step's message,
  // and after_failure must stay 0, proving no step ran after the error.
  for (std::size_t fail_at = 0; fail_at < steps; ++fail_at) {
    std::size_t step = 0;
    std::size_t after_failure = 0;
    MenuFactory failing([&](const framework::MenuStep&) -> std::expected<void, std::string> {
      // step still holds this call's index here; the increment comes on the next line.
      if (step > fail_at) ++after_failure;
      if (step++ == fail_at) return std::unexpected("step " + std::to_string(fail_at) + " failed");
      return {};
    });
    const auto bar = build_app_menu(failing, kInputs);
    ASSERT_FALSE(bar.has_value()) << "step " << fail_at;
    EXPECT_EQ(bar.error(), "step " + std::to_string(fail_at) + " failed");
    EXPECT_EQ(after_failure, 0u) << "steps after the failure at " << fail_at;
  }
}

}  // namespace
}  // namespace lh::shell
