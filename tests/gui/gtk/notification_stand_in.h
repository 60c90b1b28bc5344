/*
 * Runs a notification server on a thread of its own, reached through `test_support`'s session-bus
 * helpers. The constructor starts `serve` on that thread and blocks until it has published, under
 * `mutex_`, whether it owns the name and which loop it will run. From then on `on_call` runs on
 * that thread for each call and appends to `shown_`, which `shown()` copies out for the test
 * thread. `click` and the destructor never touch the connection or loop directly: they queue a
 * callback into `context_`, so it runs on the service thread.
 */
#pragma once
// A desktop notification server for tests: org.freedesktop.Notifications on the session bus (the
// test's private one), served on a thread and a connection of its own so that the program in the
// same process calls it as it would call the desktop's. It writes down every notification and can
// click one as a user would.
#include <gio/gio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/bus_stand_in.h"

namespace lh::gui_test {

// One entry per Notify call, in the order received; `actions` holds the flat array as sent.
struct ShownNotification {
  std::uint32_t id = 0;
  std::string app_name;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;  // key, label, key, label, ...
  std::string desktop_entry;         // the "desktop-entry" hint
  bool image = false;                // an "image-data" (or "icon_data") hint
};

class NotificationStandIn {
 public:
  // Waiting on `ready_` makes `serving()` exact from the first call and lets the destructor know
  // whether a loop needs stopping.
  NotificationStandIn() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return ready_; });
  }
  // `loop_` is null when no connection was made; `serve` then skips its loop and returns by
  // itself, so only `join` is needed.
  ~NotificationStandIn() {
    GMainLoop* loop;
    {
      std::lock_guard lock(mutex_);
      loop = loop_;
    }
    // The loop runs on the service thread, so the quit is queued into its context and not called
    // from here.
    if (loop)
      g_main_context_invoke(
          context_,
          +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop);
    thread_.join();
  }

  // Whether the name is ours on the bus (false: another server has it, or no bus).
  bool serving() const {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  std::vector<ShownNotification> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // The user clicks notification `id` (its default action).
  void click(std::uint32_t id) {
    // Heap-allocated because the callback may run after `click` returns; the destroy notify frees
    // it once the callback is done.
    struct Click {
      NotificationStandIn* self;
      std::uint32_t id;
    };
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<Click*>(data);
          // Emitted on the service thread's own connection, with no destination, naming the
          // "default" action key.
          g_dbus_connection_emit_signal(c->self->connection_, nullptr,
                                        "/org/freedesktop/Notifications",
                                        "org.freedesktop.Notifications", "ActionInvoked",
                                        g_variant_new("(us)", c->id, "default"), nullptr);
          return G_SOURCE_REMOVE;
        },
        new Click{this, id}, +[](gpointer data) { delete static_cast<Click*>(data); });
  }

 private:
  // Argument order must match the `Notify` format string in `on_call`: app name, replaces id,
  // icon, summary, body, actions, hints, timeout.
  static constexpr const char* kInterface = R"(
    <node>
      <interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
          <arg type="u" direction="out"/>
        </method>
        <method name="CloseNotification"><arg type="u" direction="in"/></method>
        <method name="GetCapabilities"><arg type="as" direction="out"/></method>
        <method name="GetServerInformation">
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
        </method>
        <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
        <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
      </interface>
    </node>)";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<NotificationStandIn*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", "icon-static", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
    } else if (name == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
      const gchar *app_name, *app_icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The `&s` strings borrow from `params` and are copied before the call ends; the `as`
      // iterator and the `@a{sv}` value are owned here and released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &app_icon, &summary,
                    &body, &actions, &hints, &timeout);
      ShownNotification n;
      n.app_name = app_name;
      n.app_icon = app_icon;
      n.summary = summary;
      n.body = body;
      const gchar* action;
      while (g_variant_iter_loop(actions, "&s", &action)) n.actions.emplace_back(action);
      g_variant_iter_free(actions);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
      n.image = g_variant_lookup_value(hints, "image-data", nullptr) ||
                g_variant_lookup_value(hints, "icon_data", nullptr);
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mutex_);
        // A nonzero `replaces` reuses that id but still adds a record, so `shown_` can hold
        // several with one id; otherwise the id is the 1-based position, e.g. the third
        // notification gets 3.
        n.id = replaces ? replaces : static_cast<std::uint32_t>(self->shown_.size() + 1);
        self->shown_.push_back(n);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }

  void serve() {
    context_ = g_main_context_new();
    // Made thread-default so the connection and its calls belong to this context and not to the
    // test's main one.
    g_main_context_push_thread_default(context_);
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    connection_ = test_support::connect_to_session_bus();
    // Static so the table outlives the registration that points at it.
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    const bool owned =
        connection_ &&
        test_support::serve_on_bus(connection_, "org.freedesktop.Notifications",
                                   "/org/freedesktop/Notifications", kInterface, &vtable, this);
    {
      std::lock_guard lock(mutex_);
      owned_ = owned;
      // Publishes the loop only when it will actually run.
      loop_ = connection_ ? loop : nullptr;
      ready_ = true;
    }
    cv_.notify_all();
    if (connection_) g_main_loop_run(loop);
    if (connection_) g_object_unref(connection_);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Leaf lock: no other lock and no bus call is taken while it is held.
  mutable std::mutex mutex_;  // guards what the two threads share below; leaf lock
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<ShownNotification> shown_;
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::thread thread_;
};

}  // namespace lh::gui_test
