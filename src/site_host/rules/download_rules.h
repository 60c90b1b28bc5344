#pragma once
// Downloads of site windows: which ones are accepted, at what rate, and under what cleaned-up
// name.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lh::site_host {

inline constexpr std::chrono::seconds kDownloadWindow{600};
inline constexpr std::size_t kMaxDownloadsInWindow = 32;
inline constexpr std::size_t kMaxDownloadNameBytes = 128;

inline constexpr std::string_view kTooManyDownloads =
    "Too many downloads in a short time; try again in a few minutes";

// Monotonic times of recent accepted downloads, oldest first.
using DownloadTimes = std::deque<std::chrono::steady_clock::time_point>;
// Fresh random UUIDs version 4, lower-case and hyphenated.
using UuidSource = std::function<std::string()>;

// Drops times 600 whole seconds old or more from the front; refuses when 32 remain, else records
// now.
bool take_download_slot(DownloadTimes& times, std::chrono::steady_clock::time_point now);

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM/LPT with superscript 1-3, CONIN$, CONOUT$, CLOCK$ (the
// part before the first '.', trailing white space removed, ASCII upper-cased).
bool is_reserved_device_name(std::string_view name);
// The file name used for a proposed destination: last component, unsafe characters replaced by
// '_', cut to 128 bytes at a character boundary, trimmed of white space and dots; "download" when
// nothing usable (or a device name) remains.
std::string download_file_name(std::string_view proposed_path);

// Whether a download may start: the webview is its site window's own, the page is on the origin,
// and the download comes from the origin, from a data: URL or from a blob of the origin.
bool is_site_window_label(std::string_view origin, std::string_view label,
                          std::string_view window_label, std::optional<std::string_view> page_url,
                          std::string_view download_url);

}  // namespace lh::site_host
