#pragma once
// The application menu as plain data. Both backends render the same model: the headless backend
// keeps it for inspection and activates items by id; the GTK backend turns it into a GtkMenuBar
// with an accelerator group on every window that has no menu of its own.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lh::framework {

// An item of the program's own: choosing it raises a menu event carrying `id`.
struct MenuItem {
  std::string id;
  std::string label;  // shown as it stands: '&' is text here, not an access key
  bool enabled = true;
  // Menu facility syntax: "CmdOrCtrl+Shift+H", "Alt+Left", "F11", "CmdOrCtrl+,".
  std::optional<std::string> accelerator;
};

// The fields of the About box, in the facility's order; unset fields are not shown.
struct AboutMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> short_version;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> comments;
  std::optional<std::string> copyright;
  std::optional<std::string> license;
  std::optional<std::string> website;
  std::optional<std::string> website_label;
  std::optional<std::string> credits;
  std::optional<std::string> icon;
};

enum class PredefinedKind { Separator, Minimize, CloseWindow, Quit, About };

// Items the backend carries out itself; they raise no menu event.
struct PredefinedItem {
  PredefinedKind kind = PredefinedKind::Separator;
  std::optional<std::string> label;    // none: the facility's default label
  std::optional<AboutMetadata> about;  // About only
};

struct MenuEntry;

struct Submenu {
  std::string label;
  bool enabled = true;
  std::vector<MenuEntry> entries;
};

struct MenuEntry {
  std::variant<MenuItem, PredefinedItem, Submenu> value;
};

struct MenuBar {
  std::vector<Submenu> menus;
};

// The facility's default label of a predefined item ('&' marks the access key).
std::string_view default_predefined_label(PredefinedKind kind);
// The label a predefined item shows: its own, else the default.
std::string_view shown_label(const PredefinedItem& item);

// One step of building a menu, as the facility sees it; a step check may refuse it with an error
// text.
enum class MenuStepKind { CreateMenuBar, CreateSubmenu, CreateItem, CreatePredefined, Append };
struct MenuStep {
  MenuStepKind kind;
  std::string_view name;  // item id, submenu label, or empty
};
using MenuStepCheck = std::function<std::expected<void, std::string>(const MenuStep&)>;

// Creates menus through an optional step check, so a backend (or a test) can fail any single step.
// Building is all-or-nothing: callers return the first error and drop what they built.
class MenuFactory {
 public:
  MenuFactory() = default;
  explicit MenuFactory(MenuStepCheck check) : check_(std::move(check)) {}

  std::expected<MenuBar, std::string> menu_bar();
  std::expected<Submenu, std::string> submenu(std::string label);
  std::expected<MenuItem, std::string> item(std::string id, std::string label,
                                            std::optional<std::string> accelerator);
  std::expected<PredefinedItem, std::string> predefined(PredefinedKind kind,
                                                        std::optional<std::string> label = {},
                                                        std::optional<AboutMetadata> about = {});
  std::expected<void, std::string> append(Submenu& menu, MenuEntry entry);
  std::expected<void, std::string> append(MenuBar& bar, Submenu menu);

 private:
  std::expected<void, std::string> check(MenuStepKind kind, std::string_view name);
  MenuStepCheck check_;
};

// Every item with this id, depth first in menu order (a duplicated item is found more than once).
std::vector<const MenuItem*> find_items(const MenuBar& bar, std::string_view id);

// Menu facility accelerator ("CmdOrCtrl+Shift+H") to GTK's accelerator string
// ("<Control><Shift>h"). Modifiers CmdOrCtrl, Shift and Alt (any letter case), each at most once,
// then exactly one key.
std::expected<std::string, std::string> to_gtk_accelerator(std::string_view accelerator);

// Facility default label ('&' marks the access key, "&&" is a literal '&') to a GTK mnemonic label.
// Only for default_predefined_label: the program's own labels are shown as they stand ("API &
// MCP").
std::string to_gtk_mnemonic(std::string_view label);

}  // namespace lh::framework
