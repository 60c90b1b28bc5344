/*
 * Decides on the main thread whether a site window's download goes ahead, and prepares its target.
 * save_download applies a rate check, makes a fresh, uniquely named folder directly inside the
 * canonical Downloads folder, and returns the target file path in it. accept_download records that
 * path in SiteState and writes it into the event. A site download that cannot be saved is refused
 * with a message giving the reason. The finished event removes the recorded path, and a recorded,
 * successful download is revealed on the blocking pool.
 */
#include "site_host/handle_downloads.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <system_error>

#include "site_api/services.h"
#include "site_host/rules/download_rules.h"
#include "site_host/rules/text_rules.h"
#include "site_host/site_platform.h"
#include "site_host/site_window.h"

namespace lh::site_host {

namespace {

// Accepts exactly 36 characters: hyphens at 8, 13, 18 and 23 and lowercase hex elsewhere. An
// uppercase 'A' or braces fail.
bool is_lower_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = ascii_digit(s[i]) || (s[i] >= 'a' && s[i] <= 'f');
    if (hyphen ? s[i] != '-' : !hex) return false;
  }
  return true;
}

// The user asked for the file: a download that goes nowhere must not vanish without a word.
bool refuse_with_reason(const framework::Webview& webview, std::string reason) {
  (void)webview.window().show_message(
      {std::string(kSiteWindowTitle), std::string(kDownloadNotSaved), std::move(reason)});
  return false;
}

// Only refusals after the site-window check show a message. A download from any other window is
// cancelled silently.
bool accept_download(const framework::App& app, const framework::Webview& webview,
                     framework::DownloadEvent& event) {
  auto state = app.state<SiteState>();
  if (!state) return false;
  std::optional<std::string> page;
  if (auto url = webview.url()) page = *url;
  // Windows and their webviews share labels: the webview is its window's own.
  if (!is_site_window_label(site_api::configured_site_origin(), webview.label(),
                            webview.window().label(), page, event.url))
    return false;
  const auto platform = site_platform(app);
  auto folder = platform.downloads_folder();
  if (!folder) return refuse_with_reason(webview, std::move(folder.error()));
  auto target = save_download(state->downloads, app.clock().steady_now(), *folder,
                              event.destination, platform.uuid);
  if (!target) return refuse_with_reason(webview, std::move(target.error()));
  record_download(*state, *target);
  event.destination = target->string();
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> save_download(
    framework::Poisonable<DownloadTimes>& times, std::chrono::steady_clock::time_point now,
    const std::filesystem::path& folder, std::string_view proposed, const UuidSource& uuid) {
  namespace fs = std::filesystem;
  {
    auto guard = times.lock();  // used even when poisoned
    // The guard is released at the end of this block, before any filesystem work begins.
    if (!take_download_slot(*guard, now)) return std::unexpected(std::string(kTooManyDownloads));
  }
  if (!folder.is_absolute()) return std::unexpected(std::string(kDownloadsNotAbsolute));
  std::error_code ec;
  // Canonicalising resolves links in the Downloads path. The resulting parent is the reference for
  // the escape check below.
  const auto parent = fs::canonical(folder, ec);
  if (ec) return std::unexpected(ec.message());
  if (!fs::is_directory(parent, ec)) return std::unexpected(std::string(kDownloadsNotDirectory));
  // The file name is derived from the proposed destination once, before any folder is made.
  const auto name = download_file_name(proposed);

  std::optional<fs::path> created;
  // Tries up to kDownloadFolderAttempts (4) ids. EEXIST retries with a new id, and any other mkdir
  // error ends the search with that error's message.
  for (int attempt = 0; attempt < kDownloadFolderAttempts && !created; ++attempt) {
    const std::string id = uuid();
    // One name directly under the parent: an id that is not a plain UUID is never used as a path.
    if (!is_lower_uuid(id)) return std::unexpected(std::string(kNoUniqueDownloadFolder));
    auto candidate = parent / (std::string(kDownloadFolderPrefix) + id);
    // mkdir succeeds only when this call creates the folder, so an existing folder is never
    // reused. The mode 0755 is further reduced by the umask.
    if (::mkdir(candidate.c_str(), 0755) == 0) {
      created = std::move(candidate);
    } else if (errno != EEXIST) {
      return std::unexpected(std::generic_category().message(errno));
    }
  }
  if (!created) return std::unexpected(std::string(kNoUniqueDownloadFolder));
  // Canonicalising the new folder and comparing its parent catches a folder that resolves anywhere
  // other than directly under the parent.
  const auto resolved = fs::canonical(*created, ec);
  if (ec) return std::unexpected(ec.message());
  if (!resolved.has_parent_path() || resolved.parent_path() != parent)
    return std::unexpected(std::string(kDownloadFolderEscaped));
  auto target = resolved / name;
  // symlink_status does not follow links, so a dangling link at the target also counts as
  // existing. Only a no-such-file error is taken as absence.
  const auto status = fs::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (fs::exists(status)) return std::unexpected(std::string(kDownloadTargetExists));
  return target;
}

bool handle_site_download(const framework::App& app, const framework::Webview& webview,
                          framework::DownloadEvent& event) {
  if (event.kind == framework::DownloadEventKind::Requested)
    return accept_download(app, webview, event);
  // A finished event with no destination cannot match a recorded download.
  if (event.destination.empty()) return false;
  auto state = app.state<SiteState>();
  if (!state) return false;
  const std::filesystem::path path(event.destination);
  if (take_download(*state, path) && event.success) reveal_download_task(app, path);
  return false;
}

void record_download(SiteState& state, const std::filesystem::path& target) {
  state.state.lock()->active_downloads.insert(target);
}

bool take_download(SiteState& state, const std::filesystem::path& path) {
  // Returns true at most once per recorded path, so a repeated finished event reveals nothing.
  return state.state.lock()->active_downloads.erase(path) > 0;
}

std::expected<void, std::string> reveal_download(platform::FileRevealer& revealer,
                                                 const std::filesystem::path& path) {
  std::error_code ec;
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec) || ec)
    return std::unexpected(std::string(kDownloadNotFound));
  if (!revealer.reveal(path)) return std::unexpected(std::string(kDownloadFolderNotOpened));
  return {};
}

void reveal_download_task(const framework::App& app, const std::filesystem::path& path) {
  std::weak_ptr<framework::Core> weak = app.core();
  (void)app.runtime().spawn_blocking([weak, path](std::stop_token) {
    if (auto core = weak.lock()) {
      framework::App task_app(core);
      (void)reveal_download(*site_platform(task_app).file_revealer, path);
    }
  });
}

}  // namespace lh::site_host
