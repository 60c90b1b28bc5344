/*
 * Answers POST /api/attachments for a signed-in session by checking the JSON body's fields and
 * returning a new attachment record with a counter-based id. A test script set through set_script
 * may answer first instead. The script and the counter sit behind one mutex, and
 * install_attachment_routes hands the same state to the route and to the caller.
 */
#include "devsite/attachment_routes.h"

#include <nlohmann/json.hpp>

#include "util/rfc3339.h"

namespace lh::devsite {

void DemoAttachments::set_script(std::function<bool(Exchange&)> script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

int DemoAttachments::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

void DemoAttachments::answer(Exchange& ex, DemoSite& site) {
  // The script is copied under the lock and run outside it, so a script may itself call set_script
  // or created without deadlocking.
  std::function<bool(Exchange&)> script;
  {
    std::lock_guard lock(mutex_);
    script = script_;
  }
  if (script && script(ex)) return;
  const RecordedRequest& r = ex.request();
  if (!signed_in(r, site))
    return respond_site_error(ex, 401, "unauthenticated", "Sign in to continue.");
  // Parsing with exceptions off turns malformed JSON into a discarded value. That value fails
  // every field check below, so the request ends in 400.
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  auto text = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_string();
  };
  auto count = [&](const char* key) {
    return body.is_object() && body.contains(key) && body[key].is_number_unsigned();
  };
  if (!text("blobUrl") || !text("filename") || !text("contentType") || !text("publicId") ||
      !count("seq") || !count("size"))
    return respond_site_error(ex, 400, "invalid_request", "Invalid attachment request.");
  // The counter grows only after validation, so refused requests use no id; the first accepted
  // request gets att_1.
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
                               {"createdAt", util::unix_ms_to_rfc3339(site.now_ms()).value_or("")}};
  ex.respond_json(201, nlohmann::json{{"ok", true}, {"data", {{"attachment", attachment}}}}.dump());
}

std::shared_ptr<DemoAttachments> install_attachment_routes(Server& server, DemoSite& site) {
  auto state = std::make_shared<DemoAttachments>();
  server.route("POST", "/api/attachments",
               [state, &site](Exchange& ex) { state->answer(ex, site); });
  return state;
}

}  // namespace lh::devsite
