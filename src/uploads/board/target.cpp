/*
 * Checks what the site's reservation answer says about where the file goes, against the Metadata
 * the page reserved. parse_board_upload_target is the entry point. It checks the key shape and
 * that the expiry is after now and no more than kMaxExpiryAheadMs ahead, then branches on kind. A
 * blob-storage token goes to validate_blob_client_token. An S3 URL goes to validate_presigned_url
 * plus a header check. Every check gives an empty optional on any mismatch, so the caller learns
 * only pass or fail.
 */
#include "uploads/board/target.h"

#include <map>

#include "site_api/answer.h"
#include "site_api/validators.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/rfc3339.h"
#include "util/unicode.h"
#include "util/uuid.h"

namespace lh::board_upload {

using nlohmann::json;
using util::json_member;
using util::json_text_member;

namespace {

// Plain ASCII ranges, so the result does not depend on the locale.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The match ignores case and the suffix carries its leading dot. "A.LOCAL" matches ".local";
// "notlocal" does not.
bool ends_with_host_suffix(std::string_view host, std::string_view suffix) {
  return host.size() >= suffix.size() &&
         util::ascii_iequals(host.substr(host.size() - suffix.size()), suffix);
}

// A JSON integer: parsed without a fraction or an exponent.
std::optional<std::int64_t> json_integer(const json& v) {
  // A whole number with no fraction or exponent may be stored either signed or unsigned. Unsigned
  // values above INT64_MAX, floats such as 1.0 and non-numbers give nullopt.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

bool is_board_upload_key(std::string_view key, const Metadata& m) {
  // For tenant "t1" and file "my file.png", the key must be "att/t1/", then a 36-character
  // canonical UUID, then "-my-file.png". Only blanks are rewritten; every other character must
  // match exactly.
  const std::string prefix = "att/" + m.tenant_id + "/";
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  // The length is checked before substr, so a short key is refused rather than compared on a
  // partial UUID.
  if (key.size() < 36 || !util::is_canonical_uuid_v4(key.substr(0, 36))) return false;
  key.remove_prefix(36);
  std::string name = "-" + m.file_name;
  for (char& c : name)
    if (c == ' ') c = '-';
  return key == name;
}

std::optional<ParsedTarget> parse_board_upload_target(const json& body, const Metadata& m,
                                                      std::int64_t now_ms,
                                                      std::string_view token_prefix) {
  const json* data = json_member(body, "data");
  const json* upload = data ? json_member(*data, "upload") : nullptr;
  if (!upload) return std::nullopt;

  const std::string* key = json_text_member(*upload, "key");
  if (!key || !is_board_upload_key(*key, m)) return std::nullopt;

  const std::string* expires_text = json_text_member(*upload, "expiresAt");
  if (!expires_text) return std::nullopt;
  auto expires = util::rfc3339_to_unix_ms(*expires_text);
  // An expiry at or before now is refused. With now 1000 and expiry 961001, the gap is 960001,
  // which exceeds 960000 and is refused below.
  if (!expires || *expires <= now_ms) return std::nullopt;
  std::int64_t ahead = 0;
  if (__builtin_sub_overflow(*expires, now_ms, &ahead) || ahead > kMaxExpiryAheadMs)
    return std::nullopt;

  const std::string* kind = json_text_member(*upload, "kind");
  if (!kind) return std::nullopt;
  // kind is compared exactly. Any other value falls through to nullopt at the end.
  if (*kind == "vercel_blob") {
    const std::string* token = json_text_member(*upload, "token");
    if (!token) return std::nullopt;
    // The token's claims must repeat this key and this exact expiry, so the token cannot authorize
    // a different file or window.
    auto store_id = validate_blob_client_token(*token, m, *key, *expires, token_prefix);
    if (!store_id) return std::nullopt;
    return ParsedTarget{UploadTarget{VercelBlobTarget{*token, std::move(*store_id)}}, *key,
                        *expires};
  }
  if (*kind == "s3") {
    const std::string* url_text = json_text_member(*upload, "url");
    if (!url_text) return std::nullopt;
    auto url = validate_presigned_url(*url_text, *key);
    if (!url) return std::nullopt;
    const json* headers = json_member(*upload, "headers");
    // headers must be an object with at most one member. An empty object passes, and the target
    // still gets Content-Type.
    if (!headers || !headers->is_object() || headers->size() > 1) return std::nullopt;
    // The single member, if present, must be content-type in any letter case and carry exactly the
    // reserved mime type.
    for (const auto& [name, value] : headers->items()) {
      if (!util::ascii_iequals(name, "content-type") || !value.is_string() ||
          value.get_ref<const std::string&>() != m.mime_type)
        return std::nullopt;
    }
    // The header is rebuilt from the Metadata, so the name's case as the site sent it is not kept.
    return ParsedTarget{
        UploadTarget{S3Target{std::move(*url), net::Headers{{"Content-Type", m.mime_type}}}}, *key,
        *expires};
  }
  return std::nullopt;
}

std::optional<std::string> validate_blob_client_token(std::string_view token, const Metadata& m,
                                                      std::string_view key,
                                                      std::int64_t expires_at_ms,
                                                      std::string_view token_prefix) {
  // An empty prefix refuses every token. The length cap is checked before any scan.
  if (token_prefix.empty() || token.size() < token_prefix.size() ||
      token.size() > kMaxTargetTextBytes || !token.starts_with(token_prefix))
    return std::nullopt;
  if (!util::is_valid_utf8_without_controls(token)) return std::nullopt;

  std::string_view rest = token.substr(token_prefix.size());
  // After the prefix there must be exactly one underscore. The store id comes before it and base64
  // text after; "abc123_XYZ" gives store id "abc123".
  const auto underscore = rest.find('_');
  if (underscore == std::string_view::npos ||
      rest.find('_', underscore + 1) != std::string_view::npos)
    return std::nullopt;
  const std::string_view store_id = rest.substr(0, underscore);
  if (store_id.empty() || store_id.size() > 100) return std::nullopt;
  for (char c : store_id)
    if (!is_ascii_alnum(c)) return std::nullopt;

  auto decoded = util::base64_decode(rest.substr(underscore + 1));
  if (!decoded || !util::is_valid_utf8(*decoded)) return std::nullopt;
  const std::string_view inner = *decoded;
  // The decoded text needs a dot that is not at the start. Only the part after the first dot is
  // decoded as claims, and a further dot in that part refuses.
  const auto dot = inner.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view payload_b64 = inner.substr(dot + 1);
  if (payload_b64.find('.') != std::string_view::npos) return std::nullopt;
  auto payload = util::base64_decode(payload_b64);
  if (!payload) return std::nullopt;
  // The claims must parse as a JSON object within the bounded parser's limits.
  auto claims = site_api::parse_json_bounded(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;

  const std::string* pathname = json_text_member(*claims, "pathname");
  if (!pathname || *pathname != key) return std::nullopt;
  const json* types = json_member(*claims, "allowedContentTypes");
  // The claim must be exactly a one-element array of the reserved mime type. A list with a second
  // type refuses.
  if (!types || *types != json::array({m.mime_type})) return std::nullopt;
  const json* max_size = json_member(*claims, "maximumSizeInBytes");
  // maximumSizeInBytes must equal the reserved size exactly, not just cover it.
  if (!max_size || json_u64(*max_size) != m.size) return std::nullopt;
  const json* valid_until = json_member(*claims, "validUntil");
  if (!valid_until) return std::nullopt;
  auto until = json_integer(*valid_until);
  // validUntil must be a JSON integer equal to the parsed expiry in milliseconds. A float such as
  // 1.0e3 refuses even when numerically equal.
  if (!until || *until != expires_at_ms) return std::nullopt;
  const json* suffix = json_member(*claims, "addRandomSuffix");
  // Both flags must be present and false. A missing flag refuses.
  if (!suffix || *suffix != false) return std::nullopt;
  const json* overwrite = json_member(*claims, "allowOverwrite");
  if (!overwrite || *overwrite != false) return std::nullopt;
  return std::string(store_id);
}

std::optional<util::Url> validate_presigned_url(std::string_view text, std::string_view key) {
  if (text.size() > kMaxTargetTextBytes) return std::nullopt;
  if (!util::is_valid_utf8_without_controls(text)) return std::nullopt;
  auto url = util::parse_url(text);
  if (!url || !url->host) return std::nullopt;
  // The path is percent-decoded first, so the key suffix and the dot-segment scan below see
  // encoded forms such as %2E%2E as "..".
  const std::string path = site_api::percent_decode(url->path);
  if (!util::is_valid_utf8(path)) return std::nullopt;
  if (url->scheme != "https") return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  if (url->fragment) return std::nullopt;
  // An explicit port must be 443. No port passes as the https default.
  if (url->port && *url->port != 443) return std::nullopt;
  const std::string& host = *url->host;
  // Refuses localhost and the .localhost and .local suffixes, ignoring case.
  if (util::ascii_iequals(host, "localhost") || ends_with_host_suffix(host, ".localhost") ||
      ends_with_host_suffix(host, ".local"))
    return std::nullopt;
  if (!path.ends_with("/" + std::string(key))) return std::nullopt;
  std::size_t start = 0;
  // The path is split on "/". "/a/../att/k" yields the segments "", "a" and "..", and is refused.
  // The last segment ends the loop through break, and a trailing slash gives an empty final
  // segment.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::map<std::string, std::string> query;
  // When a query name repeats, the map keeps its last value.
  for (auto& pair : util::parse_form_query(url->query.value_or("")))
    query[std::move(pair.key)] = std::move(pair.value);
  auto algorithm = query.find("X-Amz-Algorithm");
  if (algorithm == query.end() || algorithm->second != "AWS4-HMAC-SHA256") return std::nullopt;
  // These four parameters are only required to be present; their values are not checked here.
  for (const char* name : {"X-Amz-Credential", "X-Amz-Signature", "X-Amz-Date", "X-Amz-Expires"})
    if (!query.contains(name)) return std::nullopt;
  return url;
}

}  // namespace lh::board_upload
