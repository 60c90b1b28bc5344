#include "shell/command_bodies.h"

#include "build_config.h"

// Bodies whose subsystem is not built yet: the origin guard and the caller check, then one clear
// sentence. Each is replaced where its subsystem lands.
namespace lh::shell::bodies {

namespace {

bool origin_ok(const std::string& api_origin) {
  return api_origin == build::kSiteOrigin;
}

Body not_yet(const std::string& api_origin) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  return std::unexpected(std::string(kNotAvailable));
}

Body not_yet_main(const std::string& api_origin, const Webview& caller, const char* refusal) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  if (caller.label() != "main") return std::unexpected(std::string(refusal));
  return std::unexpected(std::string(kNotAvailable));
}

}  // namespace

Body api_sign_in_mfa(const App&, const Webview& caller, Challenges, Text api_origin, Text, OptText,
                     OptText) {
  return not_yet_main(api_origin, caller, kVerificationUnavailable);
}

Body api_switch_tenant(const App&, Text api_origin, Text) {
  return not_yet(api_origin);
}

Body api_logout(const App&, Text api_origin) {
  return not_yet(api_origin);
}

Body api_reply_draft_scope(const App&, Text api_origin, Text, Text) {
  return not_yet(api_origin);
}

Body api_open_account_link(Text api_origin, Text) {
  return not_yet(api_origin);
}

Body api_site_state(const App&, const Webview& caller, Text api_origin) {
  return not_yet_main(api_origin, caller, kSignInWindowOnly);
}

Body api_open_site(const App&, const Webview& caller, Text api_origin, OptText, OptText) {
  return not_yet_main(api_origin, caller, kSignInWindowOnly);
}

Body api_open_site_entry(const App&, const Webview& caller, Text api_origin, Text, OptText) {
  return not_yet_main(api_origin, caller, kSignInWindowOnly);
}

Body api_open_email_link(const App&, const Webview& caller, Text api_origin, Text) {
  return not_yet_main(api_origin, caller, kSignInWindowOnly);
}

Body api_pairing_start(const App&, PairingsPtr, Text api_origin, Text, OptText, Text) {
  return not_yet(api_origin);
}

Body api_pairing_poll(const App&, PairingsPtr, Text api_origin, Text) {
  return not_yet(api_origin);
}

Body api_pairing_cancel(const App&, PairingsPtr, Text api_origin, Text) {
  return not_yet(api_origin);
}

Body api_pairing_redeem(const App&, PairingsPtr, Text api_origin, Text, Text) {
  return not_yet(api_origin);
}

Body api_upload_attachment(const App&, Text api_origin, Text, Text, Bytes, Text) {
  return not_yet(api_origin);
}

Body api_upload_page_asset(const App&, Text api_origin, Text, Text, Text, Bytes) {
  return not_yet(api_origin);
}

Body api_upload_brand_asset(const App&, Text api_origin, Text, Text, Bytes, Text, Text, bool,
                            Text) {
  return not_yet(api_origin);
}

Body api_upload_chat_attachment(const App&, ChatUploads, Text api_origin, Text, Text, Text, Text,
                                Text, Text, Bytes, Text) {
  return not_yet(api_origin);
}

Body api_reserve_board_attachment(const App&, BoardUploads, Text api_origin,
                                  board_upload::Metadata) {
  return not_yet(api_origin);
}

Body api_transfer_board_attachment(const App&, BoardUploads, Text api_origin, Text, Text, Text,
                                   Text, Bytes) {
  return not_yet(api_origin);
}

Body api_confirm_board_attachment(const App&, BoardUploads, Text api_origin, Text, Text, Text) {
  return not_yet(api_origin);
}

Body api_forget_board_attachment(BoardUploads, Text api_origin, Text, Text, Text) {
  return not_yet(api_origin);
}

Body api_chat_stream_context(const Webview&, Text api_origin) {
  return not_yet(api_origin);
}

Body api_start_chat_stream(const Webview&, Text api_origin, Text, OptText, chat_realtime::Context,
                           std::uint64_t, Text, framework::Channel) {
  return not_yet(api_origin);
}

Body api_stop_chat_stream(const Webview&, Text api_origin, chat_realtime::Context, std::uint64_t,
                          Text) {
  return not_yet(api_origin);
}

Body mcp_has_token(const App&, Text api_origin) {
  return not_yet(api_origin);
}

Body mcp_clear_token(const App&, Text api_origin) {
  return not_yet(api_origin);
}

Body mcp_store_token(const App&, Text api_origin, Text, Text) {
  return not_yet(api_origin);
}

Body mcp_verify_stored(const App&, Text api_origin) {
  return not_yet(api_origin);
}

Body mcp_call_tool(const App&, Text api_origin, Text, Text, Json, bool) {
  return not_yet(api_origin);
}

}  // namespace lh::shell::bodies
