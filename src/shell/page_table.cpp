/*
 * Builds page-item ids and appends one group's entries to a submenu. For example, group 2 with
 * path "/today" gives "desktop-page:2:/today", which parse_page_item_id maps back to that entry.
 */
#include "shell/page_table.h"

namespace lh::shell {

std::string page_item_id(std::size_t group, const PageLink& link) {
  std::string id(PAGE_ITEM_PREFIX);
  id += std::to_string(group);
  id += ':';
  id += link.path;
  return id;
}

std::expected<void, std::string> append_page_items(framework::MenuFactory& factory,
                                                   framework::Submenu& menu, std::size_t group) {
  if (group >= PAGE_GROUPS.size()) {
    // An out-of-range group is reported with its number, and nothing is appended.
    return std::unexpected("No page group " + std::to_string(group));
  }
  for (const PageLink& link : PAGE_GROUPS[group]) {
    std::optional<std::string> accelerator;
    if (link.accelerator) accelerator = std::string(*link.accelerator);
    auto item =
        factory.item(page_item_id(group, link), std::string(link.label), std::move(accelerator));
    if (!item) return std::unexpected(std::move(item.error()));
    // Items appended before a failure remain in the menu.
    if (auto appended = factory.append(menu, framework::MenuEntry{std::move(*item)}); !appended) {
      return appended;
    }
  }
  return {};
}

}  // namespace lh::shell
