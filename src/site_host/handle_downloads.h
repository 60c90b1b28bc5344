#pragma once
// The download handler of the site windows: which downloads go on and where to (a new folder of
// its own inside the Downloads folder), and the reveal of a finished file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/sync.h"
#include "platform/file_revealer.h"
#include "site_host/rules/download_rules.h"
#include "site_host/site_state.h"

namespace lh::site_host {

inline constexpr int kDownloadFolderAttempts = 4;
inline constexpr std::string_view kDownloadFolderPrefix = "LanternHook Dev-";
inline constexpr std::string_view kDownloadsNotAbsolute = "Downloads parent must be absolute";
inline constexpr std::string_view kDownloadsNotDirectory = "Downloads parent must be a directory";
inline constexpr std::string_view kNoUniqueDownloadFolder =
    "Could not reserve a unique download directory";
inline constexpr std::string_view kDownloadFolderEscaped = "Download directory escaped its parent";
inline constexpr std::string_view kDownloadTargetExists = "Download destination already exists";

// Shown on the window, above the reason, when a download of the site cannot be saved.
inline constexpr std::string_view kDownloadNotSaved = "The download could not be saved.";

inline constexpr std::string_view kDownloadNotFound = "The download could not be found.";
inline constexpr std::string_view kDownloadFolderNotOpened =
    "The download folder could not be opened.";

// Main thread. Requested: true lets the download go on, to the destination it rewrites; a download
// of the site that cannot be saved is cancelled and its window tells the user why (one that is
// not the site's is cancelled without a word). Finished: forgets the download and, when it was
// accepted here and succeeded, reveals it.
bool handle_site_download(const framework::App& app, const framework::Webview& webview,
                          framework::DownloadEvent& event);

// Rate check, then a new folder "LanternHook Dev-<uuid>" made with mkdir directly inside the
// canonical Downloads folder, and the target path in it; or the reason for refusing.
std::expected<std::filesystem::path, std::string> save_download(
    framework::Poisonable<DownloadTimes>& times, std::chrono::steady_clock::time_point now,
    const std::filesystem::path& downloads_folder, std::string_view proposed_path,
    const UuidSource& uuid);

void record_download(SiteState& state, const std::filesystem::path& target);
// Whether the path was recorded; it is removed.
bool take_download(SiteState& state, const std::filesystem::path& path);

// An absolute path to an existing regular file, shown by the revealer.
std::expected<void, std::string> reveal_download(platform::FileRevealer& revealer,
                                                 const std::filesystem::path& path);
// Starts reveal_download on the blocking pool; its answer is ignored.
void reveal_download_task(const framework::App& app, const std::filesystem::path& path);

}  // namespace lh::site_host
