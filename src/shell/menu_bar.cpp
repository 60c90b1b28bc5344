/*
 * Builds the seven-menu bar through a MenuFactory. build_app_menu walks a fixed table of titles
 * and fill functions: it creates each submenu, lets its fill function append entries, and appends
 * the submenu to the bar only once it is complete. Each fill function drives a Filler over its own
 * submenu and uses LH_TRY to stop at the first failing step. Page groups from the page table are
 * spliced in at fixed points. Every error string reaches the caller unchanged.
 */
#include "shell/menu_bar.h"

#include <optional>
#include <utility>

#include "shell/page_table.h"

namespace lh::shell {

namespace {

using framework::MenuEntry;
using framework::MenuFactory;
using framework::PredefinedKind;
using framework::Submenu;
using Status = std::expected<void, std::string>;

// Small steps over one menu; each returns the factory's error unchanged.
class Filler {
 public:
  // Filler keeps references only, so the factory and the submenu must outlive it.
  Filler(MenuFactory& factory, Submenu& menu) : factory_(factory), menu_(menu) {}

  // The id is what a menu event carries back to the routing, which compares it exactly.
  Status item(std::string id, std::string label, std::optional<std::string> accelerator = {}) {
    auto made = factory_.item(std::move(id), std::move(label), std::move(accelerator));
    if (!made) return std::unexpected(std::move(made.error()));
    return factory_.append(menu_, MenuEntry{std::move(*made)});
  }
  Status predefined(PredefinedKind kind, std::optional<std::string> label = {},
                    std::optional<framework::AboutMetadata> about = {}) {
    auto made = factory_.predefined(kind, std::move(label), std::move(about));
    if (!made) return std::unexpected(std::move(made.error()));
    return factory_.append(menu_, MenuEntry{std::move(*made)});
  }
  Status separator() { return predefined(PredefinedKind::Separator); }
  // Delegates to append_page_items, which rejects group numbers of 10 or more.
  Status pages(std::size_t group) { return append_page_items(factory_, menu_, group); }
  Status submenu(Submenu sub) { return factory_.append(menu_, MenuEntry{std::move(sub)}); }

