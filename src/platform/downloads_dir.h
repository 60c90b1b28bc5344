#pragma once
// The user's Downloads folder.
#include <filesystem>

namespace lh::platform {

// The XDG Downloads folder (user-dirs.dirs), else "Downloads" in the home folder. Not created.
std::filesystem::path downloads_dir();

// The rule behind downloads_dir(): `xdg_download` when set and non-empty, else home/Downloads.
std::filesystem::path downloads_dir_from(const char* xdg_download, const char* home);

}  // namespace lh::platform
