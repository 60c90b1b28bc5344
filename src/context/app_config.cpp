/*
 * Builds the compiled-in configuration, package information and context that the framework is
 * started with. The content security policy is assembled from one fixed directive list in two
 * variants, and the configuration carries one main window and the deep-link scheme.
 * generated_context ties these to the access table and the embedded front end, and it is the only
 * place where the version and the development URL are checked.
 */
#include "context/app_config.h"

#include <charconv>

#include "build_config.h"
#include "context/access.h"

namespace lh::context {

namespace {

// The webviews reach the command bridge through script messages; this origin only keeps the
// policy's connect-src in the framework's form.
constexpr std::string_view kBridgeOrigin = "http://ipc.localhost";

// Joins the directives in list order as "name sources", separated by "; ", so the result starts
// "default-src 'self'; script-src 'self'; style-src ...". Development differs in two places:
// connect-src also allows the development server's websocket, and style-src allows inline styles.
std::string join_policy(bool development) {
  std::string connect = "'self' ipc: " + std::string(kBridgeOrigin);
  if (development) connect += " ws://127.0.0.1:5174";
  const std::pair<const char*, std::string> directives[] = {
      {"default-src", "'self'"},
      {"script-src", "'self'"},
      {"style-src", development ? "'self' 'unsafe-inline'" : "'self'"},
      {"img-src", "'self' data: https:"},
      {"font-src", "'self' data:"},
      {"media-src", "'self' https:"},
      {"connect-src", connect},
      {"object-src", "'none'"},
      // The main page has no frames: none may be put in it, of any origin.
      {"frame-src", "'none'"},
      {"base-uri", "'self'"},
      {"frame-ancestors", "'none'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
  }
  return out;
}

bool parse_unsigned(std::string_view text, unsigned& out) {
  // Rejects empty text and leading zeros, so "0" parses but "05" does not. from_chars must also
  // consume the whole text, so "5a" fails, as does a value beyond the range of unsigned.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool dev_url_parses(std::string_view url) {
  return url.starts_with("http://") && url.size() > 7 && url.find(' ') == std::string_view::npos;
}

}  // namespace

std::string production_csp() {
  return join_policy(false);
}
std::string development_csp() {
  return join_policy(true);
}

AppConfig app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(build::kAppIdentifier);
  framework::WindowConfig main;
  main.label = "main";
  main.title = std::string(kProductName);
  main.url = "index.html";
  main.size = {1440, 900};
  main.min_size = framework::Size{390, 600};
  main.center = true;
  main.maximized = true;
  main.create_at_start = true;
  main.zoom_hotkeys = false;
  main.incognito = false;
  config.windows.push_back(std::move(main));
  config.content_security_policy = production_csp();
  config.dev_content_security_policy = development_csp();
  config.dev_url = std::string(kDevUrl);
  config.frontend_dist = "../ui/dist-dev";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  // Nested plugin settings: the deep-link plugin, its desktop section, and a schemes list holding
  // kDeepLinkScheme.
  config.plugins = {{"deep-link", {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}}}};
  config.capabilities = {"default"};
  return config;
}

std::expected<AppPackageInfo, std::string> app_package_info(std::string_view version) {
  AppPackageInfo info;
  info.name = std::string(kProductName);
  info.authors = "";
  info.description = "lanternhook desktop shell (macOS first, Windows in-step)";
  info.package_name = "lanternhook-desktop";
  auto first = version.find('.');
  auto second = first == std::string_view::npos ? first : version.find('.', first + 1);
  if (second == std::string_view::npos ||
      !parse_unsigned(version.substr(0, first), info.version.major) ||
      !parse_unsigned(version.substr(first + 1, second - first - 1), info.version.minor) ||
      !parse_unsigned(version.substr(second + 1), info.version.patch))
    return std::unexpected("invalid version " + std::string(version));
  return info;
}

std::expected<AppContext, std::string> generated_context(
    std::shared_ptr<const framework::AssetProvider> assets) {
  AppContext context;
  context.config = app_config();
  // Both checks run before the context is filled further, so a failure returns only the error
  // message.
  auto package = app_package_info();
  if (!package) return std::unexpected(package.error());
  if (!dev_url_parses(context.config.dev_url))
    return std::unexpected("invalid development URL " + context.config.dev_url);
  context.package = std::move(*package);
  context.access = access_table();
  // A null provider is allowed. The icon is set only when the lookup returns something, and it
  // keeps the asset's media type.
  if (assets) {
    if (auto icon = assets->lookup(kProgramIconPath))
      context.default_window_icon = framework::IconImage{icon->mime_type, std::move(icon->body)};
  }
  context.assets = std::move(assets);
  return context;
}

}  // namespace lh::context
