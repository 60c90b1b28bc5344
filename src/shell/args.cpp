/*
 * Reads the typed arguments of one IPC command call. ArgReader parses the call's JSON payload
 * lazily on the first argument read, keeps that parse or its error, and frees the raw text. Every
 * typed reader goes through member() for lookup and payload-level errors, then wraps its own type
 * errors with invalid_args so the page sees key and command. A bytes payload, unreadable text or a
 * non-object payload makes every read fail.
 */
#include "shell/args.h"

#include <array>

namespace lh::shell {

using util::Json;

namespace {

constexpr std::string_view kString = "a string";

std::expected<std::string, std::string> as_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(util::invalid_type(v, kString));
  return v.get<std::string>();
}

// The "u64" label is the type name util::read_unsigned puts in its error text; its range and sign
// rules decide what passes.
std::expected<std::uint64_t, std::string> as_u64(const Json& v) {
  return util::read_unsigned(v, "u64");
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string invalid_call(std::string_view command, std::string_view reason) {
  return "invalid args for command `" + std::string(command) + "`: " + std::string(reason);
}

// The error held in payload_ is only a placeholder. While parsed_ is false, member() parses before
// it ever looks at payload_.
ArgReader::ArgReader(framework::App app, framework::Call& call, std::string_view stream_key)
    : app_(std::move(app)),
      call_(call),
      stream_key_(stream_key),
      payload_(std::unexpected(util::PayloadError{})) {}

framework::Webview ArgReader::webview() const {
  return framework::Webview(app_.core(), call_.webview_label);
}

std::string ArgReader::fail(std::string_view key, std::string_view reason) const {
  return invalid_args(key, call_.command, reason);
}

// The order of checks matters. A bytes payload is refused before the text is touched. The parse
// runs once, and its result, success or failure, serves every later key. An absent key gives
// nullptr rather than an error, so the optional readers can tell absence from a bad value.
std::expected<const Json*, std::string> ArgReader::member(std::string_view key) {
  if (call_.payload.is_bytes()) {
    return std::unexpected(fail(key, "command " + call_.command + " expected a value for key " +
                                         std::string(key) +
                                         " but the IPC call used a bytes payload"));
  }
  if (!parsed_) {
    payload_ = util::parse_payload_object(call_.payload.json_text(), stream_key_);
    parsed_ = true;
    // Every argument is read from the parse from here on. The text, several times the size of a
    // file argument, is not held while the command runs.
    std::string().swap(std::get<std::string>(call_.payload.body));
  }
  if (!payload_) {
    // The member that held the unreadable text, whichever argument is read first; or the call
    // as a whole.
    const auto& [bad, reason] = payload_.error();
    // After a failed parse every key gets the same error. For example, reading "name" after a
    // parse that failed inside "bytes" reports key "bytes", not "name".
    return std::unexpected(bad.empty() ? invalid_call(call_.command, reason) : fail(bad, reason));
  }
  // The text was valid JSON but not an object, such as an array or a number. Each read reports
  // that against the key it asked for.
  if (payload_->non_object) {
    return std::unexpected(fail(key, util::invalid_type(*payload_->non_object, "a map")));
  }
  auto it = payload_->members.find(std::string(key));
  if (it == payload_->members.end()) return nullptr;
  return &*it;
}

// Called only after member() succeeded for this key, so payload_ holds a value here.
// repeated_fields maps a member key to the field name that appeared twice inside it.
std::expected<void, std::string> ArgReader::fields_given_once(std::string_view key) const {
  // The object kept only the last of two equal names; the record is refused rather than read
  // with whichever value came last.
  auto it = payload_->repeated_fields.find(key);
  if (it != payload_->repeated_fields.end())
    return std::unexpected(fail(key, "duplicate field `" + it->second + "`"));
  return {};
}

Arg<std::string> ArgReader::text(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Required readers treat an absent key as an error. An explicit null is present and then fails
  // the type check below.
  if (!*m)
    return std::unexpected(
        fail(key, "command " + call_.command + " missing required key " + std::string(key)));
  auto v = as_string(**m);
  if (!v) return std::unexpected(fail(key, v.error()));
  return std::move(*v);
}

Arg<std::optional<std::string>> ArgReader::optional_text(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // For the optional readers a JSON null counts the same as an absent key and yields nullopt.
  if (!*m || (*m)->is_null()) return std::optional<std::string>();
  auto v = as_string(**m);
  if (!v) return std::unexpected(fail(key, v.error()));
  return std::optional<std::string>(std::move(*v));
}

Arg<Json> ArgReader::value(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m)
    return std::unexpected(
        fail(key, "command " + call_.command + " missing required key " + std::string(key)));
  // Returns a copy of the member, so the parsed object stays intact for later reads.
  return **m;
}

Arg<std::optional<Json>> ArgReader::optional_value(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m || (*m)->is_null()) return std::optional<Json>();
  return std::optional<Json>(**m);
}

