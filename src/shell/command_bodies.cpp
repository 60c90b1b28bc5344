/*
 * Bodies of the site-facing IPC commands. Most compare the page-supplied api_origin with the
 * compiled-in site origin, then build a per-command copy of the shared site-API services and call
 * the subsystem that serves the command. Upload answers pass through page_answer into page JSON.
 * The site_host, chat_realtime and account-link bodies pass the origin on without this guard. A
 * missing services registration surfaces as an error string, never as a null dereference in the
 * subsystem.
 */
#include "shell/command_bodies.h"

#include "browser_signin/pairing_commands.h"
#include "build_config.h"
#include "chat_realtime/stream_task.h"
#include "net/http.h"
#include "platform/url_opener.h"
#include "shell/services.h"
#include "site_api/account_links.h"
#include "site_api/identity.h"
#include "site_api/locks.h"
#include "site_api/logout.h"
#include "site_api/paired_session.h"
#include "site_api/pending_challenges.h"
#include "site_api/switch_tenant.h"
#include "site_host/open_commands.h"
#include "site_host/site_state_command.h"
#include "uploads/board/confirmation.h"
#include "uploads/board/reservation.h"
#include "uploads/board/settings.h"
#include "uploads/board/transfer.h"
#include "uploads/brand/upload_brand_asset.h"
#include "uploads/chat/upload_chat_attachment.h"
#include "uploads/knowledge/upload_knowledge_file.h"
#include "uploads/page/upload_page_asset.h"

// The command bodies: the origin guard first, then a short call into the subsystem that serves
// the command, with the program's own services.
namespace lh::shell::bodies {

namespace {

// This is an exact string comparison with no normalisation. An origin with a trailing slash or a
// different letter case counts as refused.
bool origin_ok(const std::string& api_origin) {
  return api_origin == build::kSiteOrigin;
}

// The site-API services of this app, built per command over the program's wiring
// (make_site_api_services); the account action is this app's.
std::unique_ptr<site_api::Services> site_services(const App& app) {
  // If no Services were registered with the app, nullptr is returned, and every caller turns that
  // into unavailable_services().
  auto shared = app.service<site_api::Services>();
  if (!shared) return nullptr;
  // Each command gets its own copy, so the bindings below change only that copy and never the
  // shared Services. The unique_ptr keeps the copy at one address for the whole command.
  auto s = std::make_unique<site_api::Services>(*shared);
  site_api::bind_paired_session(*s);  // binds to *s, which stays put
  // The lambda holds its own App copy, so signing out other sessions of the origin works for as
  // long as this Services copy lives.
  s->cancel_account_action = [app](const std::string& origin) {
    site_api::sign_out_origin_sessions(app, origin);
  };
  chat_realtime::bind_stream_stops(*s, app);
  return s;
}

Body unavailable_services() {
  return std::unexpected(std::string("OS credential storage is unavailable"));
}

// A transport or subsystem failure passes through as the error string; otherwise the ApiResult is
// turned into the page's JSON.
Body page_answer(std::expected<site_api::ApiResult, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return site_api::to_page_json(*result);
}

}  // namespace

Body api_switch_tenant(const App& app, Text api_origin, Text tenant_id) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return site_api::api_switch_tenant(*s, api_origin, tenant_id);
}

Body api_logout(const App& app, Text api_origin) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return site_api::api_logout(*s, api_origin);
}

Body api_reply_draft_scope(const App& app, Text api_origin, Text user_id, Text tenant_id) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return site_api::api_reply_draft_scope(*s, api_origin, user_id, tenant_id);
}

// No origin guard here. The subsystem receives both the compiled-in origin and the caller's, with
// a fresh SystemUrlOpener for each call.
Body api_open_account_link(Text api_origin, Text destination) {
  platform::SystemUrlOpener opener;  // argv spawn of xdg-open, never a shell
  return site_api::api_open_account_link(build::kSiteOrigin, opener, api_origin, destination);
}

