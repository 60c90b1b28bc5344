/*
 * Keeps one browser-paired Credential per origin as compact JSON in the credential store, and
 * checks that record against later requests and answers. Outgoing requests carry the text
 * "paired:<token>". Answers can confirm the record, rotate its token through an x-session-token
 * header, or delete it. Every write or delete goes through store_paired_session, which then stops
 * the origin's streams and forgets its board uploads. bind_paired_session exposes these operations
 * as seams on Services, and each of them reads the stored record afresh.
 */
#include "site_api/paired_session.h"

#include <set>

#include "site_api/answer.h"
#include "site_api/identity.h"
#include "site_api/request.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/ascii.h"

namespace lh::site_api {
namespace {

// The only bytes allowed in a session token, so a token is safe to place in a header.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The comparisons below use this form to tell whether a request was sent with the record still
// stored.
std::string paired_text(const Credential& c) {
  return "paired:" + c.token;
}

}  // namespace

bool is_valid_session_token(std::string_view text) {
  // Length is in bytes: a 15-byte token is refused, and so is one of 8193 bytes.
  if (text.size() < 16 || text.size() > 8192) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

bool is_well_formed(const Credential& c) {
  return is_valid_session_token(c.token) && is_valid_id(c.sid) && is_valid_id(c.user_id) &&
         is_valid_id(c.tenant_id);
}

std::string paired_session_json(const Credential& c) {
  nlohmann::ordered_json j;
  j["token"] = c.token;
  j["sid"] = c.sid;
  j["user_id"] = c.user_id;
  j["tenant_id"] = c.tenant_id;
  return j.dump();
}

std::optional<Credential> parse_paired_session(std::string_view text) {
  std::set<std::string> seen;
  bool repeated = false;
  // The DOM keeps only the last of repeated keys, so repeats are caught while parsing.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Only keys at depth 1 (the top-level members) are tracked. Any key seen a second time marks
    // the whole text as unusable.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string() &&
        !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  auto value = nlohmann::json::parse(text, watch, false);
  // Size 4, together with all four names being found below, means no extra members are allowed.
  if (value.is_discarded() || repeated || !value.is_object() || value.size() != 4)
    return std::nullopt;
  Credential c;
  for (auto [name, field] :
       {std::pair{"token", &c.token}, std::pair{"sid", &c.sid}, std::pair{"user_id", &c.user_id},
        std::pair{"tenant_id", &c.tenant_id}}) {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (!is_well_formed(c)) return std::nullopt;
  return c;
}

std::expected<std::optional<Credential>, std::string> read_paired_session(
    Services& s, const std::string& origin) {
  // The outer result fails when the store cannot be read. The inner optional is empty when no
  // entry exists.
  auto raw = s.store.read(credential_service_name(origin), kPairedEntry);
  if (!raw) return std::unexpected(kStorageUnavailable);
  // No entry is a normal empty result, not an error.
  if (!*raw) return std::optional<Credential>{};
  auto record = parse_paired_session(**raw);
  // An entry that exists but cannot be parsed is reported, not treated as absent.
  if (!record) return std::unexpected(kPairedNotConfirmed);
  return record;
}

std::expected<void, std::string> store_paired_session(Services& s, const std::string& origin,
                                                      const std::optional<Credential>& record) {
  const std::string service = credential_service_name(origin);
  if (record) {
    // Abandoned by the exit: nothing it answered is kept.
    if (s.exiting.stop_requested()) return std::unexpected(kStoreUpdateFailed);
    if (!s.store.write(service, kPairedEntry, paired_session_json(*record)))
      return std::unexpected(kStoreUpdateFailed);
  } else {
    // The entry is read first so that deleting an entry that is already absent succeeds without
    // calling remove.
    auto stored = s.store.read(service, kPairedEntry);
    if (!stored) return std::unexpected(kStoreUpdateFailed);
    if (*stored && !s.store.remove(service, kPairedEntry))
      return std::unexpected(kStoreUpdateFailed);
  }
  // Runs after both a write and a delete, even when nothing was stored before.
  if (s.stop_origin_streams) s.stop_origin_streams(origin);
  if (s.forget_origin_board_uploads) s.forget_origin_board_uploads(origin);
  return {};
}

std::expected<std::optional<std::string>, std::string> current_paired_session(
    Services& s, const std::string& origin) {
  auto record = read_paired_session(s, origin);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::optional<std::string>{};
  return paired_text(**record);
}

std::expected<Credential, std::string> paired_credential_for(Services& s, const std::string& origin,
                                                             std::string_view credential) {
  auto record = read_paired_session(s, origin);
  if (!record) return std::unexpected(record.error());
  // If the token was rotated after "paired:old" was sent, the stored text no longer matches and
  // the request counts as replaced.
  if (!*record || paired_text(**record) != credential)
    return std::unexpected(kPairedRequestReplaced);
  return **record;
}

bool has_session_token_header(const Credential& stored, const Credential& sent,
                              const net::Headers& headers) {
  // A readable x-session-token header in the answer replaces the sent token as the value the
  // stored token must equal. The identity fields must still equal those that were sent.
  std::string_view comparison = sent.token;
  if (const std::string* h = net::find_header(headers, "x-session-token");
      h && is_readable_header_value(*h))
    comparison = *h;
  return stored.sid == sent.sid && stored.user_id == sent.user_id &&
         stored.tenant_id == sent.tenant_id && stored.token == comparison;
}

std::expected<bool, std::string> confirm_paired_session(Services& s, const std::string& origin,
                                                        const Credential& sent,
                                                        const net::Headers& headers,
                                                        const nlohmann::json& body) {
  auto record = read_paired_session(s, origin);
  if (!record) return std::unexpected(record.error());
  if (!*record || !has_session_token_header(**record, sent, headers))
    return std::unexpected(kPairedRequestReplaced);
  // Only a boolean true "ok" counts.
  bool ok = body.is_object() && body.contains("ok") && body["ok"] == true;
  if (ok) {
    auto data = body.find("data");
    // A missing "data" member is checked as JSON null.
    if (paired_identity_matches(data == body.end() ? nlohmann::json(nullptr) : *data, **record))
      return true;
  }
  // Any answer that does not confirm the record deletes it, and the function returns false.
  auto deleted = store_paired_session(s, origin, std::nullopt);
  if (!deleted) return std::unexpected(deleted.error());
  return false;
}

std::expected<void, std::string> apply_paired_response(Services& s, const std::string& origin,
                                                       std::string_view used, int status,
                                                       const net::Headers& headers) {
  auto record = read_paired_session(s, origin);
  if (!record) return std::unexpected(record.error());
  // An answer to a credential that is no longer stored changes nothing.
  if (!*record || paired_text(**record) != used) return {};
  // Only 401 deletes the record. Other statuses of 400 and above keep it, and statuses below 400
  // go on to the rotation check.
  if (status == 401) return store_paired_session(s, origin, std::nullopt);
  if (status >= 400) return {};
  const std::string* rotated = nullptr;
  // Takes the first header with that name, matched case-insensitively.
  for (const auto& h : headers) {
    if (util::ascii_iequals(h.name, "x-session-token")) {
      rotated = &h.value;
      break;
    }
  }
  if (!rotated || !is_readable_header_value(*rotated)) return {};
  // A readable but malformed token is an error, and the record stays as it was.
  if (!is_valid_session_token(*rotated)) return std::unexpected(kPairedNotConfirmed);
  // An unchanged token skips the write, so the streams and uploads are not reset.
  if (*rotated == (*record)->token) return {};
  Credential next = **record;
  next.token = *rotated;
  return store_paired_session(s, origin, next);
}

std::expected<void, std::string> revoke_paired_session(Services& s, const std::string& origin,
                                                       const Credential& record) {
  auto client = build_site_client(s);
  if (!client) return std::unexpected(client.error());
  // With no new_uuid seam, no key is available and the revocation is refused.
  auto key = s.new_uuid ? s.new_uuid() : std::nullopt;
  // Never send a guessable key; and the sid and token must be safe in a path and a header.
  if (!key || !is_well_formed(record)) return std::unexpected(kPairedNotConfirmed);
  net::Request request = client->request("DELETE", origin + "/api/auth/sessions/" + record.sid);
  request.headers.push_back({"Authorization", "Bearer " + record.token});
  request.headers.push_back({"Idempotency-Key", *key});
  auto answer = client->send(request);
  if (!answer) return std::unexpected(kPairedNotConfirmed);
  int status = (*answer)->status();
  // A 401 or 404 means the session is already gone, so it counts as revoked, just like a 2xx.
  if ((status >= 200 && status <= 299) || status == 401 || status == 404) return {};
  return std::unexpected(kPairedNotConfirmed);
}

void revoke_paired_session_task(const framework::App& app, std::string origin, Credential record) {
  auto services = app.service<Services>();
  // Without services or a running core, nothing is revoked.
  if (!services || !app.core()) return;
  (void)app.runtime().spawn(
      [services, origin = std::move(origin), record = std::move(record)](std::stop_token) {
        (void)revoke_paired_session(*services, origin, record);
      });
}

void bind_paired_session(Services& s) {
  // The lambdas hold a raw pointer, so `s` must outlive every seam call.
  Services* self = &s;
  s.current_paired_session = [self](const std::string& origin) {
    return current_paired_session(*self, origin);
  };
  s.apply_paired_response = [self](const std::string& origin, const std::string& used, int status,
                                   const net::Headers& headers) {
    return apply_paired_response(*self, origin, used, status, headers);
  };
  s.paired_credential_for = [self](const std::string& origin, const std::string& used) {
    return paired_credential_for(*self, origin, used);
  };
  s.confirm_paired_session = [self](const std::string& origin, const Credential& kept,
                                    const net::Headers& headers, const nlohmann::json& body) {
    return confirm_paired_session(*self, origin, kept, headers, body);
  };
  // Clearing is a store with no record, so the stream and upload cleanup also runs.
  s.clear_paired_session = [self](const std::string& origin) {
    return store_paired_session(*self, origin, std::nullopt);
  };
}

}  // namespace lh::site_api
