#pragma once
// The download handler of the site windows: which downloads go on and where to, and the reveal of
// a finished file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "platform/file_revealer.h"
#include "site_host/site_state.h"

namespace lh::site_host {

inline constexpr std::string_view kDownloadNotFound = "The download could not be found.";
inline constexpr std::string_view kDownloadFolderNotOpened =
    "The download folder could not be opened.";

// Main thread. Requested: true lets the download go on, to the destination it rewrites. Finished:
// forgets the download and, when it was accepted here and succeeded, reveals it.
bool handle_site_download(const framework::App& app, const framework::Webview& webview,
                          framework::DownloadEvent& event);

void record_download(SiteState& state, const std::filesystem::path& target);
// Whether the path was recorded; it is removed.
bool take_download(SiteState& state, const std::filesystem::path& path);

// An absolute path to an existing regular file, shown by the revealer.
std::expected<void, std::string> reveal_download(platform::FileRevealer& revealer,
                                                 const std::filesystem::path& path);
// Starts reveal_download on the blocking pool; its answer is ignored.
void reveal_download_task(const framework::App& app, const std::filesystem::path& path);

}  // namespace lh::site_host
