/*
 * Reads, writes and compares an origin's stored site session, and applies request answers to it.
 * The entry lives in the credential store under a per-origin service name, and a paired session
 * from the Services seam takes precedence over it whenever one exists. The routines that change or
 * compare the session take SESSION_LOCK first, and store_site_session calls the streams and
 * board-uploads seams around each real change. Session tokens are also decoded as dot-separated
 * claims to read their sid and expiry.
 */
#include "site_api/session.h"

#include <cmath>
#include <limits>

#include "site_api/validators.h"
#include "util/base64.h"

namespace lh::site_api {
namespace {

using platform::StoreError;

// On overflow, clamps to the int64 end that b points toward: max for a positive b, min otherwise.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

bool all_visible_ascii(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    // Only bytes 33 to 126 pass, so spaces, control characters and non-ASCII bytes all fail.
    if (b < 33 || b > 126) return false;
  }
  return true;
}

// ASCII letters, digits, '-', '.' and '_': the alphabet of session and paired tokens.
bool is_token_text(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_paired_token(std::string_view token) {
  return token.size() >= 16 && token.size() <= 8192 && is_token_text(token);
}

// The raw entry, as the store holds it; any read failure counts as "cannot be opened".
std::expected<std::optional<std::string>, std::string> read_raw(Services& s,
                                                                const std::string& origin) {
  auto r = s.store.read(credential_service_name(origin), kSessionEntry);
  if (!r) return std::unexpected(kStorageUnavailable);
  return *r;
}

std::expected<std::optional<std::string>, std::string> paired_session(Services& s,
                                                                      const std::string& origin) {
  if (!s.current_paired_session) return std::optional<std::string>{};
  return s.current_paired_session(origin);
}

}  // namespace

std::string credential_service_name(std::string_view origin) {
  while (origin.starts_with("https://")) origin.remove_prefix(8);
  return "lanternhook.desktop.dev:" + std::string(origin);
}

std::expected<std::optional<std::string>, std::string> read_stored_session(
    Services& s, const std::string& origin) {
  auto raw = read_raw(s, origin);
  if (!raw) return raw;
  // A stored value with spaces, controls or non-ASCII bytes is treated as no session rather than
  // as an error.
  if (*raw && !all_visible_ascii(**raw)) return std::optional<std::string>{};
  return raw;
}

std::expected<void, std::string> store_site_session(Services& s, const std::string& origin,
                                                    std::optional<std::string_view> value) {
  // An empty value counts as a deletion, the same as no value.
  bool writes = value && !value->empty();
  // Whatever answered after the exit began was abandoned: it leaves no session behind.
  if (writes && s.exiting.stop_requested()) return std::unexpected(kStoreUpdateFailed);
  auto old = read_raw(s, origin);
  if (!old) return std::unexpected(kStorageUnavailable);
  // A change is a write over nothing, a deletion of something, or a different value; writing "a"
  // over "a" is no change, so neither seam runs.
  bool changes = (!*old && writes) || (*old && (!writes || **old != *value));
  // Streams are stopped before the store is touched; board uploads are forgotten only after the
  // store update succeeds.
  if (changes && s.stop_origin_streams) s.stop_origin_streams(origin);

  std::string service = credential_service_name(origin);
  if (writes) {
    if (!s.store.write(service, kSessionEntry, *value)) return std::unexpected(kStoreUpdateFailed);
  } else {
    // The entry is read again and removed only if it is present, so deleting an absent session
    // succeeds.
    auto again = s.store.read(service, kSessionEntry);
    if (!again) return std::unexpected(kStoreUpdateFailed);
    if (*again && !s.store.remove(service, kSessionEntry))
      return std::unexpected(kStoreUpdateFailed);
  }
  if (changes && s.forget_origin_board_uploads) s.forget_origin_board_uploads(origin);
  return {};
}

void forget_stored_session(Services& s, const std::string& origin, std::string_view session) {
  auto guard = s.locks.session.lock_unpoisoned();
  if (!guard) return;
  auto stored = read_stored_session(s, origin);
  // same_session also matches a different token that carries the same sid claim; a failed deletion
  // is ignored.
  if (stored && *stored && same_session(**stored, session))
    (void)store_site_session(s, origin, std::nullopt);
}

std::expected<std::optional<std::string>, std::string> current_session_credential(
    Services& s, const std::string& origin) {
  auto paired = paired_session(s, origin);
  if (!paired) return paired;
  // A paired session wins over the stored one; the store is read only when the seam has none.
  if (*paired) return paired;
  return read_stored_session(s, origin);
}

bool is_paired_credential(std::string_view credential) {
  return credential.size() >= 7 && credential.starts_with("paired:");
}

std::expected<void, std::string> attach_session_credential(net::Request& request,
                                                           std::string_view credential) {
  if (!is_paired_credential(credential)) {
    // Stored values are filtered when read; this guards values that reach here another way.
    if (!all_visible_ascii(credential)) return std::unexpected(kStorageUnavailable);
    request.headers.push_back({"Cookie", "em_session=" + std::string(credential)});
    return {};
  }
  // After the 7-character "paired:" prefix, the token must be 16 to 8192 token characters, and it
  // is sent as a Bearer header instead of a cookie.
  std::string_view token = credential.substr(7);
  if (!is_paired_token(token)) return std::unexpected(kPairedNotConfirmed);
  request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  return {};
}

bool should_clear_session_on_401(std::string_view path, int status,
                                 const std::optional<std::string>& used,
                                 const std::optional<std::string>& current) {
  // A 401 clears the session only when the request used exactly the session still current, and
  // never on the sign-in paths, whose 401s leave the store alone.
  return status == 401 && !is_account_sign_in_path(path) && used && current && *used == *current;
}

std::expected<void, std::string> apply_response_session(
    Services& s, const std::string& origin, std::string_view path, int status,
    const net::Headers& headers, const std::optional<std::string>& used,
    const std::optional<std::string>& new_session, const ActionOwner* owner) {
  auto guard = s.locks.session.lock_unpoisoned();
  if (!guard) return std::unexpected(kStoreUpdateFailed);
  if (owner) {
    // An owner whose action was replaced stops here, before the store is read or changed.
    if (auto ok = owner->check(origin); !ok) return ok;
  }
  if (status == 401 && is_account_sign_in_path(path)) return {};
  auto current = current_session_credential(s, origin);
  if (!current) return std::unexpected(current.error());
  // Same credential as used: paired ones go to the pairing seam, and plain ones fall through to
  // the 401 and rotation steps below.
  if (used && *current && *used == **current) {
    if (is_paired_credential(*used)) {
      if (!s.apply_paired_response) return {};
      return s.apply_paired_response(origin, *used, status, headers);
    }
  } else if (used || *current) {
    // The stored session changed while the request was under way.
    if (owner) return std::unexpected(kReplacedBySessionTryAgain);
    return {};
  }
  if (should_clear_session_on_401(path, status, used, *current))
    return store_site_session(s, origin, std::nullopt);
  // Also reached when neither a used nor a current session existed, so a sign-in answer stores its
  // new session.
  if (new_session) return store_site_session(s, origin, *new_session);
  return {};
}

std::expected<void, std::string> ensure_session_unchanged(Services& s, const std::string& origin,
                                                          const std::optional<std::string>& used,
                                                          const ActionOwner& owner) {
  auto guard = s.locks.session.lock_unpoisoned();
  if (!guard) return std::unexpected(kSessionStateUnavailable);
  if (auto ok = owner.check(origin); !ok) return ok;
  auto current = current_session_credential(s, origin);
  if (!current) return std::unexpected(current.error());
  // The optionals are compared whole, so no session before and none now also counts as unchanged.
  if (*current != used) return std::unexpected(kReplacedBySession);
  return {};
}

bool is_account_sign_in_path(std::string_view path) {
  std::string_view p = path_before_query(path);
  return p == "/api/auth/login" || p == "/api/auth/start" || p == "/api/auth/register" ||
         p == "/api/auth/login/mfa" || p == "/api/auth/register/resend";
}

std::optional<nlohmann::json> decode_session_claims(std::string_view token) {
  auto dot = token.find('.');
  // Exactly one dot with text on both sides: "a.b" passes, while ".b", "a." and "a.b.c" do not.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size() ||
      token.find('.', dot + 1) != std::string_view::npos)
    return std::nullopt;
  if (token.size() > 4096 || !is_token_text(token)) return std::nullopt;
  // Only the part before the dot is decoded, as strict base64url JSON; a parse error gives nothing
  // instead of throwing.
  auto payload = util::base64url_decode_strict(token.substr(0, dot));
  if (!payload) return std::nullopt;
  auto value = nlohmann::json::parse(*payload, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> session_token_expiry(std::string_view token, std::int64_t now) {
  auto claims = decode_session_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  if (claims->contains("impersonatingFromUserId") || claims->contains("impersonationSessionId"))
    return std::nullopt;
  auto sid = claims->find("sid");
  if (sid == claims->end() || !sid->is_string() || sid->get_ref<const std::string&>().empty())
    return std::nullopt;
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number()) return std::nullopt;
  double ms = exp->get<double>();
  if (!std::isfinite(ms)) return std::nullopt;
  // exp is read as milliseconds, floored to seconds and clamped into int64. Example: exp 90500
  // with now 0 gives 90, which is above now+60 and is returned; with now 40 the limit is 100, so
  // nothing is returned.
  double secs = std::floor(ms / 1000.0);
  std::int64_t seconds;
  if (secs >= 9223372036854775807.0) {
    seconds = std::numeric_limits<std::int64_t>::max();
  } else if (secs <= -9223372036854775808.0) {
    seconds = std::numeric_limits<std::int64_t>::min();
  } else {
    seconds = static_cast<std::int64_t>(secs);
  }
  if (seconds <= saturating_add(now, 60)) return std::nullopt;
  // The result is capped at 2592000 seconds (30 days) past now.
  return std::min(seconds, saturating_add(now, 2592000));
}

std::optional<std::string> session_token_sid(std::string_view token) {
  auto claims = decode_session_claims(token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto sid = claims->find("sid");
  if (sid == claims->end() || !sid->is_string()) return std::nullopt;
  const auto& text = sid->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool same_session(std::string_view a, std::string_view b) {
  // Equal text matches at once; otherwise both tokens must carry the same non-empty sid claim.
  if (a == b) return true;
  auto sa = session_token_sid(a);
  auto sb = session_token_sid(b);
  return sa && sb && *sa == *sb;
}

std::expected<nlohmann::ordered_json, std::string> api_has_session(Services& s,
                                                                   std::string_view api_origin) {
  // The origin is checked before the lock is taken; the answer is JSON true when either a paired
  // or a stored session exists.
  if (auto ok = check_origin(s.origin, api_origin); !ok) return std::unexpected(ok.error());
  auto guard = s.locks.session.lock_unpoisoned();
  if (!guard) return std::unexpected(kSessionStateUnavailable);
  auto paired = paired_session(s, s.origin);
  if (!paired) return std::unexpected(paired.error());
  if (*paired) return nlohmann::ordered_json(true);
  auto stored = read_stored_session(s, s.origin);
  if (!stored) return std::unexpected(stored.error());
  return nlohmann::ordered_json(stored->has_value());
}

}  // namespace lh::site_api
