/*
 * Declares the body behind each page command, with parameters in the exact order that command's
 * reader in commands.cpp reads and passes them. Framework items come first (App, then Webview for
 * those whose reader takes one, then any shared state pointer), and page arguments follow. The
 * dispatcher turns each Body into the answer: a value is serialized with dump() and resolved, and
 * an error string is rejected as the message.
 */
#pragma once
// The bodies of the 35 page-facing commands, one function each, taking the framework items and the
// page arguments in the command table's order. Each subsystem replaces its bodies here as it lands.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser_signin/pairings.h"
#include "chat_realtime/streams.h"
#include "framework/app.h"
#include "site_api/pending_challenges.h"
#include "uploads/board/uploads.h"
#include "uploads/chat/uploads.h"
#include "util/json.h"

namespace lh::shell::bodies {

// A command's answer as a JSON value (records keep their field order), or its error text.
using Body = std::expected<util::OrderedJson, std::string>;
using App = framework::App;
using Webview = framework::Webview;
using Json = util::Json;
using Text = std::string;
using OptText = std::optional<std::string>;
using Bytes = std::vector<std::uint8_t>;
using Challenges = std::shared_ptr<site_api::PendingChallenges>;
using PairingsPtr = std::shared_ptr<browser_signin::Pairings>;
using BoardUploads = std::shared_ptr<board_upload::Uploads>;
using ChatUploads = std::shared_ptr<chat_upload::Uploads>;

// Fixed user-facing texts that convert to the std::string error of a Body; inline constexpr gives
// each one a single definition across every file that includes this header.
inline constexpr const char* kNotAvailable = "This action is not available in this build yet.";
inline constexpr const char* kOriginRefused =
    "This app can connect only to its configured LanternHook website";
inline constexpr const char* kSignInWindowOnly =
    "This action is only available in the app's sign-in window.";
inline constexpr const char* kVerificationUnavailable = "This verification is unavailable";

// Shared-state pointers such as Challenges are taken by value, so each call holds its own
// reference and the state stays alive for the whole body, even when the call runs later as a task.
Body api_sign_in(const App&, Challenges, Text api_origin, Text email, Text password,
                 OptText action);
// The MFA bodies take the Webview, the same Challenges state and a challenge text; code and method
// are the only optional inputs among them.
Body api_sign_in_mfa(const App&, const Webview&, Challenges, Text api_origin, Text challenge,
                     OptText code, OptText method);
Body api_mfa_use_code(const App&, const Webview&, Challenges, Text api_origin, Text challenge);
Body api_mfa_device_state(const App&, const Webview&, Challenges, Text api_origin, Text challenge);
Body api_cancel_mfa(const App&, const Webview&, Challenges, Text api_origin, Text challenge);
Body api_has_session(const App&, Text api_origin);
Body api_request(const App&, Text api_origin, Text method, Text path, std::optional<Json> body,
                 OptText idempotency_key, OptText if_unmodified_since, OptText client_mutation_id);
Body api_switch_tenant(const App&, Text api_origin, Text tenant_id);
Body api_logout(const App&, Text api_origin);
Body api_reply_draft_scope(const App&, Text api_origin, Text user_id, Text tenant_id);
// This body, forget_board_attachment and the three chat-stream bodies are the five that take no
// App; this one gets just the two page texts.
Body api_open_account_link(Text api_origin, Text destination);
Body api_site_state(const App&, const Webview&, Text api_origin);
Body api_open_site(const App&, const Webview&, Text api_origin, OptText destination,
                   OptText mfa_handle);
Body api_open_site_entry(const App&, const Webview&, Text api_origin, Text entry, OptText provider);
Body api_open_email_link(const App&, const Webview&, Text api_origin, Text link);
// The four pairing bodies share one Pairings state, and each carries the page's attempt_id; only
// start takes an email and an optional provider, and only redeem takes a code.
Body api_pairing_start(const App&, PairingsPtr, Text api_origin, Text email, OptText provider,
                       Text attempt_id);
Body api_pairing_poll(const App&, PairingsPtr, Text api_origin, Text attempt_id);
Body api_pairing_cancel(const App&, PairingsPtr, Text api_origin, Text attempt_id);
Body api_pairing_redeem(const App&, PairingsPtr, Text api_origin, Text code, Text attempt_id);
// Upload bodies take Bytes by value, and each reader moves its buffer in, so the bytes are not
// duplicated on the way.
Body api_upload_attachment(const App&, Text api_origin, Text intent_id, Text mime_type, Bytes bytes,
                           Text checksum_sha256);
Body api_upload_page_asset(const App&, Text api_origin, Text page_id, Text file_name,
                           Text mime_type, Bytes bytes);
Body api_upload_brand_asset(const App&, Text api_origin, Text file_name, Text mime_type,
                            Bytes bytes, Text name, Text alt_text, bool is_decorative,
                            Text idempotency_key);
Body api_upload_chat_attachment(const App&, ChatUploads, Text api_origin, Text conversation_id,
                                Text upload_id, Text user_id, Text tenant_id, Text file_name,
                                Text mime_type, Bytes bytes, Text checksum_sha256);
// Reserving takes one structured Metadata value and no upload id, while transfer, confirm and
// forget name the upload by upload_id together with user_id and tenant_id, all over the same
// BoardUploads state.
Body api_reserve_board_attachment(const App&, BoardUploads, Text api_origin,
                                  board_upload::Metadata metadata);
Body api_transfer_board_attachment(const App&, BoardUploads, Text api_origin, Text upload_id,
                                   Text user_id, Text tenant_id, Text checksum_sha256, Bytes bytes);
Body api_confirm_board_attachment(const App&, BoardUploads, Text api_origin, Text upload_id,
                                  Text user_id, Text tenant_id);
Body api_forget_board_attachment(BoardUploads, Text api_origin, Text upload_id, Text user_id,
                                 Text tenant_id);
Body api_chat_stream_context(const Webview&, Text api_origin);
// ticket arrives as an unsigned 64-bit number and channel as a framework Channel; stop takes the
// same context, ticket and stream_id but no conversation, last event or channel.
Body api_start_chat_stream(const Webview&, Text api_origin, Text conversation_id,
                           OptText last_event_id, chat_realtime::Context context,
                           std::uint64_t ticket, Text stream_id, framework::Channel channel);
Body api_stop_chat_stream(const Webview&, Text api_origin, chat_realtime::Context context,
                          std::uint64_t ticket, Text stream_id);
Body mcp_has_token(const App&, Text api_origin);
Body mcp_clear_token(const App&, Text api_origin);
Body mcp_store_token(const App&, Text api_origin, Text workspace_id, Text token);
Body mcp_verify_stored(const App&, Text api_origin);
Body mcp_call_tool(const App&, Text api_origin, Text workspace_id, Text tool_name, Json arguments,
                   bool confirmed);

}  // namespace lh::shell::bodies
