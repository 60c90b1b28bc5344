/*
 * Checks the page table and append_page_items, which turns one group of the table into menu items
 * on a submenu. The table holds ten groups of PageLink entries, each with a path, a label and an
 * optional accelerator. page_item_id forms "desktop-page:<group>:<path>" ids from them. Items are
 * built through MenuFactory, so a factory callback can refuse one entry to show where appending
 * stops.
 */
#include "shell/page_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lh::shell {
namespace {

using Status = std::expected<void, std::string>;

using framework::MenuEntry;
using framework::MenuFactory;
using framework::MenuItem;
using framework::Submenu;

// Unwraps each entry as a MenuItem. std::get throws bad_variant_access for any other alternative,
// so this suits only submenus filled with page items.
std::vector<MenuItem> items_of(const Submenu& menu) {
  std::vector<MenuItem> out;
  for (const MenuEntry& entry : menu.entries) out.push_back(std::get<MenuItem>(entry.value));
  return out;
}

// Pins each group's size, since 9+1+11+7+4+5+7+6+1+1 = 52. Every path must start with "/" and
// every label must be non-empty.
TEST(PageTable, HasTenGroupsOfFiftyTwoPages) {
  const std::vector<std::size_t> sizes = {9, 1, 11, 7, 4, 5, 7, 6, 1, 1};
  std::size_t total = 0;
  for (std::size_t g = 0; g < PAGE_GROUPS.size(); ++g) {
    EXPECT_EQ(PAGE_GROUPS[g].size(), sizes.at(g)) << "group " << g;
    total += PAGE_GROUPS[g].size();
    for (const PageLink& link : PAGE_GROUPS[g]) {
      EXPECT_TRUE(link.path.starts_with("/")) << link.path;
      EXPECT_FALSE(link.label.empty());
    }
  }
  EXPECT_EQ(PAGE_GROUPS.size(), 10u);
  EXPECT_EQ(total, 52u);
}

// Accelerators are collected in table order, group by group, with the id text so the owning group
// shows.
TEST(PageTable, OnlyFiveEntriesCarryAccelerators) {
  std::vector<std::string> found;
  for (std::size_t g = 0; g < PAGE_GROUPS.size(); ++g) {
    for (const PageLink& link : PAGE_GROUPS[g]) {
      if (link.accelerator)
        found.push_back(page_item_id(g, link) + " " + std::string(*link.accelerator));
    }
  }
  EXPECT_EQ(found, (std::vector<std::string>{
                       "desktop-page:1:/compose CmdOrCtrl+Shift+E",
                       "desktop-page:2:/contacts CmdOrCtrl+Shift+C",
                       "desktop-page:2:/tasks CmdOrCtrl+Shift+T",
                       "desktop-page:6:/dialer CmdOrCtrl+Shift+D",
                       "desktop-page:8:/settings CmdOrCtrl+,",
                   }));
}

// A default-constructed factory accepts every step. Group 0 items are enabled, carry no
// accelerator and keep table order.
TEST(AppendPageItems, GroupZeroGivesTheNineCreationItemsInOrder) {
  MenuFactory factory;
  Submenu menu{"New", true, {}};
  ASSERT_TRUE(append_page_items(factory, menu, 0));
  std::vector<std::string> labels;
  std::vector<std::string> ids;
  for (const MenuItem& item : items_of(menu)) {
    labels.push_back(item.label);
    ids.push_back(item.id);
    EXPECT_TRUE(item.enabled);
    EXPECT_FALSE(item.accelerator.has_value()) << item.id;
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Contact", "Company", "Campaign", "Opportunity",
                                              "Target", "Project", "Page", "Report", "Agent"}));
  EXPECT_EQ(ids.front(), "desktop-page:0:/contacts?new=1");
  EXPECT_EQ(ids.back(), "desktop-page:0:/agents?new=1");
}

// Group 5 ids keep "?" and "=" as written, and labels keep "&" unchanged at this stage.
TEST(AppendPageItems, KeepsQueriesUnescapedAndAcceleratorsPerEntry) {
  MenuFactory factory;
  Submenu ai{"AI", true, {}};
  ASSERT_TRUE(append_page_items(factory, ai, 5));
  EXPECT_EQ(items_of(ai).front().id, "desktop-page:5:/settings/integrations?section=knowledge");
  EXPECT_EQ(items_of(ai).back().label, "API & MCP");

  // "Compose email" has its accelerator in group 1 only; the same path differs by group number.
  Submenu one{"File", true, {}};
  Submenu six{"Tools", true, {}};
  ASSERT_TRUE(append_page_items(factory, one, 1));
  ASSERT_TRUE(append_page_items(factory, six, 6));
  EXPECT_EQ(items_of(one)[0].id, "desktop-page:1:/compose");
  EXPECT_EQ(items_of(one)[0].accelerator, "CmdOrCtrl+Shift+E");
  // The same path in group 6 is the third item there and has no accelerator, so accelerators
  // belong to table entries, not to paths.
  EXPECT_EQ(items_of(six)[2].id, "desktop-page:6:/compose");
  EXPECT_EQ(items_of(six)[2].label, "Compose email");
  EXPECT_FALSE(items_of(six)[2].accelerator.has_value());
}

// Building group 8 into two menus gives identical ids and accelerators, so one route serves both
// items.
TEST(AppendPageItems, SettingsBuiltTwiceGivesTheSameIdAndAccelerator) {
  MenuFactory factory;
  Submenu file{"File", true, {}};
  Submenu tools{"Tools", true, {}};
  ASSERT_TRUE(append_page_items(factory, file, 8));
  ASSERT_TRUE(append_page_items(factory, tools, 8));
  ASSERT_EQ(items_of(file).size(), 1u);
  EXPECT_EQ(items_of(file)[0].id, "desktop-page:8:/settings");
  EXPECT_EQ(items_of(file)[0].id, items_of(tools)[0].id);
  EXPECT_EQ(items_of(file)[0].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(items_of(tools)[0].accelerator, "CmdOrCtrl+,");
}

TEST(AppendPageItems, StopsAtTheFailingEntry) {
  // Only the creation of the /pages item in group 2 is refused, and its error must come back as
  // is.
  MenuFactory factory([](const framework::MenuStep& step) -> std::expected<void, std::string> {
    if (step.kind == framework::MenuStepKind::CreateItem && step.name == "desktop-page:2:/pages") {
      return std::unexpected("item refused");
    }
    return {};
  });
  Submenu go{"Go", true, {}};
  EXPECT_EQ(append_page_items(factory, go, 2), Status(std::unexpect, "item refused"));
  // Entries before the refused one stay appended, and nothing after it is added.
  EXPECT_EQ(go.entries.size(), 6u);  // Today .. Targets
}

}  // namespace
}  // namespace lh::shell
