/*
 * Builds a GTK menu bar from the menu model and fits it into a window. A Renderer walks the
 * entries depth first, making one widget per entry and hooking each clickable one to a heap
 * Binding that its signal connection frees. Accelerators are parsed before their widget is made
 * and are collected per renderer in a map, so one key combination can serve only one id.
 * install_menu_bar checks its inputs and renders the whole bar before touching the window, so a
 * failure leaves the window's children alone. Only then does it pack the bar at the top, attach
 * the accelerator group and record the bar under kBarKey, which forget_bar clears when the bar is
 * destroyed.
 */
#include "framework/gtk/menu_gtk.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace lh::framework::gtk {

namespace {

// Window data key under which the installed bar is kept; installed_menu_bar reads it and
// forget_bar clears it.
constexpr char kBarKey[] = "lh-menu-bar";

using Actions = std::shared_ptr<const MenuActions>;
using Status = std::expected<void, std::string>;

// What an activated widget needs; owned by its signal connection.
struct Binding {
  // Every binding of one bar holds a reference to the same actions, so the callbacks stay valid
  // however many items there are.
  Actions actions;
  GtkWindow* window = nullptr;  // the bar lives inside this window, so it outlives the binding
  std::string id;               // items of the program's own
  PredefinedItem predefined;    // predefined items
};

// Destroy notifier of connect_activate's closure: GLib calls it when the connection goes away, and
// that ends the Binding's life.
void free_binding(gpointer data, GClosure*) {
  delete static_cast<Binding*>(data);
}

// GTK calls us from C: nothing may escape.
template <typename F>
void guarded(F&& f) {
  // Catching everything keeps C++ exceptions from unwinding through GTK's C frames; the failure is
  // reduced to a warning and the event loop carries on.
  try {
    f();
  } catch (...) {
    g_warning("A menu action failed");
  }
}

void on_own_item(GtkMenuItem*, gpointer data) {
  const auto* binding = static_cast<const Binding*>(data);
  // Copies: the action may destroy the window and with it this binding.
  const Actions actions = binding->actions;
  const std::string id = binding->id;
  // The action runs on the copies only; binding must not be touched after this call.
  guarded([&] { actions->on_item(id); });
}

// Borrowed pointers into texts, plus the terminating nullptr that GTK's string arrays need. They
// are valid only while texts lives unchanged, so callers pass .data() within one expression.
std::vector<const gchar*> c_strings(const std::vector<std::string>& texts) {
  std::vector<const gchar*> out;
  for (const std::string& text : texts) out.push_back(text.c_str());
  out.push_back(nullptr);
  return out;
}

constexpr int kAboutLogoSize = 128;

// The program's own icon (the windows' default) at the size nearest the About box's logo, or
// nullptr; not a new reference.
GdkPixbuf* default_icon_for_about() {
  // GTK hands back a new list of borrowed pixbufs: only the list is freed below, never the
  // pixbufs.
  GList* icons = gtk_window_get_default_icon_list();
  GdkPixbuf* best = nullptr;
  for (GList* it = icons; it; it = it->next) {
    auto* pixbuf = GDK_PIXBUF(it->data);
    // Strict < keeps the first of equally near sizes. With icons 64 and 256 wide, 64 (off by 64)
    // beats 256 (off by 128).
    if (!best || std::abs(gdk_pixbuf_get_width(pixbuf) - kAboutLogoSize) <
                     std::abs(gdk_pixbuf_get_width(best) - kAboutLogoSize))
      best = pixbuf;
  }
  g_list_free(icons);
  return best;
}

// Builds a non-modal About dialog for parent from whichever fields are set; unset fields keep
// GTK's defaults.
void show_about(GtkWindow* parent, const AboutMetadata& about) {
  GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
  if (about.name) gtk_about_dialog_set_program_name(dialog, about.name->c_str());
  // GTK has one version line: the short version stands in only when there is no version.
  if (about.version) {
    gtk_about_dialog_set_version(dialog, about.version->c_str());
  } else if (about.short_version) {
    gtk_about_dialog_set_version(dialog, about.short_version->c_str());
  }
  if (about.authors) gtk_about_dialog_set_authors(dialog, c_strings(*about.authors).data());
  if (about.comments) gtk_about_dialog_set_comments(dialog, about.comments->c_str());
  if (about.copyright) gtk_about_dialog_set_copyright(dialog, about.copyright->c_str());
  if (about.license) gtk_about_dialog_set_license(dialog, about.license->c_str());
  if (about.website) gtk_about_dialog_set_website(dialog, about.website->c_str());
  if (about.website_label) {
    gtk_about_dialog_set_website_label(dialog, about.website_label->c_str());
  }
  if (about.credits) {
    // The credits string becomes a one-entry section under the heading Credits.
    gtk_about_dialog_add_credit_section(dialog, "Credits", c_strings({*about.credits}).data());
  }
  if (about.icon) {
    gtk_about_dialog_set_logo_icon_name(dialog, about.icon->c_str());
  } else if (GdkPixbuf* logo = default_icon_for_about()) {
    // Without an icon name GTK shows a missing-image sign: the program's own icon instead.
    gtk_about_dialog_set_logo(dialog, logo);
  }
  // The dialog is tied to the parent and destroyed with it, and it is destroyed on any response,
  // so it needs no owner of its own.
  gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
}

// Runs the built-in behaviour of a predefined item on the window the bar lives in; only Quit
// reaches the program's actions.
void on_predefined_item(GtkMenuItem*, gpointer data) {
  const auto* binding = static_cast<const Binding*>(data);
  const Actions actions = binding->actions;
  GtkWindow* window = binding->window;
  switch (binding->predefined.kind) {
    case PredefinedKind::Separator:
      break;
    case PredefinedKind::Minimize:
      gtk_window_iconify(window);
      break;
    case PredefinedKind::CloseWindow:
      // The same close request as the title bar's button: delete-event reaches the window hook.
      gtk_window_close(window);
      break;
    case PredefinedKind::Quit:
      guarded([&] { actions->on_quit(); });
      break;
    case PredefinedKind::About: {
      // Without metadata the dialog is built from an empty AboutMetadata, so GTK's defaults and
      // the default icon fill it.
      const AboutMetadata about = binding->predefined.about.value_or(AboutMetadata{});
      show_about(window, about);
      break;
    }
  }
}

// Moves binding to the heap for this connection; the connection owns it from here, and
// free_binding deletes it.
void connect_activate(GtkWidget* item, Binding binding, GCallback handler) {
  g_signal_connect_data(item, "activate", handler, new Binding(std::move(binding)), free_binding,
                        static_cast<GConnectFlags>(0));
}

// A parsed key and modifier pair, ordered by its defaulted comparison so that it can key
// accel_ids_.
struct Accelerator {
  guint key = 0;
  GdkModifierType mods = static_cast<GdkModifierType>(0);
  auto operator<=>(const Accelerator&) const = default;
};

// Turns the model's accelerator text into GTK syntax, then into a key; if either step fails, the
// error names the text.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  auto gtk_text = to_gtk_accelerator(text);
  if (!gtk_text) return std::unexpected(std::move(gtk_text.error()));
  Accelerator accel;
  gtk_accelerator_parse(gtk_text->c_str(), &accel.key, &accel.mods);
  // gtk_accelerator_parse leaves the key at 0 for text it cannot read.
  if (accel.key == 0) {
    return std::unexpected("GTK cannot read the accelerator \"" + std::string(text) + "\"");
  }
  return accel;
}

