/*
 * Simulates the blob-storage service with an in-memory map from pathnames to bytes. A single
 * authorised PUT stores a body at once, while the multipart route creates an upload, collects
 * numbered parts and joins them on complete. Both routes share the BlobStandIn's mutex-guarded
 * maps, and a handler set with script can take over one step. Multipart calls must come in order:
 * create returns the upload id and key, upload and complete send them back in headers, and
 * complete must list every uploaded part in sequence.
 */
#include "devsite/blob_routes.h"

#include <nlohmann/json.hpp>

#include "util/url.h"

namespace lh::devsite {
namespace {

// The stand-in keeps a few files only: it serves tests and a development run, not storage.
constexpr std::size_t kKeptObjects = 8;
constexpr std::size_t kKeptUploads = 8;

void refuse(Exchange& ex, int status, std::string_view code, std::string_view message) {
  ex.respond_json(status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump());
}

// Takes pathname from the query after '?'. Without a query it gives nothing, and when pathname
// appears more than once the last one wins.
std::optional<std::string> query_pathname(const RecordedRequest& r) {
  auto q = r.target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::optional<std::string> out;
  for (const auto& pair : util::parse_form_query(std::string_view(r.target).substr(q + 1)))
    if (pair.key == "pathname") out = pair.value;
  return out;
}

// Decodes %XX escapes with hex digits of either case, so "a%2Fb" becomes "a/b"; a '%' not followed
// by two hex digits is kept as it is.
std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The service refuses requests without its client token and store id.
bool authorised(Exchange& ex) {
  const auto& r = ex.request();
  const std::string* auth = r.header("authorization");
  const std::string* store = r.header("x-vercel-blob-store-id");
  // A header of just "Bearer " (seven characters) counts as no token.
  if (!auth || !auth->starts_with("Bearer ") || auth->size() == 7 || !store || store->empty()) {
    refuse(ex, 403, "forbidden", "Access denied, please provide a valid token for this resource.");
    return false;
  }
  return true;
}

// The content type comes from the x-content-type request header, else application/octet-stream.
nlohmann::json stored_answer(const RecordedRequest& r, const std::string& pathname) {
  std::string url = "https://store.blob.localhost/" + pathname;
  const std::string* type = r.header("x-content-type");
  return {{"url", url},
          {"downloadUrl", url + "?download=1"},
          {"pathname", pathname},
          {"contentType", type ? *type : "application/octet-stream"}};
}

}  // namespace

std::string blob_cert_file() {
  // Both paths come from macros fixed when the program is built.
  return LH_DEVSITE_BLOB_CERT;
}
std::string blob_key_file() {
  return LH_DEVSITE_BLOB_KEY;
}

std::optional<std::string> BlobStandIn::object(const std::string& pathname) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(pathname);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

void BlobStandIn::store(const std::string& pathname, std::string bytes) {
  std::lock_guard lock(mutex_);
  // Eviction happens only for a new pathname when eight are already kept, and it removes the first
  // pathname in key order, not the oldest. Overwriting an existing pathname never evicts.
  if (objects_.size() >= kKeptObjects && !objects_.contains(pathname))
    objects_.erase(objects_.begin());
  objects_[pathname] = std::move(bytes);
}

void BlobStandIn::script(const std::string& step, Handler handler) {
  std::lock_guard lock(mutex_);
  scripts_[step] = std::move(handler);
}

Handler BlobStandIn::scripted(const std::string& step) const {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(step);
  // An empty Handler means no script for that step, which callers test as false.
  return it == scripts_.end() ? Handler() : it->second;
}

void BlobStandIn::accept_presigned(Server& server, const std::string& path) {
  server.route("PUT", path, [this, path](Exchange& ex) {
    store(path, ex.request().body);
    ex.respond(200, {{"ETag", "\"presigned\""}}, "");
  });
}

std::shared_ptr<BlobStandIn> install_blob_routes(Server& server) {
  auto blob = std::make_shared<BlobStandIn>();

  server.route("PUT", "/api/blob/", [blob](Exchange& ex) {
    // A "put" script runs before the token check, so it answers even requests without a token.
    if (auto h = blob->scripted("put")) return h(ex);
    if (!authorised(ex)) return;
    auto pathname = query_pathname(ex.request());
    if (!pathname || pathname->empty()) return refuse(ex, 400, "bad_request", "No pathname.");
    blob->store(*pathname, ex.request().body);
    ex.respond_json(200, stored_answer(ex.request(), *pathname).dump());
  });

  server.route("POST", "/api/blob/mpu", [blob](Exchange& ex) {
    if (!authorised(ex)) return;
    const auto& r = ex.request();
    auto pathname = query_pathname(r);
    const std::string* action = r.header("x-mpu-action");
    // Multipart scripts run only after the token check. They are keyed by the x-mpu-action header
    // and run before the pathname and action are validated.
    if (auto h = action ? blob->scripted(*action) : Handler()) return h(ex);
    if (!pathname || pathname->empty() || !action)
      return refuse(ex, 400, "bad_request", "No pathname or action.");

    if (*action == "create") {
      std::string id;
      {
        std::lock_guard lock(blob->mutex_);
        // When eight uploads are open, this removes the first upload id in string order; "mpu-10"
        // sorts before "mpu-9", so that is not always the oldest.
        if (blob->uploads_.size() >= kKeptUploads) blob->uploads_.erase(blob->uploads_.begin());
        id = "mpu-" + std::to_string(++blob->next_id_);
        blob->uploads_[id] = {*pathname, *pathname, {}};
      }
      ex.respond_json(200, nlohmann::json{{"uploadId", id}, {"key", *pathname}}.dump());
      return;
    }

    const std::string* id = r.header("x-mpu-upload-id");
    const std::string* key = r.header("x-mpu-key");
    // The lock stays held from lookup through the part or complete step because it refers into
    // uploads_; each refusal unlocks before answering.
    std::unique_lock lock(blob->mutex_);
    auto it = id ? blob->uploads_.find(*id) : blob->uploads_.end();
    // The key header arrives percent-encoded and is decoded before the comparison; the query
    // pathname must also match the one given at create.
    if (it == blob->uploads_.end() || !key || percent_decode(*key) != it->second.key ||
        it->second.pathname != *pathname) {
      lock.unlock();
      return refuse(ex, 404, "not_found", "No such multipart upload.");
    }

    if (*action == "upload") {
      const std::string* number_text = r.header("x-mpu-part-number");
      // strtoul yields 0 for text that is not a number, so "0" and "abc" both get the missing-part
      // refusal.
      unsigned long number = number_text ? std::strtoul(number_text->c_str(), nullptr, 10) : 0;
      if (number == 0) {
        lock.unlock();
        return refuse(ex, 400, "bad_request", "No part number.");
      }
      std::string etag = "\"" + *id + "-part-" + std::to_string(number) + "\"";
      // Uploading the same part number again replaces its etag and bytes.
      it->second.parts[number] = {etag, r.body};
      lock.unlock();
      ex.respond_json(200, nlohmann::json{{"etag", etag}, {"partNumber", number}}.dump());
      return;
    }

    if (*action == "complete") {
      auto parts = nlohmann::json::parse(r.body, nullptr, false);
      std::string whole;
      bool ok = parts.is_array() && !parts.empty();
      unsigned long expected = 1;
      // Parts must be listed as 1, 2, 3 and so on, with matching etags. A listing of [1, 3] fails
      // at its second entry because 3 is not the expected 2.
      for (const auto& p : ok ? parts : nlohmann::json::array()) {
        if (!p.is_object()) {
          ok = false;
          break;
        }
        auto n = p.value("partNumber", 0UL);
        auto found = it->second.parts.find(n);
        if (n != expected++ || found == it->second.parts.end() ||
            p.value("etag", std::string()) != found->second.first) {
          ok = false;
          break;
        }
        whole += found->second.second;
      }
      // The count check rejects a listing that leaves out uploaded parts, for example when parts 1
      // to 3 were uploaded but only 1 and 2 are listed.
      if (!ok || it->second.parts.size() != parts.size()) {
        lock.unlock();
        return refuse(ex, 400, "bad_request", "The parts do not match the upload.");
      }
      // The upload is erased before storing, so its id cannot be completed twice; store takes the
      // mutex itself, hence the unlock first.
      blob->uploads_.erase(it);
      lock.unlock();
      blob->store(*pathname, std::move(whole));
      ex.respond_json(200, stored_answer(r, *pathname).dump());
      return;
    }
    lock.unlock();
    refuse(ex, 400, "bad_request", "Unknown action.");
  });

  return blob;
}

}  // namespace lh::devsite
