#include "site_host/site_platform.h"

#include "platform/downloads_dir.h"
#include "util/uuid.h"

namespace lh::site_host {

SitePlatform site_platform(const framework::App& app) {
  SitePlatform out;
  if (auto provided = app.service<SitePlatform>()) out = *provided;
  if (!out.url_opener) out.url_opener = std::make_shared<platform::SystemUrlOpener>();
  if (!out.file_revealer) {
    // The revealer opens the folder through this opener when no file manager answers; it keeps
    // the opener alive as long as itself.
    struct OwningRevealer final : platform::FileRevealer {
      std::shared_ptr<platform::UrlOpener> opener;
      platform::SystemFileRevealer revealer;
      explicit OwningRevealer(std::shared_ptr<platform::UrlOpener> o)
          : opener(std::move(o)), revealer(*opener) {}
      std::expected<void, std::string> reveal(const std::filesystem::path& file) override {
        return revealer.reveal(file);
      }
    };
    out.file_revealer = std::make_shared<OwningRevealer>(out.url_opener);
  }
  if (!out.downloads_folder) out.downloads_folder = [] { return platform::ensure_downloads_dir(); };
  if (!out.uuid) out.uuid = [] { return util::uuid_v4().value_or(std::string()); };
  return out;
}

}  // namespace lh::site_host