 private:
  MenuFactory& factory_;
  Submenu& menu_;
};

// Evaluates expr once and returns that same Status on failure; it is usable only inside functions
// returning Status and is undefined after the fill functions.
#define LH_TRY(expr)                                           \
  do {                                                         \
    if (auto lh_status = (expr); !lh_status) return lh_status; \
  } while (false)

Status fill_file(MenuFactory& factory, Submenu& menu, const AppMenuInputs&) {
  Filler file(factory, menu);
  LH_TRY(file.item("desktop-new-window", "New window", "CmdOrCtrl+N"));
  // "New" is built as a separate submenu and filled with Task and group 0 before being appended to
  // File as a whole; if a step fails, it is dropped unappended.
  auto made = factory.submenu("New");
  if (!made) return std::unexpected(std::move(made.error()));
  Submenu new_menu = std::move(*made);
  Filler create(factory, new_menu);
  LH_TRY(create.item("desktop-new-task", "Task"));
  LH_TRY(create.pages(0));
  LH_TRY(file.submenu(std::move(new_menu)));
  LH_TRY(file.pages(1));
  LH_TRY(file.separator());
  // Group 8 appears here and again at the end of Tools, so both Settings items carry the id
  // "desktop-page:8:/settings" and route the same way.
  LH_TRY(file.pages(8));
  LH_TRY(file.separator());
  LH_TRY(file.item("desktop-sign-out", "Sign out"));
  LH_TRY(file.separator());
  // The predefined Quit item, relabelled "Exit".
  return file.predefined(PredefinedKind::Quit, "Exit");
}

Status fill_view(MenuFactory& factory, Submenu& menu, const AppMenuInputs&) {
  Filler view(factory, menu);
  LH_TRY(view.item("desktop-back", "Back", "Alt+Left"));
  LH_TRY(view.item("desktop-forward", "Forward", "Alt+Right"));
  LH_TRY(view.item("desktop-reload", "Reload page", "CmdOrCtrl+R"));
  LH_TRY(view.separator());
  LH_TRY(view.item("desktop-zoom-in", "Zoom in", "CmdOrCtrl+="));
  LH_TRY(view.item("desktop-zoom-out", "Zoom out", "CmdOrCtrl+-"));
  LH_TRY(view.item("desktop-zoom-reset", "Actual size", "CmdOrCtrl+0"));
  LH_TRY(view.separator());
  return view.item("desktop-full-screen", "Full screen", "F11");
}

Status fill_go(MenuFactory& factory, Submenu& menu, const AppMenuInputs&) {
  Filler go(factory, menu);
  // The label ends in a single ellipsis character.
  LH_TRY(go.item("desktop-search", "Search\u2026"));
  LH_TRY(go.separator());
  LH_TRY(go.item("desktop-overview", "Overview", "CmdOrCtrl+Shift+H"));
  LH_TRY(go.item("desktop-inbox", "Inbox", "CmdOrCtrl+Shift+I"));
  // Group 2 (Today through Reports) follows Inbox directly.
  LH_TRY(go.pages(2));
  LH_TRY(go.separator());
  LH_TRY(go.item("desktop-chat", "Team chat"));
  return go.pages(3);
}

Status fill_ai(MenuFactory& factory, Submenu& menu, const AppMenuInputs&) {
  Filler ai(factory, menu);
  LH_TRY(ai.item("desktop-ask-hooky", "Ask Hooky", "CmdOrCtrl+J"));
  LH_TRY(ai.separator());
  LH_TRY(ai.pages(4));
  LH_TRY(ai.separator());
  return ai.pages(5);
}

Status fill_tools(MenuFactory& factory, Submenu& menu, const AppMenuInputs&) {
  Filler tools(factory, menu);
  LH_TRY(tools.pages(6));
  LH_TRY(tools.separator());
  LH_TRY(tools.item("desktop-channel-setup", "Integrations & channels"));
  LH_TRY(tools.pages(7));
  LH_TRY(tools.separator());
  return tools.pages(8);
}

Status fill_window(MenuFactory& factory, Submenu& menu, const AppMenuInputs&) {
  Filler window(factory, menu);
  LH_TRY(window.predefined(PredefinedKind::Minimize));
  // The "-window" ids differ from the View and File ones, yet the routing treats them alike: both
  // full-screen ids toggle full screen, and both new-window ids open a window.
  LH_TRY(window.item("desktop-maximize", "Maximize / restore"));
  LH_TRY(window.item("desktop-full-screen-window", "Full screen"));
  LH_TRY(window.separator());
  LH_TRY(window.item("desktop-new-window-window", "New window"));
  return window.predefined(PredefinedKind::CloseWindow, "Close window");
}

Status fill_help(MenuFactory& factory, Submenu& menu, const AppMenuInputs& inputs) {
  Filler help(factory, menu);
  LH_TRY(help.item("desktop-help", "Help centre", "F1"));
  LH_TRY(help.pages(9));
  LH_TRY(help.separator());
  // The About item's label and its metadata both use PRODUCT_NAME, and its version and website
  // come from inputs.
  return help.predefined(PredefinedKind::About, "About " + std::string(PRODUCT_NAME),
                         about_metadata(inputs));
}

#undef LH_TRY

}  // namespace

framework::AboutMetadata about_metadata(const AppMenuInputs& inputs) {
  framework::AboutMetadata about;
  about.name = std::string(PRODUCT_NAME);
  about.version = inputs.package_version;
  about.copyright = std::string(ABOUT_COPYRIGHT);
  about.website = inputs.site_origin;
  return about;
}

std::expected<framework::MenuBar, std::string> build_app_menu(framework::MenuFactory& factory,
                                                              const AppMenuInputs& inputs) {
  auto bar = factory.menu_bar();
  if (!bar) return std::unexpected(std::move(bar.error()));

  // The table order is the order of menus on the bar.
  struct Section {
    const char* title;
    Status (*fill)(MenuFactory&, Submenu&, const AppMenuInputs&);
  };
  static constexpr Section kSections[] = {
      {"File", fill_file},   {"View", fill_view},     {"Go", fill_go},     {"AI", fill_ai},
      {"Tools", fill_tools}, {"Window", fill_window}, {"Help", fill_help},
  };
  // If any step fails, the error is returned at once and the partly built bar is discarded.
  for (const Section& section : kSections) {
    auto menu = factory.submenu(section.title);
    if (!menu) return std::unexpected(std::move(menu.error()));
    if (auto filled = section.fill(factory, *menu, inputs); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
    if (auto appended = factory.append(*bar, std::move(*menu)); !appended) {
      return std::unexpected(std::move(appended.error()));
    }
  }
  return std::move(*bar);
}

}  // namespace lh::shell
