/*
 * Turns a menu item id into at most one SiteHostOps call. Page ids of the form
 * "desktop-page:<group>:<path>" are checked against PAGE_GROUPS; every other id is compared
 * exactly. handle_menu_event tries route_menu_id first, then the fixed destinations, reload and
 * sign-out, and ignores anything left.
 */
#include "shell/menu_routing.h"

#include <cstdint>
#include <limits>

namespace lh::shell {

namespace {

// "+"? digit+ with nothing else, as an unsigned 64-bit value.
std::optional<std::uint64_t> parse_group_number(std::string_view text) {
  // One leading '+' is allowed; "+" alone leaves nothing and is rejected. Leading zeros pass, so
  // "02" is group 2.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit fits only when value ≤ (max−digit)/10. With value 1844674407370955161, digit
    // 5 gives exactly max and is accepted; digit 6 fails, since (max−6)/10 is 1844674407370955160.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<PageItemRef> parse_page_item_id(std::string_view id) {
  if (!id.starts_with(PAGE_ITEM_PREFIX)) return std::nullopt;
  const std::string_view rest = id.substr(PAGE_ITEM_PREFIX.size());
  const std::size_t colon = rest.find(':');
  // Only the first colon splits, so a path may itself contain ':'. A colon in position 0 means an
  // empty group number.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::optional<std::uint64_t> group = parse_group_number(rest.substr(0, colon));
  // The range check comes before indexing, so "desktop-page:10:/x" is refused.
  if (!group || *group >= PAGE_GROUPS.size()) return std::nullopt;
  const std::string_view path = rest.substr(colon + 1);
  // The path must match an entry of that group exactly, query included: "desktop-page:2:/today"
  // names Today, while "desktop-page:3:/today" names nothing.
  for (const PageLink& link : PAGE_GROUPS[*group]) {
    // The pointer and the path view refer to the static table, so they stay valid after id is
    // gone.
    if (link.path == path) return PageItemRef{static_cast<std::size_t>(*group), &link};
  }
  return std::nullopt;
}

bool route_menu_id(SiteHostOps& ops, std::string_view id) {
  if (id.starts_with(PAGE_ITEM_PREFIX)) {
    const std::optional<PageItemRef> page = parse_page_item_id(id);
    // A malformed page id stops here; none of handle_menu_event's fixed ids carry the prefix, so
    // that id is then ignored.
    if (!page) return false;
    ops.open_site_destination(SiteDestination{DESTINATION_PAGE, page->link->path});
    return true;
  }
  if (id == "desktop-back") {
    ops.run_site_script(SiteScript::Back);
  } else if (id == "desktop-forward") {
    ops.run_site_script(SiteScript::Forward);
  } else if (id == "desktop-search") {
    ops.run_site_script(SiteScript::SearchKey);
  } else if (id == "desktop-ask-hooky") {
    ops.run_site_script(SiteScript::AssistantOpen);
  } else if (id == "desktop-zoom-in") {
    ops.zoom_site(ZoomStep::In);
  } else if (id == "desktop-zoom-out") {
    ops.zoom_site(ZoomStep::Out);
  } else if (id == "desktop-zoom-reset") {
    ops.zoom_site(ZoomStep::Reset);
  } else if (id == "desktop-maximize") {
    ops.toggle_site_maximize();
  } else if (id == "desktop-full-screen" || id == "desktop-full-screen-window") {
    ops.toggle_site_full_screen();
  } else if (id == "desktop-new-window" || id == "desktop-new-window-window") {
    ops.open_new_site_window();
  } else {
    return false;
  }
  return true;
}

void handle_menu_event(SiteHostOps& ops, std::string id) {
  if (route_menu_id(ops, id)) return;
  if (id == "desktop-new-task") {
    ops.open_site_destination(SiteDestination{DESTINATION_TASKS, std::nullopt});
  } else if (id == "desktop-inbox") {
    ops.open_site_destination(SiteDestination{DESTINATION_INBOX, std::nullopt});
  } else if (id == "desktop-chat") {
    ops.open_site_destination(SiteDestination{DESTINATION_CHAT, std::nullopt});
  } else if (id == "desktop-channel-setup") {
    ops.open_site_destination(SiteDestination{DESTINATION_CHANNEL_SETUP, std::nullopt});
  } else if (id == "desktop-overview") {
    ops.open_site_destination(SiteDestination{DESTINATION_OVERVIEW, std::nullopt});
  } else if (id == "desktop-help") {
    ops.open_site_destination(SiteDestination{DESTINATION_HELP, std::nullopt});
  } else if (id == "desktop-reload") {
    ops.reload_site();
  } else if (id == "desktop-sign-out") {
    ops.sign_out_from_menu();
  }
}

}  // namespace lh::shell