// Renders entries into shells for one window. accel_ids_ lives as long as the renderer, so the
// one-id-per-accelerator rule spans the whole bar.
class Renderer {
 public:
  Renderer(GtkWindow* window, GtkAccelGroup* group, Actions actions)
      : window_(window), group_(group), actions_(std::move(actions)) {}

  // Appends one widget per entry, in order. On the first error it returns at once and leaves the
  // earlier widgets in shell for the caller to destroy along with it.
  Status fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries) {
    for (const MenuEntry& entry : entries) {
      GtkWidget* widget = nullptr;
      if (const auto* item = std::get_if<MenuItem>(&entry.value)) {
        auto made = own_item(*item);
        if (!made) return std::unexpected(std::move(made.error()));
        widget = *made;
      } else if (const auto* predefined = std::get_if<PredefinedItem>(&entry.value)) {
        widget = predefined_item(*predefined);
      } else {
        auto made = submenu(std::get<Submenu>(entry.value));
        if (!made) return std::unexpected(std::move(made.error()));
        widget = *made;
      }
      gtk_menu_shell_append(shell, widget);
    }
    return {};
  }

  // A titled item holding its own menu; sunk on failure so the caller's shell stays untouched.
  std::expected<GtkWidget*, std::string> submenu(const Submenu& sub) {
    GtkWidget* item = gtk_menu_item_new_with_label(sub.label.c_str());
    gtk_widget_set_sensitive(item, sub.enabled);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
    // On failure the item is still floating: sinking it takes that reference, so destroy and unref
    // free the item, its menu and every child already appended.
    if (auto filled = fill(GTK_MENU_SHELL(menu), sub.entries); !filled) {
      g_object_ref_sink(item);
      gtk_widget_destroy(item);
      g_object_unref(item);
      return std::unexpected(std::move(filled.error()));
    }
    return item;
  }

 private:
  // The accelerator is parsed before the widget exists, so a bad one leaves nothing to clean up.
  std::expected<GtkWidget*, std::string> own_item(const MenuItem& model) {
    std::optional<Accelerator> accel;
    if (model.accelerator) {
      auto parsed = parse_accelerator(*model.accelerator);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      accel = *parsed;
    }
    // Our labels are shown as they stand: "API & MCP" has no access key.
    GtkWidget* item = gtk_menu_item_new_with_label(model.label.c_str());
    gtk_widget_set_sensitive(item, model.enabled);
    connect_activate(item, Binding{actions_, window_, model.id, {}}, G_CALLBACK(on_own_item));
    if (accel) {
      // try_emplace inserts only when the accelerator is new; first tells which of the three cases
      // below holds.
      auto [it, first] = accel_ids_.try_emplace(*accel, model.id);
      if (first) {
        gtk_widget_add_accelerator(item, "activate", group_, accel->key, accel->mods,
                                   GTK_ACCEL_VISIBLE);
      } else if (it->second == model.id) {
        // Registered once per window, so the id is raised once; this item only shows the keys.
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        if (GTK_IS_ACCEL_LABEL(label)) {
          gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), accel->key, accel->mods);
        }
      } else {
        // Two ids on one key: the item is dropped the same way as in submenu, and the message
        // names the id that holds the key and this one.
        g_object_ref_sink(item);
        gtk_widget_destroy(item);
        g_object_unref(item);
        return std::unexpected("The accelerator \"" + *model.accelerator + "\" is on \"" +
                               it->second + "\" and \"" + model.id + "\"");
      }
    }
    return item;
  }

  GtkWidget* predefined_item(const PredefinedItem& model) {
    // Separators are inert: no binding is connected to them.
    if (model.kind == PredefinedKind::Separator) return gtk_separator_menu_item_new();
    // A label of our own is literal; only the facility's default carries an access key.
    GtkWidget* item = model.label
                          ? gtk_menu_item_new_with_label(model.label->c_str())
                          : gtk_menu_item_new_with_mnemonic(
                                to_gtk_mnemonic(default_predefined_label(model.kind)).c_str());
    // The whole model is copied into the binding, including any About metadata.
    connect_activate(item, Binding{actions_, window_, {}, model}, G_CALLBACK(on_predefined_item));
    return item;
  }

  GtkWindow* window_;
  GtkAccelGroup* group_;
  Actions actions_;
  std::map<Accelerator, std::string> accel_ids_;
};

