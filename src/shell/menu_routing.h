#pragma once
// Routing of menu events to the site host. Page items are accepted only for a path listed in their
// own group of the page table; every other id must match a fixed id exactly. Unknown ids are
// ignored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/page_table.h"

namespace lh::shell {

// What open_site_destination is given: kinds 0 to 5 name fixed sections, kind 6 a page-table path.
struct SiteDestination {
  std::uint8_t kind = 0;
  std::optional<std::string_view> path;  // kind 6 only; refers to the page table's own text

  bool operator==(const SiteDestination&) const = default;
};

inline constexpr std::uint8_t DESTINATION_TASKS = 0;
inline constexpr std::uint8_t DESTINATION_INBOX = 1;
inline constexpr std::uint8_t DESTINATION_CHAT = 2;
inline constexpr std::uint8_t DESTINATION_CHANNEL_SETUP = 3;
inline constexpr std::uint8_t DESTINATION_OVERVIEW = 4;
inline constexpr std::uint8_t DESTINATION_HELP = 5;
inline constexpr std::uint8_t DESTINATION_PAGE = 6;

enum class SiteScript : std::uint8_t { AssistantOpen = 0, SearchKey = 1, Back = 2, Forward = 3 };
enum class ZoomStep : std::uint8_t { In = 0, Out = 1, Reset = 2 };

// The site host's operations that menu items start. Implementations bind the application handle;
// none of them reports back to the routing.
class SiteHostOps {
 public:
  virtual ~SiteHostOps() = default;
  virtual void open_site_destination(const SiteDestination& destination) = 0;
  virtual void run_site_script(SiteScript script) = 0;
  virtual void zoom_site(ZoomStep step) = 0;
  virtual void toggle_site_maximize() = 0;
  virtual void toggle_site_full_screen() = 0;
  virtual void open_new_site_window() = 0;
  virtual void reload_site() = 0;
  virtual void sign_out_from_menu() = 0;
};

struct PageItemRef {
  std::size_t group;
  const PageLink* link;  // into PAGE_GROUPS
};

// The page-table entry a "desktop-page:" id names, or nothing when the id is malformed or its path
// is not listed in its group.
std::optional<PageItemRef> parse_page_item_id(std::string_view id);

// Page items, navigation, zoom, assistant, window and new-window items. True when the id is one of
// these and its action was started.
bool route_menu_id(SiteHostOps& ops, std::string_view id);

// The menu-event hook: route_menu_id first, then the fixed sections, reload and sign-out.
void handle_menu_event(SiteHostOps& ops, std::string id);

}  // namespace lh::shell
