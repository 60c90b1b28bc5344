// Bodies of the site-API commands that are built: each hands the read arguments to its command in
// lh::site_api with the app's one site-API Services.
#include "shell/command_bodies.h"
#include "site_api/mfa_challenges.h"
#include "site_api/mfa_verification.h"
#include "site_api/page_api.h"
#include "site_api/session.h"
#include "site_api/sign_in.h"

namespace lh::shell::bodies {

namespace {

// Turns a command's expected result into a Body. An error string passes through unchanged;
// otherwise to_json shapes the value for the page. For example, api_mfa_use_code's true becomes
// JSON true.
template <class T, class F>
Body as_body(std::expected<T, std::string> result, F to_json) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

}  // namespace

Body api_has_session(const App& app, Text api_origin) {
  // Services is looked up on each call. When none is registered, the command answers kNotAvailable
  // and the site API is not reached.
  auto services = app.service<site_api::Services>();
  if (!services) return std::unexpected(std::string(kNotAvailable));
  return site_api::api_has_session(*services, api_origin);
}

Body api_request(const App& app, Text api_origin, Text method, Text path, std::optional<Json> body,
                 OptText idempotency_key, OptText if_unmodified_since, OptText client_mutation_id) {
  auto services = app.service<site_api::Services>();
  if (!services) return std::unexpected(std::string(kNotAvailable));
  site_api::ApiRequestArgs args;
  args.api_origin = std::move(api_origin);
  args.method = std::move(method);
  args.path = std::move(path);
  // The page's JSON is dumped to text and re-parsed as util::OrderedJson for ApiRequestArgs. An
  // absent body leaves args.body as constructed.
  if (body) args.body = util::OrderedJson::parse(body->dump());
  args.idempotency_key = std::move(idempotency_key);
  args.if_unmodified_since = std::move(if_unmodified_since);
  args.client_mutation_id = std::move(client_mutation_id);
  return site_api::api_request(*services, args);
}

Body api_sign_in(const App& app, Challenges, Text api_origin, Text email, Text password,
                 OptText action) {
  // Sign-in takes the App itself rather than the looked-up Services, and the Challenges argument
  // is not read here. A success becomes status, body and retryAfter through to_page_json.
  return as_body(site_api::api_sign_in(app, api_origin, email, password, action),
                 [](const site_api::ApiResult& r) { return site_api::to_page_json(r); });
}

Body api_sign_in_mfa(const App& app, const Webview& caller, Challenges, Text api_origin,
                     Text challenge, OptText code, OptText method) {
  // The calling webview's label is passed with the challenge, and the other MFA bodies below do
  // the same.
  return as_body(
      site_api::api_sign_in_mfa(app, caller.label(), api_origin, challenge, code, method),
      [](const site_api::ApiResult& r) { return site_api::to_page_json(r); });
}

Body api_mfa_use_code(const App& app, const Webview& caller, Challenges, Text api_origin,
                      Text challenge) {
  return as_body(site_api::api_mfa_use_code(app, caller.label(), api_origin, challenge),
                 [](bool used) { return util::OrderedJson(used); });
}

Body api_mfa_device_state(const App& app, const Webview& caller, Challenges, Text api_origin,
                          Text challenge) {
  return as_body(site_api::api_mfa_device_state(app, caller.label(), api_origin, challenge),
                 [](const site_api::MfaDeviceState& s) { return site_api::to_page_json(s); });
}

Body api_cancel_mfa(const App& app, const Webview& caller, Challenges, Text api_origin,
                    Text challenge) {
  return as_body(site_api::api_cancel_mfa(app, caller.label(), api_origin, challenge),
                 [](bool taken) { return util::OrderedJson(taken); });
}

}  // namespace lh::shell::bodies