Arg<bool> ArgReader::boolean(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m)
    return std::unexpected(
        fail(key, "command " + call_.command + " missing required key " + std::string(key)));
  // Only a JSON boolean is accepted. 0, 1 and "true" are refused with a type error.
  if (!(*m)->is_boolean()) return std::unexpected(fail(key, util::invalid_type(**m, "a boolean")));
  return (*m)->get<bool>();
}

Arg<std::uint64_t> ArgReader::number(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m)
    return std::unexpected(
        fail(key, "command " + call_.command + " missing required key " + std::string(key)));
  auto v = as_u64(**m);
  if (!v) return std::unexpected(fail(key, v.error()));
  return *v;
}

Arg<std::vector<std::uint8_t>> ArgReader::bytes(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // The stream key's bytes were decoded during the parse and are not read from the member map, so
  // this branch comes before the absence check. They are moved out, so they are meant to be read
  // once.
  if (key == stream_key_ && payload_->streamed) {
    auto& streamed = *payload_->streamed;
    if (!streamed) return std::unexpected(fail(key, streamed.error()));
    return std::move(*streamed);
  }
  if (!*m)
    return std::unexpected(
        fail(key, "command " + call_.command + " missing required key " + std::string(key)));
  const Json& v = **m;
  if (!v.is_array()) return std::unexpected(fail(key, util::invalid_type(v, "a sequence")));
  std::vector<std::uint8_t> out;
  // Every element must pass util::read_byte. The first element that fails ends the read with that
  // element's reason.
  out.reserve(v.size());
  for (const auto& e : v) {
    auto byte = util::read_byte(e);
    if (!byte) return std::unexpected(fail(key, byte.error()));
    out.push_back(*byte);
  }
  return out;
}

Arg<chat_realtime::Context> ArgReader::context(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m)
    return std::unexpected(
        fail(key, "command " + call_.command + " missing required key " + std::string(key)));
  const Json& v = **m;
  chat_realtime::Context out;
  // A Context may come in two forms. One is a positional array ["doc", "sess"], which must have
  // exactly two elements (three gives "invalid length 3"). The other is an object with exactly the
  // fields document and session.
  if (v.is_array()) {
    if (v.size() != 2)
      return std::unexpected(fail(key, "invalid length " + std::to_string(v.size()) +
                                           ", expected struct Context with 2 elements"));
    auto d = as_string(v[0]);
    if (!d) return std::unexpected(fail(key, d.error()));
    auto s = as_string(v[1]);
    if (!s) return std::unexpected(fail(key, s.error()));
    return chat_realtime::Context{std::move(*d), std::move(*s)};
  }
  if (!v.is_object()) return std::unexpected(fail(key, util::invalid_type(v, "struct Context")));
  // Unknown fields are refused before the required ones are checked. {"document":"a","x":1}
  // therefore reports `x`, not the missing session.
  for (const auto& [k, _] : v.items())
    if (k != "document" && k != "session")
      return std::unexpected(
          fail(key, "unknown field `" + k + "`, expected `document` or `session`"));
  for (const char* field : {"document", "session"}) {
    auto it = v.find(field);
    if (it == v.end())
      return std::unexpected(fail(key, std::string("missing field `") + field + "`"));
    auto s = as_string(*it);
    if (!s) return std::unexpected(fail(key, s.error()));
    (std::string_view(field) == "document" ? out.document : out.session) = std::move(*s);
  }
  // The duplicate check runs last, so a missing or mistyped field is reported first. The array
  // form returns earlier and never reaches this check.
  if (auto once = fields_given_once(key); !once) return std::unexpected(once.error());
  return out;
}

Arg<board_upload::Metadata> ArgReader::metadata(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m)
    return std::unexpected(
        fail(key, "command " + call_.command + " missing required key " + std::string(key)));
  // Field rules are those of board_upload::read_board_metadata. Its reason is wrapped with the key
  // here, then duplicates are refused as for context.
  auto out = board_upload::read_board_metadata(**m);
  if (!out) return std::unexpected(fail(key, out.error()));
  if (auto once = fields_given_once(key); !once) return std::unexpected(once.error());
  return out;
}

Arg<framework::Channel> ArgReader::channel(std::string_view key) {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  if (!*m)
    return std::unexpected(
        fail(key, "command " + call_.command + " missing required key " + std::string(key)));
  if (!(*m)->is_string()) return std::unexpected(fail(key, util::invalid_type(**m, "a string")));
  // The channel id is resolved against the calling webview's label, so it is looked up for the
  // page that made the call.
  auto ch = app_.channel(call_.webview_label, (*m)->get_ref<const std::string&>());
  if (!ch) return std::unexpected(fail(key, ch.error()));
  return std::move(*ch);
}

}  // namespace lh::shell
