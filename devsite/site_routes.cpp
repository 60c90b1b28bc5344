#include "devsite/site_routes.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "util/base64.h"
#include "util/crypto.h"
#include "util/uuid.h"

namespace lh::devsite {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string page(std::string_view title) {
  std::string t(title);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" + t +
         " - LanternHook</title></head>\n<body><main><h1>" + t +
         "</h1><p>LanternHook demo workspace.</p></main></body></html>\n";
}

}  // namespace

DemoSite::DemoSite(DemoAccount account) : account_(std::move(account)) {
  unsigned char key[32];
  RAND_bytes(key, sizeof key);
  signing_key_.assign(reinterpret_cast<char*>(key), sizeof key);
}

std::string DemoSite::issue_session(std::int64_t now_ms, std::int64_t lifetime_ms) {
  std::string sid = util::uuid_v4().value_or("sid-unavailable");
  nlohmann::json claims = {{"sid", sid}, {"exp", now_ms + lifetime_ms}, {"sub", account_.user_id}};
  std::string payload = util::base64url_encode(claims.dump());
  auto mac = util::hmac_sha256(signing_key_, payload);
  std::string token = payload + "." +
                      util::base64url_encode(
                          std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  std::lock_guard lock(mutex_);
  sessions_[token] = sid;
  return token;
}

std::optional<std::string> DemoSite::session_sid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void DemoSite::revoke(const std::string& token) {
  std::lock_guard lock(mutex_);
  sessions_.erase(token);
}

std::optional<std::string> request_session(const RecordedRequest& request) {
  const std::string* cookie = request.header("cookie");
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  while (!rest.empty()) {
    auto semi = rest.find(';');
    std::string_view pair = trim(rest.substr(0, semi));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "em_session")
      return std::string(pair.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

void install_site_routes(Server& server, DemoSite& site) {
  server.route("GET", "/api/auth/me", [&site](Exchange& ex) {
    auto token = request_session(ex.request());
    if (!token || !site.session_sid(*token)) {
      ex.respond_json(
          401,
          R"({"ok":false,"error":{"code":"unauthenticated","message":"Sign in to continue."}})");
      return;
    }
    const DemoAccount& a = site.account();
    nlohmann::json data = {
        {"user", {{"id", a.user_id}, {"email", a.email}, {"name", a.name}}},
        {"currentTenantId", a.tenant_id},
        {"memberships", {{{"tenantId", a.tenant_id}, {"name", a.tenant_name}, {"role", "owner"}}}},
        {"supportSession", nullptr}};
    ex.respond_json(200, nlohmann::json{{"ok", true}, {"data", data}}.dump());
  });

  for (const char* p : {"/", "/overview", "/inbox", "/chat", "/tasks", "/help", "/settings"}) {
    std::string path = p;
    std::string title = path == "/" ? "Home" : path.substr(1);
    title[0] = char(title[0] - 'a' + 'A');
    server.route("GET", path, [title](Exchange& ex) {
      ex.respond(200, {{"Content-Type", "text/html; charset=utf-8"}}, page(title));
    });
  }
}

}  // namespace lh::devsite
