#pragma once
// The text that travels between the page shim and the native side of the command bridge. Pure
// functions: no GTK, no WebKit.
//
// A page call is the text {"cmd":"<name>","args":{...}}. The shim posts it in frames, each
//   <invoke key>:<call id>:=<text>            the last (or only) piece of the call's text
//   <invoke key>:<call id>:+<length>:<text>   a piece with more to come; <length> is the length of
//                                              the whole call text as the page counts it
// The invoke key is the one the shim of the current document was given; the native side refuses
// frames without it. Only the head of a call (up to "args":) is read here: the arguments move on
// as text, untouched, and the command's argument readers read them once.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lh::framework::gtk {

// Longest command name a page may send; the longest real one is far shorter.
inline constexpr std::size_t kMaxCommandName = 256;
// An invoke key: 16 random bytes in lower-case hex.
inline constexpr std::size_t kInvokeKeyLength = 32;
// Longest frame the native side converts, in UTF-16 code units (the shim sends 1 Mi at most).
inline constexpr std::size_t kMaxFrameLength = 4u << 20;
// Longest call text a webview may have on its way at once, in bytes (a 25 MiB `bytes` argument
// is about 94 MB of text).
inline constexpr std::size_t kMaxCallText = 256u << 20;
// Where the shim source names its invoke key.
inline constexpr std::string_view kInvokeKeyPlaceholder = "@LH_INVOKE_KEY@";

struct BridgeFrame {
  std::string_view key;
  std::uint32_t call = 0;  // the page's number of the call, 1 and up
  bool last = true;
  std::uint64_t total = 0;  // pieces with more to come: the whole call text's length
  std::string_view text;
};

// Reads one frame. The views point into `frame`.
std::expected<BridgeFrame, std::string> parse_bridge_frame(std::string_view frame);

// Whether `key` is `expected`, compared in time independent of where they differ.
bool same_invoke_key(std::string_view key, std::string_view expected);

struct CallHead {
  std::string command;
  // Where the arguments begin in the call text; without "args" the position of the closing brace.
  std::size_t args_at = 0;
  bool has_args = true;
};

// Reads the head of a call text, {"cmd":<JSON string>,"args": (blanks allowed between tokens).
// A name that is not a JSON string, is empty, longer than kMaxCommandName or holds a NUL is
// refused; so is any other first member.
std::expected<CallHead, std::string> read_call_head(std::string_view text);

// Turns the call text from `head.args_at` on (the arguments and the call's closing brace) into
// the arguments' text: cuts the closing brace; absent arguments become {}. Fails when what is
// left cannot be an object. Its syntax is the readers' to check.
std::expected<void, std::string> finish_call_args(std::string& args, bool has_args);

// The shim's reply: 'o' then the value's JSON text, or 'e' then the error's JSON text.
std::string bridge_reply(bool ok, std::string_view value_json);

// The shim source with its invoke key in place.
std::string page_shim_script(std::string_view source, std::string_view key);

// Scripts that hand an event or a channel message to a page callback registered by the shim.
std::string event_script(std::uint32_t handler, std::string_view event_json);
std::string channel_script(std::uint32_t channel, std::uint64_t index, std::string_view json);

}  // namespace lh::framework::gtk