// Runs on the bar's destroy signal, so installed_menu_bar stops returning a destroyed widget.
void forget_bar(GtkWidget*, gpointer window) {
  g_object_set_data(G_OBJECT(window), kBarKey, nullptr);
}

// The vertical box the bar goes into: the window's own, or a new one holding its old child.
GtkBox* content_box(GtkWindow* window) {
  // A vertical box already in the window is reused; any other child, a horizontal box included, is
  // wrapped in a new box.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  if (child && GTK_IS_BOX(child) &&
      gtk_orientable_get_orientation(GTK_ORIENTABLE(child)) == GTK_ORIENTATION_VERTICAL) {
    return GTK_BOX(child);
  }
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (child) {
    // The extra reference keeps child alive between its removal from the window and its packing
    // into the box.
    g_object_ref(child);
    gtk_container_remove(GTK_CONTAINER(window), child);
    gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 0);
    g_object_unref(child);
  }
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(box);
  return GTK_BOX(box);
}

}  // namespace

std::expected<GtkWidget*, std::string> install_menu_bar(GtkWindow* window, const MenuBar& bar,
                                                        const MenuActions& actions) {
  // The window, the absence of a bar and both actions are checked before anything is created.
  if (!GTK_IS_WINDOW(window)) return std::unexpected("No window for the menu bar");
  if (installed_menu_bar(window)) return std::unexpected("The window already has a menu bar");
  if (!actions.on_item || !actions.on_quit) {
    return std::unexpected("The menu bar needs an item action and a quit action");
  }

  GtkAccelGroup* group = gtk_accel_group_new();
  GtkWidget* bar_widget = gtk_menu_bar_new();
  // Sinking makes this function the bar's owner until the window's box takes its own reference, so
  // the error path can free it.
  g_object_ref_sink(bar_widget);
  Renderer renderer(window, group, std::make_shared<const MenuActions>(actions));
  for (const Submenu& menu : bar.menus) {
    auto title = renderer.submenu(menu);
    if (!title) {
      // Only the bar and the group exist at this point; the window has not been touched.
      gtk_widget_destroy(bar_widget);
      g_object_unref(bar_widget);
      g_object_unref(group);
      return std::unexpected(std::move(title.error()));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(bar_widget), *title);
  }

  GtkBox* box = content_box(window);
  // The bar is packed last and then moved to position 0, so it sits above the content already in
  // the box.
  gtk_box_pack_start(box, bar_widget, FALSE, FALSE, 0);
  gtk_box_reorder_child(box, bar_widget, 0);
  gtk_widget_show_all(bar_widget);
  // The window now holds the group; dropping the local reference leaves the window as its only
  // owner.
  gtk_window_add_accel_group(window, group);
  g_object_unref(group);
  g_object_set_data(G_OBJECT(window), kBarKey, bar_widget);
  g_signal_connect(bar_widget, "destroy", G_CALLBACK(forget_bar), window);
  // The box keeps the bar alive; the returned pointer is borrowed.
  g_object_unref(bar_widget);
  return bar_widget;
}

// Returns nullptr for a non-window as well as for a window without a bar.
GtkWidget* installed_menu_bar(GtkWindow* window) {
  if (!GTK_IS_WINDOW(window)) return nullptr;
  return static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kBarKey));
}

}  // namespace lh::framework::gtk
