#include "site_api/switch_tenant.h"

#include "site_api/paired_session.h"
#include "site_api/request.h"
#include "site_api/scrub.h"
#include "site_api/session.h"
#include "site_api/validators.h"

namespace lh::site_api {
namespace {

// One code point starting at `i`; its length in bytes, or 0 when the bytes there are not UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t first = text.size(), last = 0;  // [first, last) of the non-blank part
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = decode(text, i, cp);
    if (len == 0) {  // not UTF-8 from here on: keep it all
      if (first == text.size()) first = i;
      last = text.size();
      break;
    }
    if (!is_white(cp)) {
      if (first == text.size()) first = i;
      last = i + len;
    }
    i += len;
  }
  if (first >= last) return {};
  return text.substr(first, last - first);
}

std::expected<nlohmann::ordered_json, std::string> api_switch_tenant(Services& s,
                                                                     std::string_view api_origin,
                                                                     std::string_view tenant_id) {
  if (auto ok = check_origin(s.origin, api_origin); !ok) return std::unexpected(ok.error());
  if (tenant_id.size() > kMaxTenantIdBytes) return std::unexpected(kInvalidWorkspace);
  std::string_view trimmed = trim_unicode_white_space(tenant_id);
  if (trimmed.empty()) return std::unexpected(kInvalidWorkspace);

  // A paired session is bound to its workspace: it is chosen in the browser.
  auto paired = current_paired_session(s, s.origin);
  if (!paired) return std::unexpected(paired.error());
  if (*paired) return std::unexpected(kPairedSwitchRefused);

  // Everything tied to the old workspace is stale from here on.
  if (s.forget_origin_board_uploads) s.forget_origin_board_uploads(s.origin);
  {
    auto guard = s.locks.session.lock_unpoisoned();
    if (!guard) return std::unexpected(kStorageUnavailable);
    if (s.stop_origin_streams) s.stop_origin_streams(s.origin);
    if (s.cancel_account_action) s.cancel_account_action(s.origin);
  }

  ApiRequest request;
  request.origin = s.origin;
  request.path = "/api/auth/switch_tenant";
  request.method = "POST";
  nlohmann::ordered_json body;
  body["tenantId"] = std::string(trimmed);
  request.body = std::move(body);
  auto answer = site_api_call(s, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  scrub_sensitive_fields(answer->body);
  return to_page_json(*answer);
}

}  // namespace lh::site_api