// Builds a Services from ShellServices and SessionLocks instead of site_services(). If the
// credential store, the clock or the locks are missing, it answers kNotAvailable.
Body api_site_state(const App& app, const Webview& caller, Text api_origin) {
  auto shell = app.service<ShellServices>();
  auto locks = app.service<site_api::SessionLocks>();
  if (!shell || !shell->credential_store || !shell->clock || !locks)
    return std::unexpected(std::string(kNotAvailable));
  // The clock interface is read-only; the site services only hold it by reference.
  auto& clock = const_cast<framework::Clock&>(*shell->clock);
  // The Services fields are references into objects owned by the shared_ptrs above. Those stay
  // alive for this call only, so services must not outlive it.
  site_api::Services services{.store = *shell->credential_store, .locks = *locks, .clock = clock};
  // The shutdown token lets the probes stop when the runtime shuts down.
  services.exiting = app.runtime().shutdown_token();
  // Registered transport settings take precedence. Without them, only the CA bundle is set, to the
  // network layer's default.
  if (auto settings = app.service<net::TransportSettings>())
    services.transport_settings = *settings;
  else
    services.transport_settings.ca_bundle = net::default_ca_bundle();
  auto answer = site_host::api_site_state(app, caller.label(), api_origin,
                                          site_host::site_state_probes(services));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // site_host answers with JSON text, which is parsed here into the page's ordered JSON value.
  return util::OrderedJson::parse(*answer);
}

// The caller's label goes along so the site opens relative to the page that asked. Origin checking
// is left to site_host.
Body api_open_site(const App& app, const Webview& caller, Text api_origin, OptText destination,
                   OptText mfa_handle) {
  return site_host::api_open_site(app, caller.label(), api_origin, destination, mfa_handle);
}

Body api_open_site_entry(const App& app, const Webview& caller, Text api_origin, Text entry,
                         OptText provider) {
  return site_host::api_open_site_entry(app, caller.label(), api_origin, entry, provider);
}

Body api_open_email_link(const App& app, const Webview& caller, Text api_origin, Text link) {
  return site_host::api_open_email_link(app, caller.label(), api_origin, link);
}

// pairings is shared state across the four pairing commands, so start, poll, cancel and redeem
// with the same attempt_id see the same attempt.
Body api_pairing_start(const App& app, PairingsPtr pairings, Text api_origin, Text email,
                       OptText provider, Text attempt_id) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return browser_signin::api_pairing_start(app, *s, *pairings, api_origin, email, provider,
                                           attempt_id);
}

Body api_pairing_poll(const App& app, PairingsPtr pairings, Text api_origin, Text attempt_id) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return browser_signin::api_pairing_poll(app, *s, *pairings, api_origin, attempt_id);
}

Body api_pairing_cancel(const App& app, PairingsPtr pairings, Text api_origin, Text attempt_id) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return browser_signin::api_pairing_cancel(app, *s, *pairings, api_origin, attempt_id);
}

Body api_pairing_redeem(const App& app, PairingsPtr pairings, Text api_origin, Text code,
                        Text attempt_id) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return browser_signin::api_pairing_redeem(app, *s, *pairings, api_origin, code, attempt_id);
}

Body api_upload_attachment(const App& app, Text api_origin, Text intent_id, Text mime_type,
                           Bytes bytes, Text checksum_sha256) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  // All arguments are moved into the request, so the file bytes are not copied on the way to the
  // subsystem.
  return page_answer(knowledge_upload::api_upload_attachment(
      *s, {std::move(api_origin), std::move(intent_id), std::move(mime_type), std::move(bytes),
           std::move(checksum_sha256)}));
}

Body api_upload_page_asset(const App& app, Text api_origin, Text page_id, Text file_name,
                           Text mime_type, Bytes bytes) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return page_answer(page_upload::api_upload_page_asset(
      *s, {std::move(api_origin), std::move(page_id), std::move(file_name), std::move(mime_type),
           std::move(bytes)}));
}

Body api_upload_brand_asset(const App& app, Text api_origin, Text file_name, Text mime_type,
                            Bytes bytes, Text name, Text alt_text, bool is_decorative,
                            Text idempotency_key) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return page_answer(brand_upload::api_upload_brand_asset(
      *s, {std::move(api_origin), std::move(file_name), std::move(mime_type), std::move(bytes),
           std::move(name), std::move(alt_text), is_decorative, std::move(idempotency_key)}));
}

