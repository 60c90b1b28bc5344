/*
 * Picks and makes the user's Downloads folder. choose_downloads_dir applies the rules to the named
 * folder, the home folder and a link resolver. downloads_dir feeds it GLib's reloaded answer and
 * std::filesystem::canonical. ensure_downloads_dir makes the result when nothing is at that path.
 */
#include "platform/downloads_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <system_error>

namespace lh::platform {

namespace fs = std::filesystem;

namespace {

// Example: "/home/u/Downloads/./" normalizes to "/home/u/Downloads/", whose empty filename makes
// "/home/u/Downloads" the answer; "/" stays as it is, being its own root.
fs::path normal(const fs::path& p) {
  fs::path out = p.lexically_normal();
  // "/home/u/Downloads/" and "/home/u/Downloads" are one folder.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

}  // namespace

fs::path choose_downloads_dir(
    const std::optional<fs::path>& named, const fs::path& home,
    const std::function<std::optional<fs::path>(const fs::path&)>& real_path) {
  const fs::path fallback = normal(home / "Downloads");
  if (!named || named->empty() || !named->is_absolute()) return fallback;
  const fs::path chosen = normal(*named);
  // The lexical comparison catches the home folder written another way, such as with a trailing
  // slash; the real-path check below catches a link to it.
  if (chosen == normal(home)) return fallback;
  const auto real_chosen = real_path(chosen);
  const auto real_home = real_path(home);
  // When either path cannot be resolved, only the lexical check above decides.
  if (real_chosen && real_home && *real_chosen == *real_home) return fallback;
  return chosen;
}

fs::path downloads_dir() {
  g_reload_user_special_dirs_cache();
  const gchar* named = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  return choose_downloads_dir(named ? std::optional<fs::path>(named) : std::nullopt,
                              fs::path(g_get_home_dir()),
                              [](const fs::path& p) -> std::optional<fs::path> {
                                std::error_code ec;
                                auto real = fs::canonical(p, ec);
                                if (ec) return std::nullopt;
                                return real;
                              });
}

std::expected<fs::path, std::string> ensure_downloads_dir() {
  fs::path dir = downloads_dir();
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  // An existing entry of any kind is returned untouched, since symlink_status does not follow a
  // link; a relative path is returned unmade.
  if (fs::exists(status) || !dir.is_absolute()) return dir;
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    return std::unexpected(std::generic_category().message(errno));
  return dir;
}

}  // namespace lh::platform
