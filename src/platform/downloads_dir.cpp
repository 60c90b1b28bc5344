#include "platform/downloads_dir.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

namespace lh::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDownloadKey = "XDG_DOWNLOAD_DIR";
constexpr std::string_view kHomeVariable = "$HOME";

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The value of one XDG_DOWNLOAD_DIR line as a path, or nothing when the line is another key or
// not of the form the desktop writes.
std::optional<fs::path> download_line_value(std::string_view line, std::string_view home) {
  line = skip_blanks(line);
  if (!line.starts_with(kDownloadKey)) return std::nullopt;
  line = skip_blanks(line.substr(kDownloadKey.size()));
  if (!line.starts_with('=')) return std::nullopt;
  line = skip_blanks(line.substr(1));
  const bool quoted = line.starts_with('"');
  if (quoted) line.remove_prefix(1);

  std::string value;
  bool closed = !quoted;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"') {
      closed = true;
      break;
    }
    if (!quoted && (c == ' ' || c == '\t' || c == '#')) break;
    if (c == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else {
      value += c;
    }
    if (value.size() > kUserDirsPathMax) return std::nullopt;
  }
  if (!closed) return std::nullopt;

  std::string_view v = value;
  if (v.starts_with(kHomeVariable)) {
    std::string_view rest = v.substr(kHomeVariable.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // $HOMEX is another variable
    if (home.empty() || home.front() != '/') return std::nullopt;
    return fs::path(std::string(home) + std::string(rest));
  }
  if (v.starts_with('/')) return fs::path(value);
  return std::nullopt;  // relative paths are not allowed there
}

fs::path normal(const fs::path& p) {
  fs::path out = p.lexically_normal();
  // "/home/u/Downloads/" and "/home/u/Downloads" are one folder.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path())
    out = out.parent_path();
  return out;
}

}  // namespace

fs::path user_dirs_file(std::string_view home, std::string_view xdg_config_home) {
  if (!xdg_config_home.empty() && xdg_config_home.front() == '/')
    return fs::path(xdg_config_home) / "user-dirs.dirs";
  return fs::path(home) / ".config" / "user-dirs.dirs";
}

fs::path downloads_dir_from(std::string_view home, std::string_view text) {
  text = text.substr(0, kUserDirsFileMax);
  const fs::path fallback = normal(fs::path(home) / "Downloads");
  std::optional<fs::path> chosen;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (auto value = download_line_value(line, home)) chosen = normal(*value);
  }
  if (!chosen || chosen->empty() || *chosen == normal(fs::path(home))) return fallback;
  return *chosen;
}

fs::path downloads_dir() {
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env != nullptr && *home_env != '\0' ? home_env : g_get_home_dir();
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string text;
  std::ifstream in(user_dirs_file(home, config != nullptr ? config : ""), std::ios::binary);
  if (in) {
    text.resize(kUserDirsFileMax);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
  }
  return downloads_dir_from(home, text);
}

std::expected<fs::path, std::string> ensure_downloads_dir() {
  fs::path dir = downloads_dir();
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (fs::exists(status) || !dir.is_absolute()) return dir;
  if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
    return std::unexpected(std::generic_category().message(errno));
  return dir;
}

}  // namespace lh::platform
