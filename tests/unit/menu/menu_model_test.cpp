/*
 * Checks the menu model's text translators and its step-driven factory. to_gtk_accelerator turns
 * accelerator text into GTK accelerator syntax or returns an error, and to_gtk_mnemonic rewrites
 * ampersand access keys as GTK underscores. shown_label picks the text a predefined item displays.
 * The factory test gives MenuFactory a callback that sees each step, so a refused step can be
 * injected and its error and effects observed.
 */
#include "framework/menu_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lh::framework {
namespace {

using Status = std::expected<void, std::string>;

// One row of the translation table: the input accelerator text and the exact GTK string expected
// for it.
struct AcceleratorCase {
  const char* facility;
  const char* gtk;
};

// Besides every form the menu bar passes, the table covers mixed modifier order and case, "+" as
// the key itself, and named keys such as PageDown and Space that GTK spells differently.
TEST(GtkAccelerator, TranslatesEveryFormTheMenuBarUses) {
  const AcceleratorCase cases[] = {
      {"CmdOrCtrl+N", "<Control>n"},
      {"Alt+Left", "<Alt>Left"},
      {"Alt+Right", "<Alt>Right"},
      {"CmdOrCtrl+R", "<Control>r"},
      {"CmdOrCtrl+=", "<Control>equal"},
      {"CmdOrCtrl+-", "<Control>minus"},
      {"CmdOrCtrl+0", "<Control>0"},
      {"F11", "F11"},
      {"F1", "F1"},
      {"CmdOrCtrl+Shift+H", "<Control><Shift>h"},
      {"CmdOrCtrl+Shift+I", "<Control><Shift>i"},
      {"CmdOrCtrl+J", "<Control>j"},
      {"CmdOrCtrl+Shift+E", "<Control><Shift>e"},
      {"CmdOrCtrl+Shift+C", "<Control><Shift>c"},
      {"CmdOrCtrl+Shift+T", "<Control><Shift>t"},
      {"CmdOrCtrl+Shift+D", "<Control><Shift>d"},
      {"CmdOrCtrl+,", "<Control>comma"},
      // Modifier order and letter case do not matter; the output order is fixed.
      {"Shift+CmdOrCtrl+h", "<Control><Shift>h"},
      {"cmdorctrl+shift+alt+F24", "<Control><Shift><Alt>F24"},
      {"CmdOrCtrl++", "<Control>plus"},
      {"+", "plus"},
      {"Alt+PageDown", "<Alt>Page_Down"},
      {"Shift+Space", "<Shift>space"},
  };
  for (const auto& c : cases) {
    // The expected value is wrapped in the full expected type so that a mismatch prints both
    // sides, and the streamed input names the failing row.
    EXPECT_EQ(to_gtk_accelerator(c.facility), (std::expected<std::string, std::string>(c.gtk)))
        << c.facility;
  }
}

// Refused inputs include empty text, a missing or doubled key, unknown or repeated modifiers, a
// modifier on its own, function keys outside 1 to 24 or with a leading zero, multi-character or
// non-ASCII keys, and stray spaces.
TEST(GtkAccelerator, RefusesMalformedText) {
  const char* refused[] = {
      "",
      "CmdOrCtrl+",
      "+N",
      "CmdOrCtrl++N",
      "Ctrl+N",
      "Super+N",
      "CmdOrCtrl+CmdOrCtrl+N",
      "Shift+Shift+A",
      "CmdOrCtrl",
      "F0",
      "F25",
      "F011",
      "CmdOrCtrl+NN",
      "CmdOrCtrl+\xc3\xa9",
      "Alt+ Left",
      "CmdOrCtrl+Shift",
      "CmdOrCtrl+Shift+",
  };
  for (const char* text : refused) {
    const auto result = to_gtk_accelerator(text);
    // value_or("") lets the failure message show what a wrongly accepted input produced.
    EXPECT_FALSE(result.has_value()) << '"' << text << "\" gave " << result.value_or("");
  }
}

TEST(GtkMnemonic, TurnsAccessKeysIntoUnderscores) {
  EXPECT_EQ(to_gtk_mnemonic("&Minimize"), "_Minimize");
  // A doubled ampersand becomes a literal one, an existing underscore is doubled so GTK does not
  // read it as a mnemonic, and a trailing lone ampersand is dropped.
  EXPECT_EQ(to_gtk_mnemonic("Salt && pepper"), "Salt & pepper");
  EXPECT_EQ(to_gtk_mnemonic("snake_case"), "snake__case");
  EXPECT_EQ(to_gtk_mnemonic("Trailing &"), "Trailing ");
}

TEST(PredefinedLabels, MinimizeShowsTheFacilityDefault) {
  // With no label the facility default is shown, an explicit label wins, and a separator shows
  // nothing.
  EXPECT_EQ(shown_label(PredefinedItem{PredefinedKind::Minimize, {}, {}}), "&Minimize");
  EXPECT_EQ(shown_label(PredefinedItem{PredefinedKind::Quit, "Exit", {}}), "Exit");
  EXPECT_EQ(shown_label(PredefinedItem{PredefinedKind::Separator, {}, {}}), "");
}

TEST(MenuFactory, ARefusedStepBuildsNothingAndPassesTheErrorOn) {
  std::vector<MenuStepKind> seen;
  // The callback records each step kind and refuses only the Append of the item named "b".
  MenuFactory factory([&](const MenuStep& step) -> std::expected<void, std::string> {
    seen.push_back(step.kind);
    if (step.kind == MenuStepKind::Append && step.name == "b") {
      return std::unexpected("append failed");
    }
    return {};
  });
  auto menu = factory.submenu("Menu");
  ASSERT_TRUE(menu);
  auto a = factory.item("a", "A", std::nullopt);
  ASSERT_TRUE(a);
  ASSERT_TRUE(factory.append(*menu, MenuEntry{*a}));
  auto b = factory.item("b", "B", "F1");
  ASSERT_TRUE(b);
  // The callback's error comes back unchanged, and the submenu still holds only "a", so an entry
  // is added only after its step succeeds.
  EXPECT_EQ(factory.append(*menu, MenuEntry{*b}), Status(std::unexpect, "append failed"));
  EXPECT_EQ(menu->entries.size(), 1u);
  // The callback is asked once per create or append, in call order, including for the refused
  // step.
  EXPECT_EQ(seen, (std::vector<MenuStepKind>{MenuStepKind::CreateSubmenu, MenuStepKind::CreateItem,
                                             MenuStepKind::Append, MenuStepKind::CreateItem,
                                             MenuStepKind::Append}));
}

}  // namespace
}  // namespace lh::framework
