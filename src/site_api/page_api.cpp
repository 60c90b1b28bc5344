/*
 * Checks a page's site-API call and forwards it with the stored credential. api_request checks the
 * origin and decodes the path before its query, rejecting text that is not UTF-8. POSTs to the
 * handoff and account sign-in paths go back to the native commands. The method must then be a
 * valid token and one of five allowed verbs. The arguments are copied into an ApiRequest, sent
 * through site_api_request, and the result is converted to page JSON.
 */
#include "site_api/page_api.h"

#include "site_api/request.h"
#include "site_api/session.h"
#include "site_api/validators.h"
#include "util/ascii.h"
#include "util/unicode.h"

namespace lh::site_api {

// Accepts only the characters of an HTTP token. An empty method is refused.
bool is_http_method_token(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_|~`").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::expected<nlohmann::ordered_json, std::string> api_request(Services& s,
                                                               const ApiRequestArgs& args) {
  if (auto ok = check_origin(s.origin, args.api_origin); !ok) return std::unexpected(ok.error());
  std::string decoded = percent_decode(path_before_query(args.path));
  if (!util::is_valid_utf8(decoded)) return std::unexpected(kInvalidApiPath);
  // The case-insensitive match means "post" to a handoff path still gets the browser sign-in
  // message, although the case-sensitive allow-list below would refuse "post" as unsupported.
  const bool post = util::ascii_iequals(args.method, "POST");
  if (post && (decoded == "/api/auth/handoff/requests" || decoded == "/api/auth/handoff/redeem"))
    return std::unexpected(kUseBrowserSignIn);
  if (post && is_account_sign_in_path(decoded)) return std::unexpected(kUseAccountSignIn);
  if (!is_http_method_token(args.method)) return std::unexpected(kInvalidMethod);
  const std::string& m = args.method;
  if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH")
    return std::unexpected(kUnsupportedMethod);

  ApiRequest request;
  request.origin = s.origin;
  request.path = args.path;
  request.method = m;
  // A JSON null body is sent as no body at all.
  if (args.body && !args.body->is_null()) request.body = args.body;
  request.idempotency_key = args.idempotency_key;
  request.if_unmodified_since = args.if_unmodified_since;
  request.mutation_id = args.client_mutation_id;
  auto result = site_api_request(s, std::move(request));
  if (!result) return std::unexpected(result.error());
  return to_page_json(*result);
}

}  // namespace lh::site_api
