#pragma once
// Menu actions on the site windows: destinations, the scripts run in site pages, and the zoom
// level.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace lh::site_host {

// Menu destinations 0 to 5; kind 6 is a page-table entry whose path the menu supplies.
enum class SiteDestinationKind : std::uint8_t {
  NewTask = 0,
  Inbox,
  Chat,
  ChannelSetup,
  Overview,
  Help,
  Page
};
std::optional<std::string_view> destination_path(SiteDestinationKind kind);

// Scripts by index: 0 assistant, 1 search, 2 back, 3 forward.
inline constexpr std::array<std::string_view, 4> kSiteScripts = {
    "window.dispatchEvent(new CustomEvent('lanternhook:assistant-open',{detail:{}}))",
    "window.dispatchEvent(new "
    "KeyboardEvent('keydown',{key:'k',ctrlKey:true,metaKey:true,bubbles:true}))",
    "history.back()",
    "history.forward()",
};
std::optional<std::string_view> site_script(int index);

enum class ZoomAction : std::uint8_t { In = 0, Out = 1, Reset = 2 };
inline constexpr std::uint32_t kDefaultZoom = 100;
// Steps of 10 percentage points between 50 and 300; Reset gives 100.
std::uint32_t next_zoom_level(std::uint32_t current, ZoomAction action);
// 110 gives 1.1.
double zoom_factor(std::uint32_t level);

}  // namespace lh::site_host
