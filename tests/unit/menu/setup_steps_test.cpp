/*
 * Checks the startup sequence that setup_app_steps runs against a SetupHost. It compares the
 * configured identifier with the compiled one, builds the menu bar, installs it, fits the main
 * window if one is found, and marks the site host ready. RecordingHost logs each host call and
 * builds the real menu bar through build_app_menu, so a failing item or install can be injected.
 * Each test checks both the result and how far the call list got; setup_failure_line formats a
 * failure's message.
 */
#include "shell/setup_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/menu_bar.h"

namespace lh::shell {
namespace {

using Status = std::expected<void, std::string>;

// The identifier the tests treat as compiled in; its length must equal APP_IDENTIFIER_LENGTH.
constexpr std::string_view kCompiled = "com.lanternhook.desktop.dev";

// A host that builds the real menu bar (optionally failing one step) and records every step.
class RecordingHost : public SetupHost {
 public:
  // By default every step succeeds; each test changes one field to make a single step fail.
  std::string identifier{kCompiled};
  bool main_exists = true;
  std::optional<std::string> fail_item;  // item id whose creation fails
  // When set, install_menu returns this error and installs nothing.
  std::optional<std::string> install_error;
  std::vector<std::string> calls;
  // Holds the bar only after a successful install, so tests can tell whether installing happened.
  std::optional<framework::MenuBar> installed;

  std::string configured_identifier() override {
    calls.push_back("identifier");
    return identifier;
  }
  std::expected<framework::MenuBar, std::string> build_menu() override {
    calls.push_back("build_menu");
    // The factory refuses only the creation of the item whose id equals fail_item, and every other
    // step succeeds.
    framework::MenuFactory factory(
        [this](const framework::MenuStep& step) -> std::expected<void, std::string> {
          if (fail_item && step.kind == framework::MenuStepKind::CreateItem &&
              step.name == *fail_item) {
            return std::unexpected("menu item could not be created");
          }
          return {};
        });
    // A refused step makes build_app_menu fail, and its error is returned unchanged through
    // build_menu.
    return build_app_menu(factory, AppMenuInputs{"0.2.5", "https://localhost"});
  }
  std::expected<void, std::string> install_menu(framework::MenuBar bar) override {
    calls.push_back("install_menu");
    if (install_error) return std::unexpected(*install_error);
    installed = std::move(bar);
    return {};
  }
  bool find_main_window() override {
    calls.push_back("find_main_window");
    return main_exists;
  }
  void fit_main_window() override { calls.push_back("fit_main_window"); }
  void mark_site_host_ready() override { calls.push_back("mark_site_host_ready"); }
};

// The comparison covers every byte and the length. A single changed byte, a shorter or longer
// string and an empty string all get the same message.
TEST(AppIdentity, MatchesOnlyTheSameTwentySevenBytes) {
  EXPECT_EQ(kCompiled.size(), APP_IDENTIFIER_LENGTH);
  EXPECT_TRUE(check_app_identity(kCompiled, kCompiled));
  const std::string refused[] = {
      "com.lanternhook.desktop.deV",   // last byte
      "Com.lanternhook.desktop.dev",   // first byte
      "com.lanternhook.desktop-dev",   // a middle byte
      "com.lanternhook.desktop.de",    // shorter
      "com.lanternhook.desktop.devx",  // longer
      "",
  };
  for (const std::string& configured : refused) {
    EXPECT_EQ(check_app_identity(configured, kCompiled),
              Status(std::unexpect, "App identity does not match its compiled environment"))
        << configured;
  }
  std::string with_nul(kCompiled);
  // A NUL at index 10 keeps the length at 27 but changes a byte; appending a NUL makes 28 bytes,
  // which fails on length.
  with_nul[10] = '\0';
  EXPECT_FALSE(check_app_identity(with_nul, kCompiled));
  EXPECT_FALSE(check_app_identity(std::string(kCompiled) + '\0', kCompiled));
}

TEST(SetupSteps, RunInOrderAndInstallTheMenuBar) {
  RecordingHost host;
  EXPECT_TRUE(setup_app_steps(host, kCompiled));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"identifier", "build_menu", "install_menu",
                                                  "find_main_window", "fit_main_window",
                                                  "mark_site_host_ready"}));
  ASSERT_TRUE(host.installed.has_value());
  // The installed bar has seven top-level menus.
  EXPECT_EQ(host.installed->menus.size(), 7u);
}

// A missing main window is not an error: fitting is skipped and the site host is still marked
// ready.
TEST(SetupSteps, WithoutMainTheMenuIsInstalledAndTheSiteHostMarkedReady) {
  RecordingHost host;
  host.main_exists = false;
  EXPECT_TRUE(setup_app_steps(host, kCompiled));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"identifier", "build_menu", "install_menu",
                                                  "find_main_window", "mark_site_host_ready"}));
}

TEST(SetupSteps, IdentityMismatchStopsBeforeTheMenu) {
  // Both a one-byte difference and a shorter identifier stop setup right after the identifier is
  // read.
  for (const char* configured : {"com.lanternhook.desktop.deu", "com.lanternhook.desktop"}) {
    RecordingHost host;
    host.identifier = configured;
    const auto result = setup_app_steps(host, kCompiled);
    ASSERT_FALSE(result);
    // The failure line puts fixed text before the error, and setup failures use exit code 101.
    EXPECT_EQ(setup_failure_line(result.error()),
              "Failed to setup app: error encountered during setup hook: App identity does not "
              "match its compiled environment");
    EXPECT_EQ(SETUP_FAILURE_EXIT_CODE, 101);
    EXPECT_EQ(host.calls, std::vector<std::string>{"identifier"});
    EXPECT_FALSE(host.installed.has_value());
  }
}

TEST(SetupSteps, AFailingMenuItemLeavesNoMenuAndFailsSetup) {
  RecordingHost host;
  // "desktop-help" is an item id in the real menu bar, so its creation is refused inside
  // build_menu.
  host.fail_item = "desktop-help";
  const auto result = setup_app_steps(host, kCompiled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "menu item could not be created");
  EXPECT_EQ(setup_failure_line(result.error()),
            "Failed to setup app: error encountered during setup hook: menu item could not be "
            "created");
  // Nothing after build_menu runs, and nothing is installed.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"identifier", "build_menu"}));
  EXPECT_FALSE(host.installed.has_value());
}

TEST(SetupSteps, AFailedInstallStopsBeforeMainAndTheSiteHost) {
  RecordingHost host;
  host.install_error = "menu could not be set on window main";
  const auto result = setup_app_steps(host, kCompiled);
  // The install error comes back unchanged, and neither the main window nor the site host is
  // touched.
  EXPECT_EQ(result, Status(std::unexpect, "menu could not be set on window main"));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"identifier", "build_menu", "install_menu"}));
}

}  // namespace
}  // namespace lh::shell
