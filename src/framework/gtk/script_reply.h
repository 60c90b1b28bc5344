#pragma once
// How the native side answers a page's script message.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "framework/gtk/bridge_message.h"

namespace lh::framework::gtk {

// Answers with the shim's reply text ('o' and a value's JSON text, or 'e' and an error's), at any
// time after the message came; main thread.
//
// Every reply travels as the text of the reply's error message, which WebKit hands to the page
// without any JavaScript value on this side. A reply value would have to belong to WebKit's shared
// JavaScript context of the moment: WebKit reads it there, drops that context after ten idle
// seconds and makes a new one when next needed. A value made in the message's context and sent
// later is read by another JavaScript VM, and the last reference to the old context then tears
// its VM down inside our callback: a crash or a hang for answers later than ~10 s.
inline void answer_script_message(WebKitScriptMessageReply* reply, bool ok,
                                  std::string_view value_json) {
  std::string text = bridge_reply(ok, value_json);
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

}  // namespace lh::framework::gtk
