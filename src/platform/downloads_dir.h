#pragma once
// The user's Downloads folder, as the desktop names it (GLib reads xdg-user-dirs), with the
// program's rules on top: never the home folder itself, ~/Downloads when nothing usable is set.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lh::platform {

// The folder the desktop names, unless it is unset, relative, or the home folder itself (their
// real paths compared, so a link to the home folder is the home folder); then home/Downloads.
// `real_path` resolves a path's links (nothing when it cannot, as for a folder not made yet).
std::filesystem::path choose_downloads_dir(
    const std::optional<std::filesystem::path>& named, const std::filesystem::path& home,
    const std::function<std::optional<std::filesystem::path>(const std::filesystem::path&)>&
        real_path);

// The Downloads folder of this user now: GLib's cache of the desktop's folders is read afresh, so
// a change during the run is seen. Main thread only (GLib's cache is not for several threads).
std::filesystem::path downloads_dir();

// downloads_dir(), made (with its missing parents, mode 0755, as the desktop's own tools make it)
// when nothing is there; or the file system's reason it could not be made. Something other than a
// folder at that path is left alone for the caller to refuse. Main thread only.
std::expected<std::filesystem::path, std::string> ensure_downloads_dir();

}  // namespace lh::platform
