#pragma once
// The compiled-in configuration, package information and application context.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.h"

namespace lh::context {

using AppConfig = framework::AppConfig;
using AppPackageInfo = framework::PackageInfo;
using AppContext = framework::AppContext;

inline constexpr std::string_view kProductName = "LanternHook Dev";
inline constexpr std::string_view kVersion = "0.2.5";
inline constexpr std::string_view kDeepLinkScheme = "lanternhook-dev";
inline constexpr std::string_view kDevUrl = "http://127.0.0.1:5174/";
// The program's icon: the front end's own, embedded with it.
inline constexpr std::string_view kProgramIconPath = "/assets/favicon-DZq99acr.svg";

// The policy directives joined by "; " (production, and development with its extra sources).
std::string production_csp();
std::string development_csp();

AppConfig app_config();
// Parses "0.2.5" into the package information; a version that does not parse is an error.
std::expected<AppPackageInfo, std::string> app_package_info(std::string_view version = kVersion);

// Assembles the application context around the front-end assets (may be null while no front end is
// embedded), with the program's icon from them when they hold it. Fails when the version or the
// development URL does not parse.
std::expected<AppContext, std::string> generated_context(
    std::shared_ptr<const framework::AssetProvider> assets);

}  // namespace lh::context
