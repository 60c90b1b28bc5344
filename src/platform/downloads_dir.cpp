#include "platform/downloads_dir.h"

#include <glib.h>

namespace lh::platform {

std::filesystem::path downloads_dir_from(const char* xdg_download, const char* home) {
  if (xdg_download != nullptr && *xdg_download != '\0') return xdg_download;
  return std::filesystem::path(home != nullptr ? home : "") / "Downloads";
}

std::filesystem::path downloads_dir() {
  return downloads_dir_from(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
}

}  // namespace lh::platform
