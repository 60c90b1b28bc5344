#pragma once
// The system services the site windows use: the URL opener for links outside the program, the file
// revealer for finished downloads, the Downloads folder (made when missing) and the UUIDs of
// download folders. The application may provide its own (tests do); what it leaves unset is the
// system's.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"
#include "platform/file_revealer.h"
#include "platform/url_opener.h"
#include "site_host/rules/download_rules.h"

namespace lh::site_host {

struct SitePlatform {
  std::shared_ptr<platform::UrlOpener> url_opener;
  std::shared_ptr<platform::FileRevealer> file_revealer;
  std::function<std::expected<std::filesystem::path, std::string>()> downloads_folder;
  UuidSource uuid;
};

// The provided services with every unset member filled in by the system's.
SitePlatform site_platform(const framework::App& app);

}  // namespace lh::site_host
