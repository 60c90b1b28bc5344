/*
 * Builds and sends one site-API request. send_api_request validates the path and any board-comment
 * mutation, builds a client for this request, reads the credential, adds the optional headers and
 * body, then passes the transport's answer and an AnswerContext to execute_site_request. An action
 * owner is checked twice, so a request of a replaced action never reaches the site.
 * site_api_request strips the owner, and site_api_call strips the mutation id as well.
 */
#include "site_api/request.h"

#include <unistd.h>

#include "site_api/session.h"
#include "site_api/validators.h"

namespace lh::site_api {

// Every request carries the client identification and user-agent headers; callers add Accept,
// credential and the rest afterwards.
net::Request SiteClient::request(std::string method, std::string url,
                                 std::chrono::seconds timeout) const {
  net::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  r.headers.push_back({"x-client-app", "desktop"});
  r.headers.push_back({"User-Agent", kUserAgent});
  return r;
}

std::expected<SiteClient, std::string> build_site_client(const Services& s) {
  return build_site_client(s, s.exiting);
}

std::expected<SiteClient, std::string> build_site_client(const Services& s, std::stop_token until) {
  // An injected transport is used as it is, so `until` and the CA bundle settings do not apply to
  // it.
  if (s.transport) return SiteClient(s.transport);
  net::TransportSettings settings = s.transport_settings;
  settings.stop = std::move(until);
  // If neither the settings nor the default name a bundle, the path stays empty and the
  // readability check below is skipped.
  if (settings.ca_bundle.empty()) settings.ca_bundle = net::default_ca_bundle();
  // Without its trusted roots no connection could be verified: refuse to build.
  if (!settings.ca_bundle.empty() && ::access(settings.ca_bundle.c_str(), R_OK) != 0)
    return std::unexpected(kClientStartFailed);
  return SiteClient(std::make_shared<net::CurlTransport>(std::move(settings)));
}

std::expected<ApiResult, std::string> send_api_request(Services& s, const ApiRequest& req) {
  if (auto ok = validate_api_path(req.path); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_board_comment_mutation(req.method, req.path, req.mutation_id,
                                                req.idempotency_key);
      !ok)
    return std::unexpected(ok.error());

  const bool is_get = req.method == "GET";
  const std::string_view before = path_before_query(req.path);
  // Only GETs of the compliance export or a list export ask for CSV; only a GET of the chat search
  // is read as raw text.
  const bool csv_export =
      is_get && (before == "/api/settings/compliance/lia_export" || is_list_export_path(req.path));
  const bool raw_text = is_get && before == "/api/chat/search";

  const std::string url = req.origin + net::encode_request_target(req.path);
  auto client = build_site_client(s);
  if (!client) return std::unexpected(client.error());
  net::Request out = client->request(req.method, url, request_timeout_for(req.method, req.path));
  out.headers.push_back({"Accept", csv_export ? "text/csv, application/json" : "application/json"});

  std::expected<std::optional<std::string>, std::string> credential;
  // The owner check and the credential read share one hold of SESSION_LOCK, so the credential is
  // the one current while the action was still the origin's own; a poisoned lock ends with
  // kStorageUnavailable.
  if (req.owner) {
    auto guard = s.locks.session.lock_unpoisoned();
    if (!guard) return std::unexpected(kStorageUnavailable);
    if (auto ok = req.owner->check(req.origin); !ok) return std::unexpected(ok.error());
    credential = current_session_credential(s, req.origin);
  } else {
    credential = current_session_credential(s, req.origin);
  }
  if (!credential) return std::unexpected(credential.error());
  const std::optional<std::string> used = *credential;

  // The path is percent-decoded, so an encoded form of the tenant-switch path is also refused for
  // a paired credential.
  if (used && is_paired_credential(*used) && percent_decode(before) == "/api/auth/switch_tenant")
    return std::unexpected(kPairedSwitchRefused);
  if (used) {
    if (auto ok = attach_session_credential(out, *used); !ok) return std::unexpected(ok.error());
  }

  if (auto key = non_blank(req.idempotency_key)) {
    if (auto ok = validate_idempotency_key(*key); !ok) return std::unexpected(ok.error());
    out.headers.push_back({"Idempotency-Key", *key});
  }
  if (req.mutation_id) out.headers.push_back({"x-mutation-id", *req.mutation_id});
  if (req.body) {
    // Compact JSON; invalid UTF-8 in strings is replaced instead of making the dump throw.
    out.body = req.body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    out.headers.push_back({"Content-Type", "application/json"});
  }
  if (req.if_unmodified_since) {
    if (auto ok = validate_saved_version(*req.if_unmodified_since); !ok)
      return std::unexpected(ok.error());
    out.headers.push_back({"If-Unmodified-Since", *req.if_unmodified_since});
  }
  // Checked again right before sending, outside the lock, so an action replaced while the headers
  // were built sends nothing.
  if (req.owner) {
    if (auto ok = req.owner->check(req.origin); !ok) return std::unexpected(ok.error());
  }

  auto answer = client->send(out);
  if (!answer) {
    // Only a transport setup error maps to the start-failure sentence; every other transport
    // failure reads as the service being unavailable.
    return std::unexpected(answer.error() == net::TransportError::Setup ? kClientStartFailed
                                                                        : kServiceUnavailable);
  }
  AnswerContext ctx;
  ctx.used_credential = used;
  ctx.origin = req.origin;
  ctx.path = req.path;
  ctx.owner = req.owner ? &*req.owner : nullptr;
  ctx.csv_export = csv_export;
  ctx.raw_text = raw_text;
  return execute_site_request(s, **answer, ctx);
}

std::expected<ApiResult, std::string> site_api_request(Services& s, ApiRequest request) {
  request.owner.reset();
  return send_api_request(s, request);
}

std::expected<ApiResult, std::string> site_api_call(Services& s, ApiRequest request) {
  request.owner.reset();
  request.mutation_id.reset();
  return send_api_request(s, request);
}

}  // namespace lh::site_api
