#pragma once
// The user's Downloads folder, found the way the desktop finds it (xdg-user-dirs).
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace lh::platform {

// Only this much of the user-dirs file is read: the real file is a few hundred bytes.
inline constexpr std::size_t kUserDirsFileMax = 64 * 1024;
// A folder path longer than this in the user-dirs file is ignored.
inline constexpr std::size_t kUserDirsPathMax = 4096;

// The user-dirs file: in XDG_CONFIG_HOME when that is an absolute path, else in ~/.config.
std::filesystem::path user_dirs_file(std::string_view home, std::string_view xdg_config_home);

// The Downloads folder named by the user-dirs file's last valid XDG_DOWNLOAD_DIR line ("$HOME/..."
// or an absolute path, in double quotes with shell escapes), else home/Downloads. A line naming
// the home folder itself is how the desktop turns the folder off: files never go straight into
// the home folder, so home/Downloads is used then too.
std::filesystem::path downloads_dir_from(std::string_view home, std::string_view user_dirs_text);

// The Downloads folder of this user, read from the environment and the user-dirs file.
std::filesystem::path downloads_dir();

// downloads_dir(), made (with its missing parents, mode 0755, as the desktop's own tools make it)
// when nothing is there; or the file system's reason it could not be made. Something other than a
// folder at that path is left alone for the caller to refuse.
std::expected<std::filesystem::path, std::string> ensure_downloads_dir();

}  // namespace lh::platform