Body api_upload_chat_attachment(const App& app, ChatUploads uploads, Text api_origin,
                                Text conversation_id, Text upload_id, Text user_id, Text tenant_id,
                                Text file_name, Text mime_type, Bytes bytes, Text checksum_sha256) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  return page_answer(chat_upload::api_upload_chat_attachment(
      *s, *uploads,
      {std::move(api_origin), std::move(conversation_id), std::move(upload_id), std::move(user_id),
       std::move(tenant_id), std::move(file_name), std::move(mime_type), std::move(bytes),
       std::move(checksum_sha256)}));
}

Body api_reserve_board_attachment(const App& app, BoardUploads uploads, Text api_origin,
                                  board_upload::Metadata metadata) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  // Without registered BoardUploadSettings the default-constructed settings apply; transfer below
  // does the same.
  auto settings = app.service<board_upload::BoardUploadSettings>();
  auto answer = board_upload::api_reserve_board_attachment(
      *s, *uploads, settings ? *settings : board_upload::BoardUploadSettings{}, api_origin,
      metadata);
  return page_answer(std::move(answer));
}

Body api_transfer_board_attachment(const App& app, BoardUploads uploads, Text api_origin,
                                   Text upload_id, Text user_id, Text tenant_id, Text checksum,
                                   Bytes bytes) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  auto settings = app.service<board_upload::BoardUploadSettings>();
  // The payload bytes are moved through to the transfer. Upload id, user and tenant tie it to an
  // earlier reservation in uploads.
  auto answer = board_upload::api_transfer_board_attachment(
      *s, *uploads, settings ? *settings : board_upload::BoardUploadSettings{}, api_origin,
      upload_id, user_id, tenant_id, checksum, std::move(bytes));
  return page_answer(std::move(answer));
}

Body api_confirm_board_attachment(const App& app, BoardUploads uploads, Text api_origin,
                                  Text upload_id, Text user_id, Text tenant_id) {
  if (!origin_ok(api_origin)) return std::unexpected(std::string(kOriginRefused));
  auto s = site_services(app);
  if (!s) return unavailable_services();
  auto answer = board_upload::api_confirm_board_attachment(*s, *uploads, api_origin, upload_id,
                                                           user_id, tenant_id);
  return page_answer(std::move(answer));
}

// Needs no site services and no guard here. The subsystem receives the compiled-in origin beside
// the caller's.
Body api_forget_board_attachment(BoardUploads uploads, Text api_origin, Text upload_id,
                                 Text user_id, Text tenant_id) {
  auto answer = board_upload::api_forget_board_attachment(*uploads, build::kSiteOrigin, api_origin,
                                                          upload_id, user_id, tenant_id);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return site_api::to_page_json(*answer);
}

// Answers {"document": ..., "session": ...}, the same object form ArgReader::context accepts back
// in later stream commands.
Body api_chat_stream_context(const Webview& caller, Text api_origin) {
  auto context = chat_realtime::api_chat_stream_context(caller.app(), caller, api_origin);
  if (!context) return std::unexpected(std::move(context.error()));
  return util::OrderedJson{{"document", context->document}, {"session", context->session}};
}

Body api_start_chat_stream(const Webview& caller, Text api_origin, Text conversation_id,
                           OptText last_event_id, chat_realtime::Context context,
                           std::uint64_t ticket, Text stream_id, framework::Channel channel) {
  auto started =
      chat_realtime::api_start_chat_stream(caller.app(), caller, api_origin, conversation_id,
                                           last_event_id, context, ticket, stream_id, channel);
  if (!started) return std::unexpected(std::move(started.error()));
  // Success carries no data, so the page receives JSON null.
  return util::OrderedJson(nullptr);
}

Body api_stop_chat_stream(const Webview& caller, Text api_origin, chat_realtime::Context context,
                          std::uint64_t ticket, Text stream_id) {
  // Stopping needs the same context, ticket and stream id that were given when the stream was
  // started.
  auto stopped = chat_realtime::api_stop_chat_stream(caller.app(), caller, api_origin, context,
                                                     ticket, stream_id);
  if (!stopped) return std::unexpected(std::move(stopped.error()));
  return util::OrderedJson(nullptr);
}

}  // namespace lh::shell::bodies
