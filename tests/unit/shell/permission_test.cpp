#include "shell/permission.h"

#include <gtest/gtest.h>

#include "shell_fixture.h"

using namespace lh;
using framework::PermissionKind;
using framework::PermissionVerdict;

namespace {

const int kKinds[] = {0, 1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 14, 15, 5, 8, 11, 16, -1};

PermissionVerdict on_site_expectation(int kind) {
  if (kind == 0 || kind == 3 || kind == 14) return PermissionVerdict::Allow;
  if (kind == 4 || kind == 12) return PermissionVerdict::Default;
  return PermissionVerdict::Deny;
}

}  // namespace

// The hook as the framework asks it: by label, with the webview's current address.
TEST(PermissionHook, MatrixOverLabelsAddressesAndKinds) {
  auto s = shell::testing::start();
  for (const char* label : {"site", "site-child-1", "Site"}) {
    framework::WindowConfig config;
    config.label = label;
    ASSERT_TRUE(s->app().create_window(config));
  }
  struct Case {
    const char* label;
    const char* url;
    bool on_site;
  } cases[] = {
      {"site", "https://localhost/overview", true},
      {"site", "https://localhost/", true},
      {"site", "https://localhost:443/x", true},
      {"site", "https://localhost:8443/x", false},
      {"site", "http://localhost/x", false},
      {"site", "https://user@localhost/x", false},
      {"site", "https://user:pw@localhost/x", false},
      {"site", "https://localhost.evil.example/x", false},
      {"site", "https://evil.example/?https://localhost", false},
      {"site", "about:blank", false},
      {"main", "https://localhost/overview", false},
      {"main", "lh-app://localhost/index.html", false},
      {"site-child-1", "https://localhost/overview", false},
      {"Site", "https://localhost/overview", false},
  };
  for (const auto& c : cases) {
    s->backend->set_url(c.label, c.url);
    for (int kind : kKinds) {
      auto expected = c.on_site ? on_site_expectation(kind) : PermissionVerdict::Deny;
      EXPECT_EQ(s->backend->inject_permission(c.label, static_cast<PermissionKind>(kind)), expected)
          << c.label << " " << c.url << " kind " << kind;
    }
  }
}

TEST(PermissionHook, UnreadableAddressAndUnknownWebviews) {
  auto s = shell::testing::start();
  framework::WindowConfig site;
  site.label = "site";
  site.url = "https://localhost/overview";
  ASSERT_TRUE(s->app().create_window(site));
  EXPECT_EQ(s->backend->inject_permission("site", PermissionKind::Microphone),
            PermissionVerdict::Allow);
  s->backend->fail("url", "gone");
  EXPECT_EQ(s->backend->inject_permission("site", PermissionKind::Microphone),
            PermissionVerdict::Deny);
  // No webview with that label: the framework leaves the request to the webview.
  EXPECT_EQ(s->backend->inject_permission("ghost", PermissionKind::Microphone),
            PermissionVerdict::Default);
}
