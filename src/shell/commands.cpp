/*
 * Ties each page command name to how it runs, which argument (if any) is streamed as raw bytes,
 * and a reader that pulls the command's arguments from an ArgReader in a fixed order and calls its
 * body. The dispatcher finds a row with find_command, runs Immediate rows at once and queues Task
 * rows as page work, then calls read_and_run, whose Body answers the call. A reader stops at the
 * first argument that fails, so the call is answered with the error of the earliest failing read
 * and the body never runs on a partial set.
 */
#include "shell/commands.h"

namespace lh::shell {

namespace {

using bodies::Body;
using site_api::PendingChallenges;

// Reads one argument; the first failure answers the call and nothing after it is read.
#define LH_READ(var, expr)                                              \
  auto var##_arg = (expr);                                              \
  if (!var##_arg) return std::unexpected(std::move(var##_arg.error())); \
  auto var = std::move(*var##_arg)

// Shared state is fetched before any page argument, so a missing challenges state answers the call
// even if the texts are also bad. For example, with challenges present but email missing, origin
// is read, the email read fails, its error becomes this Body, and password and action are never
// read.
Body read_args_api_sign_in(ArgReader& r) {
  LH_READ(challenges, r.state<PendingChallenges>("challenges"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(email, r.text("email"));
  LH_READ(password, r.text("password"));
  LH_READ(action, r.optional_text("action"));
  return bodies::api_sign_in(r.app(), challenges, origin, email, password, action);
}

Body read_args_api_sign_in_mfa(ArgReader& r) {
  // The webview is taken outside LH_READ and before any argument, since here it has no error to
  // check.
  auto webview = r.webview();
  LH_READ(challenges, r.state<PendingChallenges>("challenges"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(challenge, r.text("challenge"));
  LH_READ(code, r.optional_text("code"));
  LH_READ(method, r.optional_text("method"));
  return bodies::api_sign_in_mfa(r.app(), webview, challenges, origin, challenge, code, method);
}

Body read_args_api_mfa_use_code(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(challenges, r.state<PendingChallenges>("challenges"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(challenge, r.text("challenge"));
  return bodies::api_mfa_use_code(r.app(), webview, challenges, origin, challenge);
}

Body read_args_api_mfa_device_state(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(challenges, r.state<PendingChallenges>("challenges"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(challenge, r.text("challenge"));
  return bodies::api_mfa_device_state(r.app(), webview, challenges, origin, challenge);
}

Body read_args_api_cancel_mfa(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(challenges, r.state<PendingChallenges>("challenges"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(challenge, r.text("challenge"));
  return bodies::api_cancel_mfa(r.app(), webview, challenges, origin, challenge);
}

Body read_args_api_has_session(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  return bodies::api_has_session(r.app(), origin);
}

Body read_args_api_request(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(method, r.text("method"));
  LH_READ(path, r.text("path"));
  // body goes through optional_value and reaches api_request as std::optional<Json>, while
  // mcp_call_tool's arguments are read with value instead.
  LH_READ(body, r.optional_value("body"));
  LH_READ(idempotency_key, r.optional_text("idempotencyKey"));
  LH_READ(if_unmodified_since, r.optional_text("ifUnmodifiedSince"));
  LH_READ(client_mutation_id, r.optional_text("clientMutationId"));
  return bodies::api_request(r.app(), origin, method, path, body, idempotency_key,
                             if_unmodified_since, client_mutation_id);
}

Body read_args_api_switch_tenant(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(tenant_id, r.text("tenantId"));
  return bodies::api_switch_tenant(r.app(), origin, tenant_id);
}

Body read_args_api_logout(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  return bodies::api_logout(r.app(), origin);
}

Body read_args_api_reply_draft_scope(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(user_id, r.text("userId"));
  LH_READ(tenant_id, r.text("tenantId"));
  return bodies::api_reply_draft_scope(r.app(), origin, user_id, tenant_id);
}

Body read_args_api_open_account_link(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(destination, r.text("destination"));
  // The body takes no App, so only the two texts are passed.
  return bodies::api_open_account_link(origin, destination);
}

Body read_args_api_site_state(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(origin, r.text("apiOrigin"));
  return bodies::api_site_state(r.app(), webview, origin);
}

Body read_args_api_open_site(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(destination, r.optional_text("destination"));
  LH_READ(mfa_handle, r.optional_text("mfaHandle"));
  return bodies::api_open_site(r.app(), webview, origin, destination, mfa_handle);
}

Body read_args_api_open_site_entry(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(entry, r.text("entry"));
  LH_READ(provider, r.optional_text("provider"));
  return bodies::api_open_site_entry(r.app(), webview, origin, entry, provider);
}

Body read_args_api_open_email_link(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(link, r.text("link"));
  return bodies::api_open_email_link(r.app(), webview, origin, link);
}

Body read_args_api_pairing_start(ArgReader& r) {
  // Every pairing reader fetches its Pairings state under the key "state", not a command-specific
  // name.
  LH_READ(state, r.state<browser_signin::Pairings>("state"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(email, r.text("email"));
  LH_READ(provider, r.optional_text("provider"));
  LH_READ(attempt_id, r.text("attemptId"));
  return bodies::api_pairing_start(r.app(), state, origin, email, provider, attempt_id);
}

Body read_args_api_pairing_poll(ArgReader& r) {
  LH_READ(state, r.state<browser_signin::Pairings>("state"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(attempt_id, r.text("attemptId"));
  return bodies::api_pairing_poll(r.app(), state, origin, attempt_id);
}

Body read_args_api_pairing_cancel(ArgReader& r) {
  LH_READ(state, r.state<browser_signin::Pairings>("state"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(attempt_id, r.text("attemptId"));
  return bodies::api_pairing_cancel(r.app(), state, origin, attempt_id);
}

Body read_args_api_pairing_redeem(ArgReader& r) {
  LH_READ(state, r.state<browser_signin::Pairings>("state"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(code, r.text("code"));
  LH_READ(attempt_id, r.text("attemptId"));
  return bodies::api_pairing_redeem(r.app(), state, origin, code, attempt_id);
}

Body read_args_api_upload_attachment(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(intent_id, r.text("intentId"));
  LH_READ(mime_type, r.text("mimeType"));
  // The table row's stream_key "bytes" has ArgReader stream this argument into a byte vector
  // without a JSON DOM; the vector is moved into the body below.
  LH_READ(bytes, r.bytes("bytes"));
  LH_READ(checksum, r.text("checksumSha256"));
  return bodies::api_upload_attachment(r.app(), origin, intent_id, mime_type, std::move(bytes),
                                       checksum);
}

Body read_args_api_upload_page_asset(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(page_id, r.text("pageId"));
  LH_READ(file_name, r.text("fileName"));
  LH_READ(mime_type, r.text("mimeType"));
  LH_READ(bytes, r.bytes("bytes"));
  return bodies::api_upload_page_asset(r.app(), origin, page_id, file_name, mime_type,
                                       std::move(bytes));
}

Body read_args_api_upload_brand_asset(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(file_name, r.text("fileName"));
  LH_READ(mime_type, r.text("mimeType"));
  LH_READ(bytes, r.bytes("bytes"));
  LH_READ(name, r.text("name"));
  LH_READ(alt_text, r.text("altText"));
  // isDecorative is read with boolean, not optional, and it sits between the texts in the order
  // api_upload_brand_asset expects.
  LH_READ(is_decorative, r.boolean("isDecorative"));
  LH_READ(idempotency_key, r.text("idempotencyKey"));
  return bodies::api_upload_brand_asset(r.app(), origin, file_name, mime_type, std::move(bytes),
                                        name, alt_text, is_decorative, idempotency_key);
}

Body read_args_api_upload_chat_attachment(ArgReader& r) {
  // The chat upload state uses the key "uploads", the same key the board readers use with
  // board_upload::Uploads as the type.
  LH_READ(uploads, r.state<chat_upload::Uploads>("uploads"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(conversation_id, r.text("conversationId"));
  LH_READ(upload_id, r.text("uploadId"));
  LH_READ(user_id, r.text("userId"));
  LH_READ(tenant_id, r.text("tenantId"));
  LH_READ(file_name, r.text("fileName"));
  LH_READ(mime_type, r.text("mimeType"));
  LH_READ(bytes, r.bytes("bytes"));
  // The checksum is read last, so a missing checksum is found only after the whole byte argument
  // has been taken.
  LH_READ(checksum, r.text("checksumSha256"));
  return bodies::api_upload_chat_attachment(r.app(), uploads, origin, conversation_id, upload_id,
                                            user_id, tenant_id, file_name, mime_type,
                                            std::move(bytes), checksum);
}

Body read_args_api_reserve_board_attachment(ArgReader& r) {
  LH_READ(uploads, r.state<board_upload::Uploads>("uploads"));
  LH_READ(origin, r.text("apiOrigin"));
  // metadata is read as one board_upload::Metadata value through r.metadata and moved into the
  // body.
  LH_READ(metadata, r.metadata("metadata"));
  return bodies::api_reserve_board_attachment(r.app(), uploads, origin, std::move(metadata));
}

Body read_args_api_transfer_board_attachment(ArgReader& r) {
  LH_READ(uploads, r.state<board_upload::Uploads>("uploads"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(upload_id, r.text("uploadId"));
  LH_READ(user_id, r.text("userId"));
  LH_READ(tenant_id, r.text("tenantId"));
  // Here the checksum comes before the bytes, the reverse of the chat and attachment readers,
  // matching api_transfer_board_attachment's parameter order.
  LH_READ(checksum, r.text("checksumSha256"));
  LH_READ(bytes, r.bytes("bytes"));
  return bodies::api_transfer_board_attachment(r.app(), uploads, origin, upload_id, user_id,
                                               tenant_id, checksum, std::move(bytes));
}

Body read_args_api_confirm_board_attachment(ArgReader& r) {
  LH_READ(uploads, r.state<board_upload::Uploads>("uploads"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(upload_id, r.text("uploadId"));
  LH_READ(user_id, r.text("userId"));
  LH_READ(tenant_id, r.text("tenantId"));
  return bodies::api_confirm_board_attachment(r.app(), uploads, origin, upload_id, user_id,
                                              tenant_id);
}

Body read_args_api_forget_board_attachment(ArgReader& r) {
  LH_READ(uploads, r.state<board_upload::Uploads>("uploads"));
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(upload_id, r.text("uploadId"));
  LH_READ(user_id, r.text("userId"));
  LH_READ(tenant_id, r.text("tenantId"));
  // Forget passes no App, and its table row runs Immediate.
  return bodies::api_forget_board_attachment(uploads, origin, upload_id, user_id, tenant_id);
}

Body read_args_api_chat_stream_context(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(origin, r.text("apiOrigin"));
  return bodies::api_chat_stream_context(webview, origin);
}

Body read_args_api_start_chat_stream(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(conversation_id, r.text("conversationId"));
  LH_READ(last_event_id, r.optional_text("lastEventId"));
  // context and channel have their own ArgReader reads, and ticket is read with number for the
  // body's std::uint64_t parameter.
  LH_READ(context, r.context("context"));
  LH_READ(ticket, r.number("ticket"));
  LH_READ(stream_id, r.text("streamId"));
  LH_READ(channel, r.channel("channel"));
  return bodies::api_start_chat_stream(webview, origin, conversation_id, last_event_id, context,
                                       ticket, stream_id, channel);
}

Body read_args_api_stop_chat_stream(ArgReader& r) {
  auto webview = r.webview();
  LH_READ(origin, r.text("apiOrigin"));
  // Stop reads the same context, ticket and streamId as start, but no conversation, last event or
  // channel.
  LH_READ(context, r.context("context"));
  LH_READ(ticket, r.number("ticket"));
  LH_READ(stream_id, r.text("streamId"));
  return bodies::api_stop_chat_stream(webview, origin, context, ticket, stream_id);
}

Body read_args_mcp_has_token(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  return bodies::mcp_has_token(r.app(), origin);
}

Body read_args_mcp_clear_token(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  return bodies::mcp_clear_token(r.app(), origin);
}

Body read_args_mcp_store_token(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(workspace_id, r.text("workspaceId"));
  LH_READ(token, r.text("token"));
  return bodies::mcp_store_token(r.app(), origin, workspace_id, token);
}

Body read_args_mcp_verify_stored(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  return bodies::mcp_verify_stored(r.app(), origin);
}

Body read_args_mcp_call_tool(ArgReader& r) {
  LH_READ(origin, r.text("apiOrigin"));
  LH_READ(workspace_id, r.text("workspaceId"));
  LH_READ(tool_name, r.text("toolName"));
  // arguments must be present, being read with value rather than optional_value, and is moved into
  // the body.
  LH_READ(arguments, r.value("arguments"));
  LH_READ(confirmed, r.boolean("confirmed"));
  return bodies::mcp_call_tool(r.app(), origin, workspace_id, tool_name, std::move(arguments),
                               confirmed);
}

#undef LH_READ

constexpr RunMode I = RunMode::Immediate;
constexpr RunMode T = RunMode::Task;

// One row per command, in the header's order. Names must be distinct: find_command returns the
// first match, so a repeated name would hide the later row. A row's stream_key is "bytes" exactly
// when its reader calls r.bytes("bytes"), and of the 35 rows, 11 are Immediate and 24 are Task. A
// new command needs a body, a reader and a row here.
constexpr CommandSpec kCommands[] = {
    {"api_sign_in", T, "", read_args_api_sign_in},
    {"api_sign_in_mfa", T, "", read_args_api_sign_in_mfa},
    {"api_mfa_use_code", I, "", read_args_api_mfa_use_code},
    {"api_mfa_device_state", I, "", read_args_api_mfa_device_state},
    {"api_cancel_mfa", I, "", read_args_api_cancel_mfa},
    {"api_has_session", I, "", read_args_api_has_session},
    {"api_request", T, "", read_args_api_request},
    {"api_switch_tenant", T, "", read_args_api_switch_tenant},
    {"api_logout", T, "", read_args_api_logout},
    {"api_reply_draft_scope", T, "", read_args_api_reply_draft_scope},
    {"api_open_account_link", I, "", read_args_api_open_account_link},
    {"api_site_state", T, "", read_args_api_site_state},
    {"api_open_site", T, "", read_args_api_open_site},
    {"api_open_site_entry", T, "", read_args_api_open_site_entry},
    {"api_open_email_link", T, "", read_args_api_open_email_link},
    {"api_pairing_start", T, "", read_args_api_pairing_start},
    {"api_pairing_poll", T, "", read_args_api_pairing_poll},
    {"api_pairing_cancel", T, "", read_args_api_pairing_cancel},
    {"api_pairing_redeem", T, "", read_args_api_pairing_redeem},
    {"api_upload_attachment", T, "bytes", read_args_api_upload_attachment},
    {"api_upload_page_asset", T, "bytes", read_args_api_upload_page_asset},
    {"api_upload_brand_asset", T, "bytes", read_args_api_upload_brand_asset},
    {"api_upload_chat_attachment", T, "bytes", read_args_api_upload_chat_attachment},
    {"api_reserve_board_attachment", T, "", read_args_api_reserve_board_attachment},
    {"api_transfer_board_attachment", T, "bytes", read_args_api_transfer_board_attachment},
    {"api_confirm_board_attachment", T, "", read_args_api_confirm_board_attachment},
    {"api_forget_board_attachment", I, "", read_args_api_forget_board_attachment},
    {"api_chat_stream_context", I, "", read_args_api_chat_stream_context},
    {"api_start_chat_stream", I, "", read_args_api_start_chat_stream},
    {"api_stop_chat_stream", I, "", read_args_api_stop_chat_stream},
    {"mcp_has_token", I, "", read_args_mcp_has_token},
    {"mcp_clear_token", I, "", read_args_mcp_clear_token},
    {"mcp_store_token", T, "", read_args_mcp_store_token},
    {"mcp_verify_stored", T, "", read_args_mcp_verify_stored},
    {"mcp_call_tool", T, "", read_args_mcp_call_tool},
};

}  // namespace

// The span views the static constexpr array, so it stays valid for the whole program.
std::span<const CommandSpec> command_table() {
  return kCommands;
}

// A linear scan over the 35 rows comparing string_views; the returned pointer points into
// kCommands and never dangles.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : kCommands)
    if (spec.name == name) return &spec;
  // An unknown name, including one that differs only in case such as "API_LOGOUT", gets nullptr,
  // which dispatch_command reports as false without answering the call.
  return nullptr;
}

}  // namespace lh::shell
