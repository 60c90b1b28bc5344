/*
 * Decides on the main thread whether a site window's download goes ahead, and where it goes. A
 * requested download is accepted only from a site window and only when save_download grants a
 * target. That target is recorded in SiteState's active_downloads and written into the event's
 * destination. The finished event removes the path from that set again, and only a recorded,
 * successful download is revealed, on the blocking pool.
 */
#include "site_host/download_handler.h"

#include <system_error>

#include "site_api/services.h"
#include "site_host/downloads.h"
#include "site_host/site_platform.h"

namespace lh::site_host {

namespace {

// Every refusal, from missing state to no downloads folder, cancels the download silently by
// returning false.
bool accept_download(const framework::App& app, const framework::Webview& webview,
                     framework::DownloadEvent& event) {
  auto state = app.state<SiteState>();
  if (!state) return false;
  std::optional<std::string> page;
  // A webview with no URL yet passes none as the page.
  if (auto url = webview.url()) page = *url;
  // Windows and their webviews share labels: the webview is its window's own.
  if (!is_site_window_label(site_api::configured_site_origin(), webview.label(),
                            webview.window().label(), page, event.url))
    return false;
  const auto platform = site_platform(app);
  auto folder = platform.downloads_folder();
  if (!folder) return false;
  auto target = save_download(state->downloads, app.clock().steady_now(), *folder,
                              event.destination, platform.uuid);
  if (!target) return false;
  record_download(*state, *target);
  // The finished event's destination is later matched against this recorded path by take_download.
  event.destination = target->string();
  return true;
}

}  // namespace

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
  // Finished events always answer false.
  return false;
}

void record_download(SiteState& state, const std::filesystem::path& target) {
  state.state.lock()->active_downloads.insert(target);
}

// erase returns 1 only for a recorded path, so a second finished event for the same path reveals
// nothing.
bool take_download(SiteState& state, const std::filesystem::path& path) {
  return state.state.lock()->active_downloads.erase(path) > 0;
}

std::expected<void, std::string> reveal_download(platform::FileRevealer& revealer,
                                                 const std::filesystem::path& path) {
  std::error_code ec;
  // A relative path, a missing or non-regular file, and a failed status check all give the
  // not-found message.
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec) || ec)
    return std::unexpected(std::string(kDownloadNotFound));
  if (!revealer.reveal(path)) return std::unexpected(std::string(kDownloadFolderNotOpened));
  return {};
}

void reveal_download_task(const framework::App& app, const std::filesystem::path& path) {
  // The app is held weakly, so a queued reveal does nothing once the app is gone.
  std::weak_ptr<framework::Core> weak = app.core();
  (void)app.runtime().spawn_blocking([weak, path](std::stop_token) {
    if (auto core = weak.lock()) {
      framework::App task_app(core);
      (void)reveal_download(*site_platform(task_app).file_revealer, path);
    }
  });
}

}  // namespace lh::site_host
