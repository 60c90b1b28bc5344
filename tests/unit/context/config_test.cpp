/*
 * Pins the desktop shell's fixed configuration: the two content security policies, the single main
 * window and app identity, the parsed package version, and the generated context whose window icon
 * comes from the embedded front end. It also checks that the access table gives the main window
 * only event subscription. Further cases cover how a capability's permission strings resolve to
 * command grants, and that the embedded asset provider serves the page with the production policy
 * attached.
 */
#include <gtest/gtest.h>

#include "context/access.h"
#include "context/app_config.h"
#include "context/asset_provider.h"

using namespace lh;
using namespace lh::context;

// Directives come in a fixed order. The development policy differs only by allowing inline styles
// and one more websocket source in connect-src.
TEST(AppConfiguration, PoliciesAreWrittenInDirectiveOrder) {
  EXPECT_EQ(production_csp(),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https:; "
            "font-src 'self' data:; media-src 'self' https:; connect-src 'self' ipc: "
            "http://ipc.localhost; object-src 'none'; frame-src 'none'; base-uri 'self'; "
            "frame-ancestors 'none'");
  EXPECT_EQ(development_csp(),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src "
            "'self' data: https:; font-src 'self' data:; media-src 'self' https:; connect-src "
            "'self' ipc: http://ipc.localhost ws://127.0.0.1:5174; object-src 'none'; frame-src "
            "'none'; base-uri 'self'; frame-ancestors 'none'");
}

// Exactly one window is configured. It opens centered, maximized and at start, with zoom hotkeys
// and incognito off, and the deep-link plugin registers a single scheme.
TEST(AppConfiguration, MainWindowAndIdentity) {
  auto config = app_config();
  EXPECT_EQ(config.product_name, "LanternHook Dev");
  EXPECT_EQ(config.version, "0.2.5");
  EXPECT_EQ(config.identifier, "com.lanternhook.desktop.dev");
  EXPECT_EQ(config.identifier.size(), 27u);
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "LanternHook Dev");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.size.width, 1440);
  EXPECT_EQ(main.size.height, 900);
  ASSERT_TRUE(main.min_size);
  EXPECT_EQ(main.min_size->width, 390);
  EXPECT_EQ(main.min_size->height, 600);
  EXPECT_TRUE(main.center);
  EXPECT_TRUE(main.maximized);
  EXPECT_TRUE(main.create_at_start);
  EXPECT_FALSE(main.zoom_hotkeys);
  EXPECT_FALSE(main.incognito);
  EXPECT_EQ(config.plugins["deep-link"]["desktop"]["schemes"],
            nlohmann::json::array({"lanternhook-dev"}));
  EXPECT_EQ(config.capabilities, std::vector<std::string>{"default"});
}

// A version string needs exactly three dot-separated decimal parts without leading zeros. An empty
// string, two or four parts, letters or an empty part give no package info. The context still
// builds from a null asset provider.
TEST(AppConfiguration, PackageInfoAndContext) {
  auto info = app_package_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version.major, 0u);
  EXPECT_EQ(info->version.minor, 2u);
  EXPECT_EQ(info->version.patch, 5u);
  EXPECT_EQ(info->package_name, "lanternhook-desktop");
  EXPECT_EQ(info->description, "lanternhook desktop shell (macOS first, Windows in-step)");
  for (const char* bad : {"", "0.2", "0.2.x", "0..5", "01.2.5", "0.2.5.1", "a.b.c"})
    EXPECT_FALSE(app_package_info(bad)) << bad;
  auto ctx = generated_context(nullptr);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->package.name, "LanternHook Dev");
  EXPECT_FALSE(ctx->default_window_icon);  // no front end, no icon
}

// The windows' icon is the program's own, the one its page shows: the embedded SVG.
TEST(AppContext, TheWindowIconIsTheProgramsEmbeddedIcon) {
  // The same provider feeds both the context and the later lookup, so the icon bytes can be
  // compared with the body the page is served.
  auto assets = std::make_shared<EmbeddedAssetProvider>(FrontendAssets(embedded_frontend_table()),
                                                        production_csp());
  auto ctx = generated_context(assets);
  ASSERT_TRUE(ctx);
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->mime_type, "image/svg+xml");
  auto page_icon = assets->lookup("/assets/favicon-DZq99acr.svg");
  ASSERT_TRUE(page_icon);
  EXPECT_EQ(ctx->default_window_icon->bytes, page_icon->body);
  EXPECT_TRUE(ctx->default_window_icon->bytes.starts_with("<svg"));
}

// With app-command checks off, the local main window may call a non-plugin command such as
// api_request, while plugin commands need an entry in allowed. The two event commands are granted
// to main alone, with no webview or remote URL. Windows on a remote page are refused every command
// tried here.
TEST(AccessControl, MainGetsOnlyEventSubscription) {
  auto table = access_table();
  EXPECT_FALSE(table.checks_app_commands);
  EXPECT_TRUE(table.denied.empty());
  ASSERT_EQ(table.allowed.size(), 2u);
  for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"}) {
    ASSERT_TRUE(table.allowed.contains(key)) << key;
    const auto& grants = table.allowed.at(key);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    EXPECT_FALSE(grants[0].remote_url);
  }
  framework::CallOrigin main{"main", "main", true, "lh-app://localhost/index.html"};
  framework::CallOrigin site{"site", "site", false, "https://localhost/overview"};
  framework::CallOrigin child{"site-child-1", "site-child-1", false, "https://localhost/overview"};
  EXPECT_TRUE(framework::access_allowed(table, "plugin:event|listen", main));
  EXPECT_TRUE(framework::access_allowed(table, "api_request", main));
  for (const char* cmd : {"plugin:event|emit", "plugin:window|inner_size", "plugin:window|set_size",
                          "plugin:credential-store|get_password", "plugin:app|exit"})
    EXPECT_FALSE(framework::access_allowed(table, cmd, main)) << cmd;
  for (const auto* origin : {&site, &child})
    for (const char* cmd : {"plugin:event|listen", "api_request", "api_has_session"})
      EXPECT_FALSE(framework::access_allowed(table, cmd, *origin)) << cmd;
}

// Only core allow permissions become grants: the deny and the non-core entry are dropped,
// allow-is-maximized maps to plugin:window|is_maximized, and its duplicate leaves a single grant.
TEST(AccessControl, CapabilityResolution) {
  Capability cap{"x",
                 {"main"},
                 {"core:window:allow-is-maximized", "core:app:deny-exit", "other:allow-y",
                  "core:window:allow-is-maximized"}};
  auto table = resolve_capability(cap);
  ASSERT_EQ(table.allowed.size(), 1u);
  EXPECT_TRUE(table.allowed.contains("plugin:window|is_maximized"));
  EXPECT_EQ(table.allowed.at("plugin:window|is_maximized").size(), 1u);
}

// Only the first nine characters of the mime type are compared. The policy attached to the page is
// the production one passed in.
TEST(EmbeddedAssetProvider, ServesThePageUnderThePolicy) {
  EmbeddedAssetProvider provider{FrontendAssets(embedded_frontend_table()), production_csp()};
  auto page = provider.lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->mime_type.substr(0, 9), "text/html");
  EXPECT_TRUE(page->content_security_policy.starts_with("default-src 'self'; script-src 'self'"))
      << page->content_security_policy;
  EXPECT_NE(page->body.find("<html"), std::string::npos);
}
