// The command bridge of a webview: the page shim, the script message handler, and the answers,
// events and channel messages sent back to the page.
#include <utility>

#include "framework/gtk/bridge_message.h"
#include "framework/gtk/gtk_backend_private.h"
#include "util/json.h"

// The page shim, embedded from page_shim.js at build time.
extern const char kLhPageShim[];

namespace lh::framework::gtk {

namespace {

void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

void install_page_bridge(GtkBackend::View& view) {
  WebKitUserScript* shim =
      webkit_user_script_new(kLhPageShim, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(view.content, shim);
  webkit_user_script_unref(shim);
  g_signal_connect(view.content, "script-message-with-reply-received::lanternhook",
                   G_CALLBACK(Callbacks::on_script_message), &view);
  webkit_user_content_manager_register_script_message_handler_with_reply(view.content,
                                                                         kBridgeHandler, nullptr);
}

gboolean Callbacks::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  try {
    script_message(value, reply, static_cast<GtkBackend::View*>(data));
  } catch (...) {
  }
  return TRUE;
}

void Callbacks::script_message(JSCValue* value, WebKitScriptMessageReply* reply,
                               GtkBackend::View* view) {
  GtkBackend* self = view->backend;
  JSCContext* context = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    send_reply(reply, context,
               bridge_reply(false, util::json_string("The command message is not text.")));
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto request = parse_bridge_request(text ? text : "");
  g_free(text);
  if (!request || !self->host_) {
    send_reply(reply, context,
               bridge_reply(false, util::json_string(request ? "The application has ended."
                                                             : request.error())));
    return;
  }
  std::uint32_t id = self->next_call_++;
  if (self->next_call_ == 0) self->next_call_ = 1;
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  self->replies_[id] = {view->label, reply, context};
  // The label is the receiving webview's; the host reads that webview's current URL itself.
  self->host_->on_page_call(view->label, std::move(request->command),
                            Payload::json(std::move(request->args_json)), id, id);
}

void GtkBackend::answer_call(const std::string& label, std::uint32_t callback, std::uint32_t,
                             bool ok, const std::string& json) {
  auto it = replies_.find(callback);
  // Gone: the document that asked was replaced or its window closed.
  if (it == replies_.end() || it->second.label != label) return;
  PendingReply pending = it->second;
  replies_.erase(it);
  send_reply(pending.reply, pending.context, bridge_reply(ok, json));
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void GtkBackend::deliver_event(const std::string& label, std::uint32_t handler,
                               const std::string& event_json) {
  if (!find(label)) return;
  (void)eval(label, event_script(handler, event_json));
}

void GtkBackend::deliver_channel(const std::string& label, std::uint32_t channel,
                                 std::uint64_t index, const std::string& json) {
  if (!find(label)) return;
  (void)eval(label, channel_script(channel, index, json));
}

}  // namespace lh::framework::gtk
