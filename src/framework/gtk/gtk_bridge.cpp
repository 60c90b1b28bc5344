// The command bridge of a webview: the page shim with its invoke key, the script message handler,
// and the answers, events and channel messages sent back to the page.
#include <sys/mman.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "framework/acl.h"
#include "framework/gtk/bridge_message.h"
#include "framework/gtk/gtk_backend_private.h"
#include "framework/gtk/script_reply.h"
#include "util/json.h"

// The page shim, embedded from page_shim.js at build time.
extern const char kLhPageShim[];

namespace lh::framework::gtk {

namespace {

// Older keys kept at most while documents follow one another faster than they commit.
constexpr std::size_t kKeysKept = 4;

void refuse(WebKitScriptMessageReply* reply, std::string_view message) {
  answer_script_message(reply, false, util::json_string(message));
}

// 16 bytes from the kernel's generator, in hex. Without them no key can be trusted: the program
// ends rather than run a bridge anyone could call.
std::string new_invoke_key() {
  std::array<unsigned char, kInvokeKeyLength / 2> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      warn("No random bytes for the page bridge's key.");
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(kInvokeKeyLength);
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0F];
  }
  return key;
}

bool key_taken(const GtkBackend::View& view, std::string_view key) {
  bool taken = false;
  for (const auto& k : view.invoke_keys) taken = same_invoke_key(key, k) || taken;
  return taken;
}

