#include "devsite/site_routes.h"

#include <openssl/rand.h>

#include <chrono>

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

bool DemoSite::revoke_sid(const std::string& sid) {
  std::lock_guard lock(mutex_);
  return std::erase_if(sessions_, [&](const auto& entry) { return entry.second == sid; }) > 0;
}

std::optional<std::string> request_bearer(const RecordedRequest& request) {
  const std::string* auth = request.header("authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return auth->substr(7);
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
    if (!token) token = request_bearer(ex.request());
    if (!token || !site.session_sid(*token)) {
      ex.respond_json(
          401,
          R"({"ok":false,"error":{"code":"unauthenticated","message":"Sign in to continue."}})");
      return;
    }
    const DemoAccount& a = site.account();
    nlohmann::json data = {{"user", {{"id", a.user_id}, {"email", a.email}, {"name", a.name}}},
                           {"currentTenantId", a.tenant_id},
                           {"memberships",
                            {{{"tenantId", a.tenant_id},
                              {"name", a.tenant_name},
                              {"role", "owner"},
                              {"active", true}}}},
                           {"supportSession", nullptr}};
    ex.respond_json(200, nlohmann::json{{"ok", true}, {"data", data}}.dump());
  });

  // Sign-out of the cookie session: the session ends and the cookie is cleared.
  server.route("DELETE", "/api/auth/login", [&site](Exchange& ex) {
    if (auto token = request_session(ex.request())) site.revoke(*token);
    ex.respond_json(200, R"({"ok":true,"data":{"signedOut":true}})",
                    {{"Set-Cookie", "em_session=; Path=/; Max-Age=0; HttpOnly; Secure"}});
  });

  // The demo account has one workspace: switching to it rotates the session, any other is refused.
  server.route("POST", "/api/auth/switch_tenant", [&site](Exchange& ex) {
    auto token = request_session(ex.request());
    if (!token || !site.session_sid(*token)) {
      ex.respond_json(
          401,
          R"({"ok":false,"error":{"code":"unauthenticated","message":"Sign in to continue."}})");
      return;
    }
    auto body = nlohmann::json::parse(ex.request().body, nullptr, false);
    const DemoAccount& a = site.account();
    if (!body.is_object() || body.value("tenantId", "") != a.tenant_id) {
      ex.respond_json(
          403,
          R"({"ok":false,"error":{"code":"forbidden","message":"You are not a member of that workspace."}})");
      return;
    }
    site.revoke(*token);
    std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    std::string next = site.issue_session(now_ms);
    nlohmann::json answer = {{"ok", true}, {"data", {{"currentTenantId", a.tenant_id}}}};
    ex.respond_json(200, answer.dump(),
                    {{"Set-Cookie", "em_session=" + next + "; Path=/; HttpOnly; Secure"}});
  });

  // Revocation of a browser-paired session by its sid, with that session's bearer token.
  server.fallback([&site](Exchange& ex) {
    const RecordedRequest& r = ex.request();
    constexpr std::string_view prefix = "/api/auth/sessions/";
    if (r.method == "DELETE" && r.path().starts_with(prefix)) {
      std::string sid = r.path().substr(prefix.size());
      auto bearer = request_bearer(r);
      auto owner = bearer ? site.session_sid(*bearer) : std::nullopt;
      if (!owner) {
        ex.respond_json(
            401,
            R"({"ok":false,"error":{"code":"unauthenticated","message":"Sign in to continue."}})");
      } else if (*owner != sid || !site.revoke_sid(sid)) {
        ex.respond_json(404, R"({"ok":false,"error":{"code":"not_found","message":"Not found."}})");
      } else {
        ex.respond_json(200, R"({"ok":true,"data":{"revoked":true}})");
      }
      return;
    }
    ex.respond_json(404, R"({"ok":false,"error":{"code":"not_found","message":"Not found."}})");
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
