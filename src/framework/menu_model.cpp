/*
 * Builds menu values through `MenuFactory`, whose every create or append step first passes an
 * optional check callback that can fail the step with an error instead. It then provides lookups
 * and GTK conversions over the finished model. `find_items` walks a menu bar recursively by item
 * id. `to_gtk_accelerator` turns "CmdOrCtrl+Shift+R" style text into GTK accelerator syntax, using
 * `gtk_key` for the key name. `to_gtk_mnemonic` rewrites "&" mnemonic markers as GTK underscores.
 */
#include "framework/menu_model.h"

#include <array>
#include <utility>

namespace lh::framework {

// Minimize carries an "&" marker, which `to_gtk_mnemonic` turns into "_Minimize".
std::string_view default_predefined_label(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::Separator:
      return "";
    case PredefinedKind::Minimize:
      return "&Minimize";
    case PredefinedKind::CloseWindow:
      return "Close Window";
    case PredefinedKind::Quit:
      return "Quit";
    case PredefinedKind::About:
      return "About";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// A label that is set wins, even when it is empty; only an absent one falls back to the default.
std::string_view shown_label(const PredefinedItem& item) {
  if (item.label) return *item.label;
  return default_predefined_label(item.kind);
}

// Without a check callback every step succeeds; otherwise the callback's error becomes the step's
// error.
std::expected<void, std::string> MenuFactory::check(MenuStepKind kind, std::string_view name) {
  if (!check_) return {};
  return check_(MenuStep{kind, name});
}

std::expected<MenuBar, std::string> MenuFactory::menu_bar() {
  if (auto ok = check(MenuStepKind::CreateMenuBar, {}); !ok) return std::unexpected(ok.error());
  return MenuBar{};
}

std::expected<Submenu, std::string> MenuFactory::submenu(std::string label) {
  if (auto ok = check(MenuStepKind::CreateSubmenu, label); !ok) return std::unexpected(ok.error());
  return Submenu{std::move(label), true, {}};
}

std::expected<MenuItem, std::string> MenuFactory::item(std::string id, std::string label,
                                                       std::optional<std::string> accelerator) {
  if (auto ok = check(MenuStepKind::CreateItem, id); !ok) return std::unexpected(ok.error());
  return MenuItem{std::move(id), std::move(label), true, std::move(accelerator)};
}

std::expected<PredefinedItem, std::string> MenuFactory::predefined(
    PredefinedKind kind, std::optional<std::string> label, std::optional<AboutMetadata> about) {
  if (auto ok = check(MenuStepKind::CreatePredefined, {}); !ok) return std::unexpected(ok.error());
  return PredefinedItem{kind, std::move(label), std::move(about)};
}

// The check sees the item's id for a `MenuItem` entry and an empty name for any other entry; on
// failure the submenu is left unchanged.
std::expected<void, std::string> MenuFactory::append(Submenu& menu, MenuEntry entry) {
  std::string_view name;
  if (const auto* item = std::get_if<MenuItem>(&entry.value)) name = item->id;
  if (auto ok = check(MenuStepKind::Append, name); !ok) return ok;
  menu.entries.push_back(std::move(entry));
  return {};
}

std::expected<void, std::string> MenuFactory::append(MenuBar& bar, Submenu menu) {
  if (auto ok = check(MenuStepKind::Append, menu.label); !ok) return ok;
  bar.menus.push_back(std::move(menu));
  return {};
}

namespace {

// Depth-first in entry order, and every item with a matching id is collected, so duplicate ids all
// come back; predefined entries are skipped.
void collect_items(const Submenu& menu, std::string_view id, std::vector<const MenuItem*>& out) {
  for (const MenuEntry& entry : menu.entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
      if (item->id == id) out.push_back(item);
    } else if (const auto* sub = std::get_if<Submenu>(&entry.value)) {
      collect_items(*sub, id, out);
    }
  }
}

// ASCII-only on purpose, so the result does not depend on the C locale as `std::tolower` would.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

struct KeyName {
  std::string_view facility;
  std::string_view gtk;
};

// Named keys and punctuation; GTK wants keysym names, never the bare character.
constexpr std::array<KeyName, 30> kKeyNames{{
    {"Left", "Left"},
    {"Right", "Right"},
    {"Up", "Up"},
    {"Down", "Down"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "Page_Up"},
    {"PageDown", "Page_Down"},
    {"Tab", "Tab"},
    {"Space", "space"},
    {"Enter", "Return"},
    {"Return", "Return"},
    {"Escape", "Escape"},
    {"Esc", "Escape"},
    {"Backspace", "BackSpace"},
    {"Delete", "Delete"},
    {"Insert", "Insert"},
    {",", "comma"},
    {"=", "equal"},
    {"-", "minus"},
    {".", "period"},
    {"/", "slash"},
    {";", "semicolon"},
    {"'", "apostrophe"},
    {"[", "bracketleft"},
    {"]", "bracketright"},
    {"\\", "backslash"},
    {"`", "grave"},
    {"+", "plus"},
    {"Plus", "plus"},
}};

// "R" becomes "r", and "7" stays "7". F1 to F24 are accepted case-insensitively, so "f12" becomes
// "F12". Anything else is looked up in `kKeyNames` ignoring case, so "pageup" becomes "Page_Up".
// Unknown keys yield nothing.
std::optional<std::string> gtk_key(std::string_view key) {
  if (key.size() == 1) {
    const char c = key[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return std::string(1, ascii_lower(c));
    if (c >= '0' && c <= '9') return std::string(1, c);
  }
  if (key.size() >= 2 && key.size() <= 3 && (key[0] == 'F' || key[0] == 'f')) {
    int number = 0;
    bool digits = true;
    for (char c : key.substr(1)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      number = number * 10 + (c - '0');
    }
    // The leading-zero test refuses "F05" and "F0"; the range test refuses "F25".
    if (digits && key[1] != '0' && number >= 1 && number <= 24) {
      return "F" + std::to_string(number);
    }
  }
  for (const KeyName& name : kKeyNames) {
    if (equals_ignoring_case(key, name.facility)) return std::string(name.gtk);
  }
  return std::nullopt;
}

}  // namespace

std::vector<const MenuItem*> find_items(const MenuBar& bar, std::string_view id) {
  std::vector<const MenuItem*> out;
  for (const Submenu& menu : bar.menus) collect_items(menu, id, out);
  return out;
}

// Splits the key at the last '+' and reads the modifiers before it from the left. The output
// always lists Control, Shift, Alt in that order, so "Shift+CmdOrCtrl+S" becomes
// "<Control><Shift>s".
std::expected<std::string, std::string> to_gtk_accelerator(std::string_view accelerator) {
  const std::string quoted = "\"" + std::string(accelerator) + "\"";
  if (accelerator.empty()) return std::unexpected("Empty accelerator");

  // The key may itself be "+": "+" alone or a trailing "++".
  std::string_view modifiers;
  std::string_view key;
  if (accelerator == "+") {
    key = "+";
  } else if (accelerator.ends_with("++")) {
    key = "+";
    modifiers = accelerator.substr(0, accelerator.size() - 2);
    if (modifiers.empty()) return std::unexpected("Accelerator without a key: " + quoted);
  } else {
    // "CmdOrCtrl+R": last is 9, so the key is "R" and the modifiers are "CmdOrCtrl". A bare "R" is
    // allowed, but "+R" is refused because its modifier part is empty.
    const std::size_t last = accelerator.rfind('+');
    if (last == std::string_view::npos) {
      key = accelerator;
    } else {
      key = accelerator.substr(last + 1);
      modifiers = accelerator.substr(0, last);
      if (modifiers.empty()) return std::unexpected("Accelerator without a modifier: " + quoted);
    }
  }
  // Catches a trailing '+', such as "CmdOrCtrl+".
  if (key.empty()) return std::unexpected("Accelerator without a key: " + quoted);

  bool control = false;
  bool shift = false;
  bool alt = false;
  // Each pass takes the token before the next '+'. For "Shift++R" the modifiers are "Shift+":
  // taking "Shift" leaves an empty remainder after a '+', which is refused.
  while (!modifiers.empty()) {
    const std::size_t plus = modifiers.find('+');
    const std::string_view token = modifiers.substr(0, plus);
    modifiers = plus == std::string_view::npos ? std::string_view{} : modifiers.substr(plus + 1);
    if (plus != std::string_view::npos && modifiers.empty()) {
      return std::unexpected("Accelerator with an empty part: " + quoted);
    }
    bool* flag = nullptr;
    if (equals_ignoring_case(token, "CmdOrCtrl")) {
      flag = &control;
    } else if (equals_ignoring_case(token, "Shift")) {
      flag = &shift;
    } else if (equals_ignoring_case(token, "Alt")) {
      flag = &alt;
    } else if (token.empty()) {
      return std::unexpected("Accelerator with an empty part: " + quoted);
    } else {
      return std::unexpected("Unknown accelerator modifier \"" + std::string(token) + "\" in " +
                             quoted);
    }
    // Matching ignores case, so "Shift+shift+X" is caught here.
    if (*flag) return std::unexpected("Repeated accelerator modifier in " + quoted);
    *flag = true;
  }

  const std::optional<std::string> gtk = gtk_key(key);
  if (!gtk)
    return std::unexpected("Unknown accelerator key \"" + std::string(key) + "\" in " + quoted);

  std::string out;
  if (control) out += "<Control>";
  if (shift) out += "<Shift>";
  if (alt) out += "<Alt>";
  out += *gtk;
  return out;
}

// "&&" becomes a literal "&", and "&x" becomes "_x". A trailing lone "&" is dropped. A literal "_"
// is doubled so GTK shows it instead of treating it as a mnemonic, so "&Save_As" becomes
// "_Save__As".
std::string to_gtk_mnemonic(std::string_view label) {
  std::string out;
  out.reserve(label.size() + 1);
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (c == '&') {
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        ++i;
      } else if (i + 1 < label.size()) {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace lh::framework
