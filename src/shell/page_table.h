#pragma once
// The site pages that the menu bar offers directly, in ten numbered groups. The menu bar places
// each group at a fixed spot; the menu routing accepts a page item only when its path is listed in
// its group.
#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/menu_model.h"

namespace lh::shell {

struct PageLink {
  std::string_view label;
  std::string_view path;                        // site path, may carry a query
  std::optional<std::string_view> accelerator;  // menu facility syntax
};

namespace page_table_detail {
using namespace std::string_view_literals;
inline constexpr std::optional<std::string_view> kNone = std::nullopt;

inline constexpr std::array<PageLink, 9> kGroup0{{
    {"Contact", "/contacts?new=1", kNone},
    {"Company", "/companies?new=1", kNone},
    {"Campaign", "/campaigns/new", kNone},
    {"Opportunity", "/opportunities?new=1", kNone},
    {"Target", "/targets?new=1", kNone},
    {"Project", "/projects?new=1", kNone},
    {"Page", "/pages?new=1", kNone},
    {"Report", "/reports/explorer?new=1", kNone},
    {"Agent", "/agents?new=1", kNone},
}};
inline constexpr std::array<PageLink, 1> kGroup1{{
    {"Compose email", "/compose", "CmdOrCtrl+Shift+E"sv},
}};
inline constexpr std::array<PageLink, 11> kGroup2{{
    {"Today", "/today", kNone},
    {"Contacts", "/contacts", "CmdOrCtrl+Shift+C"sv},
    {"Companies", "/companies", kNone},
    {"Campaigns", "/campaigns", kNone},
    {"Pipeline", "/opportunities", kNone},
    {"Targets", "/targets", kNone},
    {"Pages", "/pages", kNone},
    {"Agents", "/agents", kNone},
    {"Tasks", "/tasks", "CmdOrCtrl+Shift+T"sv},
    {"Projects", "/projects", kNone},
    {"Reports", "/reports", kNone},
}};
inline constexpr std::array<PageLink, 7> kGroup3{{
    {"Calendar", "/calendar", kNone},
    {"Conversations", "/conversations", kNone},
    {"SMS", "/sms", kNone},
    {"Outbox", "/outbox", kNone},
    {"Lists", "/lists", kNone},
    {"Activities", "/activities", kNone},
    {"Notifications", "/notifications", kNone},
}};
inline constexpr std::array<PageLink, 4> kGroup4{{
    {"Agents", "/agents", kNone},
    {"New agent", "/agents?new=1", kNone},
    {"Agent settings", "/settings/agents", kNone},
    {"Agentic registry", "/settings/agentic-registry", kNone},
}};
inline constexpr std::array<PageLink, 5> kGroup5{{
    {"AI knowledge sources", "/settings/integrations?section=knowledge", kNone},
    {"Writing voice", "/settings/brand/voice", kNone},
    {"AI residency", "/settings/ai-residency", kNone},
    {"Workspace usage", "/settings/usage", kNone},
    {"API & MCP", "/settings/connect", kNone},
}};
inline constexpr std::array<PageLink, 7> kGroup6{{
    {"Dialer", "/dialer", "CmdOrCtrl+Shift+D"sv},
    {"Calendar", "/calendar", kNone},
    {"Compose email", "/compose", kNone},
    {"Lists", "/lists", kNone},
    {"Forms", "/settings/forms", kNone},
    {"Templates & snippets", "/settings/templates", kNone},
    {"Booking page", "/settings/scheduling?section=booking", kNone},
}};
inline constexpr std::array<PageLink, 6> kGroup7{{
    {"Connected accounts", "/settings/connected", kNone},
    {"Mailbox sync", "/settings/mailbox", kNone},
    {"Phone & voicemail", "/settings/phone", kNone},
    {"Webhooks", "/settings/webhooks", kNone},
    {"Export", "/settings/data", kNone},
    {"Developers & API", "/developers", kNone},
}};
inline constexpr std::array<PageLink, 1> kGroup8{{
    {"Settings", "/settings", "CmdOrCtrl+,"sv},
}};
inline constexpr std::array<PageLink, 1> kGroup9{{
    {"Contact support", "/support", kNone},
}};
}  // namespace page_table_detail

// Group number to its entries, in menu order.
inline constexpr std::array<std::span<const PageLink>, 10> PAGE_GROUPS{{
    page_table_detail::kGroup0,
    page_table_detail::kGroup1,
    page_table_detail::kGroup2,
    page_table_detail::kGroup3,
    page_table_detail::kGroup4,
    page_table_detail::kGroup5,
    page_table_detail::kGroup6,
    page_table_detail::kGroup7,
    page_table_detail::kGroup8,
    page_table_detail::kGroup9,
}};

inline constexpr std::string_view PAGE_ITEM_PREFIX = "desktop-page:";

// "desktop-page:" + group in decimal + ":" + path, nothing escaped.
std::string page_item_id(std::size_t group, const PageLink& link);

// Appends one enabled item per entry of `group` (0 to 9), in table order; stops at the first
// failure.
std::expected<void, std::string> append_page_items(framework::MenuFactory& factory,
                                                   framework::Submenu& menu, std::size_t group);

}  // namespace lh::shell
