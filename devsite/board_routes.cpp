/*
 * Serves the demo board lists and issues upload targets for item attachments, either as a blob
 * token or as an S3-style presigned URL. Both forms are signed with an HMAC key made at random for
 * each DemoBoards. Tests change behaviour through setters that replace mutex-guarded fields: route
 * switches that drop or refuse a request, the target kind, the expiry, an edit of the answer and
 * the S3 base. Each handler copies its switch under the lock, runs it unlocked, checks the
 * session, then reads the boards under the lock. Every issued upload is kept for issued().
 */
#include "devsite/board_routes.h"

#include <openssl/rand.h>

#include <ctime>

#include "build_config.h"
#include "util/base64.h"
#include "util/crypto.h"
#include "util/rfc3339.h"
#include "util/uuid.h"

namespace lh::devsite {
namespace {

// This is 25 × 1024 × 1024 bytes, the 25 MB named in the refusal; a size equal to it is still
// accepted.
constexpr std::uint64_t kMaxUploadBytes = 26'214'400;

// Formats UTC time as yyyymmddThhmmssZ, which is 16 characters plus the terminator in the 20-byte
// buffer; the division drops milliseconds.
std::string compact_time(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string hex(const util::Digest256& d) {
  return util::to_hex(d);
}

// Percent-encodes a key for a URL path: '/' and unreserved characters and parentheses stay.
std::string encode_path(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Every other byte becomes %XX in upper-case hex, so a space gives %20 and a UTF-8 byte 0xC3
  // gives %C3.
  for (unsigned char c : key) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/' || c == '(' ||
                      c == ')';
    if (keep) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Gives null when v is not an object or lacks the name, so callers test presence and type in one
// place.
const nlohmann::json* member(const nlohmann::json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

// Only the archive board carries an archived time, so upload URLs for it end in 409 once the
// earlier checks pass. The trailing lists are the item seqs each board answers.
std::vector<DemoBoard> demo_boards() {
  return {
      {"board_roadmap", "roadmap", "Product roadmap", std::nullopt, true, true, {1, 2, 3}},
      {"board_archive",
       "archive-2024",
       "Archive 2024",
       "2024-12-31T17:00:00.000Z",
       true,
       true,
       {1}},
      {"board_announcements", "announcements", "Announcements", std::nullopt, true, false, {1}},
  };
}

DemoBoards::DemoBoards(std::vector<DemoBoard> boards) : boards_(std::move(boards)) {
  unsigned char key[32];
  // Aborts if the random generator fails. Because the key is fresh for each instance, its
  // signatures cannot be checked across runs or instances.
  if (RAND_bytes(key, sizeof key) != 1) std::abort();
  signing_key_.assign(reinterpret_cast<const char*>(key), sizeof key);
}

void DemoBoards::edit_board(const std::string& id, const std::function<void(DemoBoard&)>& edit) {
  std::lock_guard lock(mutex_);
  // Applies the edit to each board with that id, and does nothing when none matches. List routes
  // are fixed by the ids given at install, so an edit that changes an id makes that route answer
  // 404.
  for (auto& b : boards_)
    if (b.id == id) edit(b);
}
void DemoBoards::set_lists_switch(RouteSwitch value) {
  std::lock_guard lock(mutex_);
  lists_switch_ = std::move(value);
}
void DemoBoards::set_upload_url_switch(RouteSwitch value) {
  std::lock_guard lock(mutex_);
  upload_url_switch_ = std::move(value);
}
void DemoBoards::set_target_kind(TargetKind kind) {
  std::lock_guard lock(mutex_);
  kind_ = kind;
}
void DemoBoards::set_expires_in_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  expires_in_ms_ = ms;
}
void DemoBoards::set_upload_edit(std::function<void(nlohmann::json&)> edit) {
  std::lock_guard lock(mutex_);
  upload_edit_ = std::move(edit);
}
void DemoBoards::set_s3_base(std::string base) {
  std::lock_guard lock(mutex_);
  s3_base_ = std::move(base);
}
std::vector<IssuedUpload> DemoBoards::issued() const {
  std::lock_guard lock(mutex_);
  return issued_;
}

// True when the switch answered the exchange.
bool DemoBoards::run_switch(Exchange& ex, const RouteSwitch& sw) {
  // before_answer runs even when the switch then lets the request through.
  if (sw.before_answer) sw.before_answer(ex.request());
  if (sw.reset) {
    // reset takes precedence over refuse_status when both are set.
    ex.reset();
    return true;
  }
  if (sw.refuse_status) {
    const int status = *sw.refuse_status;
    // Any status other than 401 and 403, such as 503, gets the code unavailable.
    respond_site_error(ex, status,
                       status == 401   ? "unauthenticated"
                       : status == 403 ? "forbidden"
                                       : "unavailable",
                       "The site refused this request.");
    return true;
  }
  return false;
}

void DemoBoards::answer_list(Exchange& ex, DemoSite& site, const std::string& board_id) {
  RouteSwitch sw;
  {
    std::lock_guard lock(mutex_);
    sw = lists_switch_;
  }
  if (run_switch(ex, sw)) return;
  if (!signed_in(ex.request(), site))
    return respond_site_error(ex, 401, "unauthenticated", "Sign in to continue.");
  std::lock_guard lock(mutex_);
  for (const auto& b : boards_) {
    if (b.id != board_id) continue;
    nlohmann::json list = {{"id", b.id}, {"publicId", b.public_id}, {"name", b.name}};
    // omit_archived_at drops the key entirely; otherwise the value is the archived time or null.
    if (!b.omit_archived_at)
      list["archivedAt"] = b.archived_at ? nlohmann::json(*b.archived_at) : nullptr;
    nlohmann::json data = {{"list", list}, {"access", {{"read", b.read}, {"write", b.write}}}};
    // When items are included, the roadmap's seqs 1, 2 and 3 become the titles Item 1, Item 2 and
    // Item 3.
    if (!b.omit_items) {
      nlohmann::json items = nlohmann::json::array();
      for (auto seq : b.item_seqs)
        items.push_back({{"seq", seq}, {"title", "Item " + std::to_string(seq)}});
      data["items"] = std::move(items);
    }
    ex.respond_json(200, nlohmann::json{{"ok", true}, {"data", data}}.dump());
    return;
  }
  // Reached when no board carries the route's id, for example after edit_board has renamed it.
  respond_site_error(ex, 404, "not_found", "Not found.");
}

void DemoBoards::answer_upload_url(Exchange& ex, DemoSite& site) {
  RouteSwitch sw;
  {
    std::lock_guard lock(mutex_);
    sw = upload_url_switch_;
  }
  if (run_switch(ex, sw)) return;
  if (!signed_in(ex.request(), site))
    return respond_site_error(ex, 401, "unauthenticated", "Sign in to continue.");
  auto body = nlohmann::json::parse(ex.request().body, nullptr, false);
  const nlohmann::json* public_id = member(body, "publicId");
  const nlohmann::json* seq = member(body, "seq");
  const nlohmann::json* filename = member(body, "filename");
  const nlohmann::json* content_type = member(body, "contentType");
  const nlohmann::json* size = member(body, "size");
  // seq and size must be non-negative integers. A negative or fractional number gives 400, as does
  // a wrong type or a body that does not parse.
  if (!public_id || !public_id->is_string() || !seq || !seq->is_number_unsigned() || !filename ||
      !filename->is_string() || !content_type || !content_type->is_string() || !size ||
      !size->is_number_unsigned())
    return respond_site_error(ex, 400, "invalid_request", "Invalid upload request.");
  if (size->get<std::uint64_t>() > kMaxUploadBytes)
    return respond_site_error(ex, 413, "file_too_large", "Files can be at most 25 MB.");

  std::unique_lock lock(mutex_);
  const DemoBoard* board = nullptr;
  for (const auto& b : boards_)
    if (b.public_id == public_id->get<std::string>()) board = &b;
  if (!board) return respond_site_error(ex, 404, "not_found", "Not found.");
  bool has_item = false;
  for (auto s : board->item_seqs) has_item = has_item || s == seq->get<std::uint64_t>();
  if (!has_item) return respond_site_error(ex, 404, "not_found", "Not found.");
  if (!board->write)
    return respond_site_error(ex, 403, "forbidden", "You cannot change this board.");
  if (board->archived_at)
    return respond_site_error(ex, 409, "board_archived", "This board is archived.");

  auto id = util::uuid_v4();
  if (!id) return respond_site_error(ex, 500, "internal", "Try again.");
  std::string name = filename->get<std::string>();
  // Spaces in the filename become dashes, so "my file.png" yields a key ending in "-my-file.png"
  // under att/<tenant id>/<uuid>.
  for (char& c : name)
    if (c == ' ') c = '-';
  IssuedUpload issued;
  issued.key = "att/" + site.account().tenant_id + "/" + *id + "-" + name;
  issued.content_type = content_type->get<std::string>();
  issued.size = size->get<std::uint64_t>();
  const std::int64_t now = site.now_ms();
  // expires_in_ms_ is read under the lock and added to the site's clock.
  issued.expires_at_ms = now + expires_in_ms_;

  nlohmann::json upload = {
      {"key", issued.key},
      {"expiresAt", util::unix_ms_to_rfc3339(issued.expires_at_ms).value_or("")}};
  if (kind_ == TargetKind::VercelBlob) {
    issued.kind = "vercel_blob";
    nlohmann::json claims = {{"pathname", issued.key},
                             {"allowedContentTypes", {issued.content_type}},
                             {"maximumSizeInBytes", issued.size},
                             {"validUntil", issued.expires_at_ms},
                             {"addRandomSuffix", false},
                             {"allowOverwrite", false}};
    // The blob token signs the base64 of the claims JSON. The hex HMAC of that payload is joined
    // to it with a dot, base64-encoded again, and prefixed with the build's token prefix, the
    // store id and an underscore.
    const std::string payload = util::base64_encode(claims.dump());
    const std::string signature = hex(util::hmac_sha256(signing_key_, payload));
    issued.token = std::string(build::kBlobClientTokenPrefix) + store_id_ + "_" +
                   util::base64_encode(signature + "." + payload);
    upload["kind"] = "vercel_blob";
    upload["token"] = issued.token;
  } else {
    issued.kind = "s3";
    const std::string date = compact_time(now);
    // The scope starts with the yyyymmdd part of the compact date, and the credential reuses those
    // eight characters.
    const std::string scope = date.substr(0, 8) + "/us-east-1/s3/aws4_request";
    // X-Amz-Expires is in whole seconds, so an expiry of 900000 ms gives 900.
    std::string url = s3_base_ + "/" + encode_path(issued.key) +
                      "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=DEMOACCESSKEY%2F" +
                      scope.substr(0, 8) + "%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=" + date +
                      "&X-Amz-Expires=" + std::to_string(expires_in_ms_ / 1000) +
                      "&X-Amz-SignedHeaders=content-type%3Bhost";
    // The signature is the hex HMAC of the URL built so far, using the instance key.
    url += "&X-Amz-Signature=" + hex(util::hmac_sha256(signing_key_, url));
    issued.url = url;
    upload["kind"] = "s3";
    upload["url"] = url;
    upload["headers"] = {{"Content-Type", issued.content_type}};
  }
  // upload_edit_ changes only the answer; issued_ records the values as built, so a test can
  // compare the two.
  if (upload_edit_) upload_edit_(upload);
  issued_.push_back(issued);
  // Unlocks before sending so that a slow client does not hold up other handlers and setters.
  lock.unlock();
  ex.respond_json(200, nlohmann::json{{"ok", true}, {"data", {{"upload", upload}}}}.dump());
}

std::shared_ptr<DemoBoards> install_board_routes(Server& server, DemoSite& site,
                                                 std::vector<DemoBoard> boards) {
  // DemoBoards gets its own copy of the boards, and the loop then registers one GET per id from
  // the list passed in. site is captured by reference and must outlive the server's routes.
  auto state = std::make_shared<DemoBoards>(boards);
  for (const auto& b : boards) {
    server.route("GET", "/api/lists/" + b.id,
                 [state, &site, id = b.id](Exchange& ex) { state->answer_list(ex, site, id); });
  }
  server.route("POST", "/api/attachments/upload_url",
               [state, &site](Exchange& ex) { state->answer_upload_url(ex, site); });
  return state;
}

}  // namespace lh::devsite
