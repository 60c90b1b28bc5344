#include "devsite/attachment_routes.h"

#include <ctime>

#include <nlohmann/json.hpp>

namespace lh::devsite {
namespace {

void refuse(Exchange& ex, int status, std::string_view code, std::string_view message) {
  ex.respond_json(
      status,
      nlohmann::json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump());
}

std::string iso_time(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

}  // namespace

void DemoAttachments::set_script(std::function<bool(Exchange&)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

int DemoAttachments::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

void DemoAttachments::answer(Exchange& ex, DemoSite& site) {
  std::function<bool(Exchange&)> script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  if (script && script(ex)) return;
  const RecordedRequest& r = ex.request();
  auto token = request_session(r);
  if (!token) token = request_bearer(r);
  if (!token || !site.session_sid(*token))
    return refuse(ex, 401, "unauthenticated", "Sign in to continue.");
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  auto text = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string();
  };
  auto count = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_number_unsigned();
  };
  if (!text("blobUrl") || !text("filename") || !text("contentType") || !text("publicId") ||
      !count("seq") || !count("size"))
    return refuse(ex, 400, "invalid_request", "Invalid attachment request.");
  std::string id;
  {
    std::lock_guard lock(mutex_);
    id = "att_" + std::to_string(++created_);
  }
  nlohmann::json attachment = {{"id", id},
                               {"filename", body["filename"]},
                               {"contentType", body["contentType"]},
                               {"size", body["size"]},
                               {"url", "/api/attachments/" + id + "/download"},
                               {"createdAt", iso_time(site.now_ms())}};
  ex.respond_json(201, nlohmann::json{{"ok", true}, {"data", {{"attachment", attachment}}}}.dump());
}

std::shared_ptr<DemoAttachments> install_attachment_routes(Server& server, DemoSite& site) {
  auto state = std::make_shared<DemoAttachments>();
  server.route("POST", "/api/attachments",
               [state, &site](Exchange& ex) { state->answer(ex, site); });
  return state;
}

}  // namespace lh::devsite
