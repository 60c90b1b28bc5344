// The translated accelerators as GTK itself reads them (gtk_accelerator_parse needs no display).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "framework/menu_model.h"
#include "shell/menu_bar.h"

namespace lh::framework {
namespace {

// One row: an accelerator in the menu's own notation and the key and modifiers GTK should read
// from its translation.
struct ParsedCase {
  const char* facility;
  guint key;
  GdkModifierType mods;
};

// Each accelerator is translated by to_gtk_accelerator and then parsed by GTK. Letters come back
// as lower-case keys, CmdOrCtrl must become the Control mask and Alt the Mod1 mask, and
// CmdOrCtrl++ must still parse as the plus key.
TEST(GtkAcceleratorParse, ReadsTheTranslatedText) {
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  const ParsedCase cases[] = {
      {"CmdOrCtrl+N", GDK_KEY_n, ctrl},
      {"Alt+Left", GDK_KEY_Left, GDK_MOD1_MASK},
      {"Alt+Right", GDK_KEY_Right, GDK_MOD1_MASK},
      {"CmdOrCtrl+R", GDK_KEY_r, ctrl},
      {"CmdOrCtrl+=", GDK_KEY_equal, ctrl},
      {"CmdOrCtrl+-", GDK_KEY_minus, ctrl},
      {"CmdOrCtrl+0", GDK_KEY_0, ctrl},
      {"F11", GDK_KEY_F11, static_cast<GdkModifierType>(0)},
      {"F1", GDK_KEY_F1, static_cast<GdkModifierType>(0)},
      {"CmdOrCtrl+Shift+H", GDK_KEY_h, ctrl_shift},
      {"CmdOrCtrl+Shift+I", GDK_KEY_i, ctrl_shift},
      {"CmdOrCtrl+J", GDK_KEY_j, ctrl},
      {"CmdOrCtrl+Shift+E", GDK_KEY_e, ctrl_shift},
      {"CmdOrCtrl+Shift+C", GDK_KEY_c, ctrl_shift},
      {"CmdOrCtrl+Shift+T", GDK_KEY_t, ctrl_shift},
      {"CmdOrCtrl+Shift+D", GDK_KEY_d, ctrl_shift},
      {"CmdOrCtrl+,", GDK_KEY_comma, ctrl},
      {"CmdOrCtrl++", GDK_KEY_plus, ctrl},
      {"Alt+PageDown", GDK_KEY_Page_Down, GDK_MOD1_MASK},
  };
  for (const auto& c : cases) {
    const auto gtk = to_gtk_accelerator(c.facility);
    // ASSERT ends the test on a failed translation, because the parse below dereferences the
    // result.
    ASSERT_TRUE(gtk.has_value()) << c.facility << ": " << gtk.error();
    guint key = 0;
    GdkModifierType mods = static_cast<GdkModifierType>(0);
    // gtk_accelerator_parse sets key and mods to zero when it cannot read the text, so a failed
    // parse shows as a mismatch below.
    gtk_accelerator_parse(gtk->c_str(), &key, &mods);
    EXPECT_EQ(key, c.key) << c.facility << " -> " << *gtk;
    EXPECT_EQ(mods, c.mods) << c.facility << " -> " << *gtk;
  }
}

// Builds the real bar and requires every item accelerator, submenus included, to translate, to
// parse to a non-zero key, and to pass gtk_accelerator_valid.
TEST(GtkAcceleratorParse, EveryMenuBarAcceleratorIsValidForGtk) {
  MenuFactory factory;
  const auto bar =
      shell::build_app_menu(factory, shell::AppMenuInputs{"0.2.5", "https://localhost"});
  ASSERT_TRUE(bar);
  // Held in a std::function so the lambda can call itself for nested submenus.
  std::function<void(const Submenu&)> walk = [&](const Submenu& menu) {
    for (const MenuEntry& entry : menu.entries) {
      if (const auto* item = std::get_if<MenuItem>(&entry.value); item && item->accelerator) {
        const auto gtk = to_gtk_accelerator(*item->accelerator);
        ASSERT_TRUE(gtk.has_value()) << item->id;
        guint key = 0;
        GdkModifierType mods = static_cast<GdkModifierType>(0);
        gtk_accelerator_parse(gtk->c_str(), &key, &mods);
        EXPECT_NE(key, 0u) << item->id << " -> " << *gtk;
        EXPECT_TRUE(gtk_accelerator_valid(key, mods)) << item->id << " -> " << *gtk;
      } else if (const auto* sub = std::get_if<Submenu>(&entry.value)) {
        walk(*sub);
      }
    }
  };
  for (const Submenu& menu : bar->menus) walk(menu);
}

}  // namespace
}  // namespace lh::framework
