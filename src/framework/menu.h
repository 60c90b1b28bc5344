#pragma once
// Menu model: submenus, items with ids and accelerators, and the predefined items of the platform.
#include <optional>
#include <string>
#include <vector>

namespace lh::framework {

enum class PredefinedItem { Separator, Minimize, CloseWindow, Quit, About };

struct AboutData {
  std::string name;
  std::string version;
};

struct MenuEntry {
  enum class Kind { Item, Submenu, Predefined } kind = Kind::Item;
  std::string id;  // items only
  std::string text;
  std::string accelerator;  // "CmdOrCtrl+R" style; empty for none
  bool enabled = true;
  PredefinedItem predefined = PredefinedItem::Separator;
  std::optional<AboutData> about;   // PredefinedItem::About
  std::vector<MenuEntry> children;  // Submenu only
};

struct Menu {
  std::vector<MenuEntry> entries;  // top-level submenus
};

}  // namespace lh::framework
