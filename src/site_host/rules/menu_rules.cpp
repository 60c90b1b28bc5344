/*
 * Maps menu actions to site paths, to page scripts by index, and to zoom levels and factors.
 */
#include "site_host/rules/menu_rules.h"

#include <algorithm>

namespace lh::site_host {

std::optional<std::string_view> destination_path(SiteDestinationKind kind) {
  switch (kind) {
    case SiteDestinationKind::NewTask:
      return "/tasks";
    case SiteDestinationKind::Inbox:
      return "/inbox";
    case SiteDestinationKind::Chat:
      return "/chat";
    case SiteDestinationKind::ChannelSetup:
      return "/settings/integrations";
    case SiteDestinationKind::Overview:
      return "/overview";
    case SiteDestinationKind::Help:
      return "/help";
    case SiteDestinationKind::Page:
      break;
  }
  // Page has no fixed path, so the caller supplies one.
  return std::nullopt;
}

std::optional<std::string_view> site_script(int index) {
  if (index < 0 || index >= static_cast<int>(kSiteScripts.size())) return std::nullopt;
  return kSiteScripts[static_cast<std::size_t>(index)];
}

std::uint32_t next_zoom_level(std::uint32_t z, ZoomAction action) {
  switch (action) {
    case ZoomAction::In:
      // In: 285 gives 295 and 295 gives 300. Out checks z < 10 before subtracting so the unsigned
      // value never wraps, then raises the result to 50, so 55 gives 50 and 5 gives 50.
      return z >= 290 ? 300 : z + 10;
    case ZoomAction::Out:
      return std::max<std::uint32_t>(z < 10 ? 0 : z - 10, 50);
    case ZoomAction::Reset:
      break;
  }
  return kDefaultZoom;
}

double zoom_factor(std::uint32_t level) {
  return static_cast<double>(level) / 100.0;
}

}  // namespace lh::site_host