// A large argument's text is written frame by frame into fresh memory on the main thread: in 2 MiB
// pages where the system offers them on request, its first touch costs a fault per 2 MiB instead
// of one per 4 KiB.
void back_with_large_pages(std::string& text) {
  constexpr std::uintptr_t kLarge = std::uintptr_t{2} << 20;
  if (text.capacity() < 4 * kLarge) return;
  auto begin = reinterpret_cast<std::uintptr_t>(text.data());
  std::uintptr_t first = (begin + kLarge - 1) & ~(kLarge - 1);
  std::uintptr_t end = (begin + text.capacity()) & ~(kLarge - 1);
  if (end > first) (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// Counts what a partial call holds now against its webview's bound.
void recount(GtkBackend::View& view, GtkBackend::View::PartialCall& call) {
  view.partial_bytes = view.partial_bytes - call.counted + call.args.capacity();
  call.counted = call.args.capacity();
}

}  // namespace

bool is_own_page(std::string_view url) {
  std::string_view origin = kAssetOrigin;
  if (!url.starts_with(origin)) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

void install_page_bridge(GtkBackend::View& view) {
  renew_invoke_key(view);
  g_signal_connect(view.content, "script-message-with-reply-received::lanternhook",
                   G_CALLBACK(Callbacks::on_script_message), &view);
  webkit_user_content_manager_register_script_message_handler_with_reply(view.content,
                                                                         kBridgeHandler, nullptr);
}

void renew_invoke_key(GtkBackend::View& view) {
  std::string key = new_invoke_key();
  std::string source = page_shim_script(kLhPageShim, key);
  WebKitUserScript* shim =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  if (view.shim) {
    webkit_user_content_manager_remove_script(view.content, view.shim);
    webkit_user_script_unref(view.shim);
  }
  webkit_user_content_manager_add_script(view.content, shim);
  view.shim = shim;
  view.invoke_keys.push_back(std::move(key));
  if (view.invoke_keys.size() > kKeysKept) view.invoke_keys.erase(view.invoke_keys.begin());
}

void settle_invoke_key(GtkBackend::View& view) {
  if (view.invoke_keys.size() > 1)
    view.invoke_keys.erase(view.invoke_keys.begin(), view.invoke_keys.end() - 1);
  view.partial_calls.clear();
  view.partial_bytes = 0;
}

void release_page_bridge(GtkBackend::View& view) {
  if (view.shim) webkit_user_script_unref(view.shim);
  view.shim = nullptr;
  view.invoke_keys.clear();
  view.partial_calls.clear();
  view.partial_bytes = 0;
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
  if (!jsc_value_is_string(value)) {
    refuse(reply, "The command message is not text.");
    return;
  }
  // The length first: an oversized text is refused before it is converted.
  JSCValue* length = jsc_value_object_get_property(value, "length");
  double units = length ? jsc_value_to_double(length) : 0;
  if (length) g_object_unref(length);
  if (!(units >= 0 && units <= static_cast<double>(kMaxFrameLength))) {
    refuse(reply, "The command message is too long.");
    return;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : "";
  std::string_view text(data ? data : "", data ? size : 0);
  struct Unref {
    GBytes* b;
    ~Unref() {
      if (b) g_bytes_unref(b);
    }
  } unref{bytes};

  auto frame = parse_bridge_frame(text);
  if (!frame) {
    refuse(reply, frame.error());
    return;
  }
  if (!key_taken(*view, frame->key)) {
    // A frame of the page, or another document, that may not call: refused as the access table
    // refuses a page that may not call.
    auto head = read_call_head(frame->text);
    refuse(reply,
           head ? acl_refusal(head->command) : std::string("The command message is not allowed."));
    return;
  }

  // A call whose last frame is in: its arguments checked once, then on to the host.
  auto deliver = [&](GtkBackend::View::PartialCall& call) {
    auto finished = finish_call_args(call.args, call.has_args);
    if (!finished) {
      refuse(reply, finished.error());
      return;
    }
    if (!self->host_) {
      refuse(reply, "The application has ended.");
      return;
    }
    std::uint32_t id = self->register_reply(view->label, reply);
    self->host_->on_page_call(view->label, std::move(call.command),
                              Payload::json(std::move(call.args)), id, id);
  };

  auto partial = view->partial_calls.find(frame->call);
  if (partial == view->partial_calls.end()) {
    auto head = read_call_head(frame->text);
    if (!head) {
      refuse(reply, head.error());
      return;
    }
    std::size_t expected = frame->last ? frame->text.size() : frame->total;
    if (expected > kMaxCallText || view->partial_bytes + expected > kMaxCallText) {
      refuse(reply, "The command message is too long.");
      return;
    }
    GtkBackend::View::PartialCall call{std::move(head->command), {}, head->has_args};
    std::string_view rest = frame->text.substr(head->args_at);
    call.args.reserve(frame->last ? rest.size() : std::max(expected, rest.size()));
    if (!frame->last) back_with_large_pages(call.args);
    call.args.append(rest);
    if (frame->last) {
      deliver(call);
      return;
    }
    recount(*view, call);
    view->partial_calls.emplace(frame->call, std::move(call));
    answer_script_message(reply, true, "null");
    return;
  }

  GtkBackend::View::PartialCall& call = partial->second;
  if (view->partial_bytes - call.counted + call.args.size() + frame->text.size() > kMaxCallText) {
    view->partial_bytes -= call.counted;
    view->partial_calls.erase(partial);
    refuse(reply, "The command message is too long.");
    return;
  }
  call.args.append(frame->text);
  recount(*view, call);
  if (!frame->last) {
    answer_script_message(reply, true, "null");
    return;
  }
  view->partial_bytes -= call.counted;
  GtkBackend::View::PartialCall whole = std::move(call);
  view->partial_calls.erase(partial);
  deliver(whole);
}

std::uint32_t GtkBackend::register_reply(const std::string& label,
                                         WebKitScriptMessageReply* reply) {
  std::uint32_t id = next_call_++;
  if (next_call_ == 0) next_call_ = 1;
  replies_[id] = {label, webkit_script_message_reply_ref(reply)};
  return id;
}

void GtkBackend::drop_replies(const std::string& label) {
  std::erase_if(replies_, [&](auto& entry) {
    if (entry.second.label != label) return false;
    // WebKit answers a reply dropped unanswered with undefined, which its page no longer awaits.
    webkit_script_message_reply_unref(entry.second.reply);
    return true;
  });
}

void GtkBackend::answer_call(const std::string& label, std::uint32_t callback, std::uint32_t,
                             bool ok, const std::string& json) {
  auto it = replies_.find(callback);
  // Gone: the document that asked was replaced or its window closed.
  if (it == replies_.end() || it->second.label != label) return;
  WebKitScriptMessageReply* reply = it->second.reply;
  replies_.erase(it);
  answer_script_message(reply, ok, json);
  webkit_script_message_reply_unref(reply);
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
