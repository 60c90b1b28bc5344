#include "shell/permission.h"

#include <gtest/gtest.h>

#include "shell_fixture.h"

using namespace lh;
using namespace lh::shell;
using framework::PermissionKind;
using framework::PermissionVerdict;

namespace {
constexpr const char* kOrigin = "https://localhost";
const int kKinds[] = {0, 1, 2, 3, 4, 6, 7, 9, 10, 12, 13, 14, 15, 5, 8, 11, 16, -1};

PermissionVerdict on_site_expectation(int kind) {
  if (kind == 0 || kind == 3 || kind == 14) return PermissionVerdict::Allow;
  if (kind == 4 || kind == 12) return PermissionVerdict::Default;
  return PermissionVerdict::Deny;
}
}  // namespace

TEST(PermissionPolicy, Matrix) {
  struct Case {
    const char* label;
    std::optional<std::string> url;
    bool on_site;
  } cases[] = {
      {"site", "https://localhost/overview", true},
      {"site", "https://localhost", true},
      {"site", "https://LOCALHOST/x", true},
      {"site", "https://localhost:443/x", true},
      {"site", "https://localhost:8443/x", false},
      {"site", "http://localhost/x", false},
      {"site", "https://user@localhost/x", false},
      {"site", "https://user:pw@localhost/x", false},
      {"site", "https://localhost.evil.example/x", false},
      {"site", "https://evil.example/?https://localhost", false},
      {"site", std::nullopt, false},
      {"main", "https://localhost/overview", false},
      {"main", "lh-app://localhost/index.html", false},
      {"site-child-1", "https://localhost/overview", false},
      {"Site", "https://localhost/overview", false},
      {"site ", "https://localhost/overview", false},
  };
  for (const auto& c : cases) {
    for (int kind : kKinds) {
      auto expected = c.on_site ? on_site_expectation(kind) : PermissionVerdict::Deny;
      EXPECT_EQ(permission_policy(c.label, c.url, static_cast<PermissionKind>(kind), kOrigin),
                expected)
          << c.label << " " << c.url.value_or("<unreadable>") << " kind " << kind;
    }
  }
}

TEST(PermissionPolicy, HookAppliesTheWebviewsCurrentAddress) {
  auto s = lh::shell::testing::start();
  framework::WindowConfig site;
  site.label = "site";
  site.url = "https://localhost/overview";
  ASSERT_TRUE(s->app().create_window(site));
  EXPECT_EQ(s->backend->inject_permission("main", PermissionKind::Microphone),
            PermissionVerdict::Deny);
  EXPECT_EQ(s->backend->inject_permission("site", PermissionKind::Microphone),
            PermissionVerdict::Allow);
  EXPECT_EQ(s->backend->inject_permission("site", PermissionKind::ClipboardRead),
            PermissionVerdict::Default);
  s->backend->set_url("site", "https://elsewhere.example/");
  EXPECT_EQ(s->backend->inject_permission("site", PermissionKind::Microphone),
            PermissionVerdict::Deny);
  s->backend->fail("url", "gone");
  s->backend->set_url("site", "https://localhost/overview");
  EXPECT_EQ(s->backend->inject_permission("site", PermissionKind::Microphone),
            PermissionVerdict::Deny);
}
