/*
 * Serves the demo workspace's upload routes and checks each multipart body by replaying the
 * recorded request through cpp-httplib's request reader and multipart parser. Each form route
 * checks the session, parses and checks the body with read_form, applies the refusal switch,
 * records the upload and answers through accept, which may first wait on a latch. FormUploads
 * keeps the uploads, the latch and the intent sets under one mutex. issue_intent adds one PUT
 * route per intent, using the server and site that install_form_upload_routes sets.
 */
#include "devsite/form_upload_routes.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <array>

#include <nlohmann/json.hpp>

#include "util/crypto.h"

namespace lh::devsite {
namespace {

// The request as received, offered to cpp-httplib's request reader as its connection.
class ReplayStream final : public httplib::Stream {
 public:
  ReplayStream(std::string_view head, std::string_view body) : head_(head), body_(body) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    // Serves the head and then the body as one byte sequence. A read near the end of the head
    // stops there, and once both are used, read returns 0.
    std::string_view& from = pos_ < head_.size() ? head_ : body_;
    std::size_t offset = pos_ < head_.size() ? pos_ : pos_ - head_.size();
    std::size_t n = std::min(size, from.size() - offset);
    std::copy_n(from.data() + offset, n, ptr);
    pos_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char*, size_t size) override { return ssize_t(size); }  // answer unused
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 443;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view head_;
  std::string_view body_;
  std::size_t pos_ = 0;
};

// The library's server, used only for its request reader and multipart parser.
class FormReader final : public httplib::Server {
 public:
  std::expected<ParsedForm, std::string> read(const RecordedRequest& request) {
    std::optional<std::expected<ParsedForm, std::string>> result;
    // The handler is registered for any path but only for POST. For another method, or a request
    // the reader refuses, it never runs and result stays empty.
    Post(".*", [&](const httplib::Request& req, httplib::Response&,
                   const httplib::ContentReader& content) {
      if (!req.is_multipart_form_data()) {
        result = std::unexpected(std::string("not a multipart/form-data body"));
        return;
      }
      ParsedForm form;
      // A part header opens a new FormPart, and content bytes go to the newest one. Bytes before
      // any part header fail the parse.
      bool whole = content(
          [&](const httplib::MultipartFormData& part) {
            FormPart p;
            p.name = part.name;
            // The library leaves the filename empty when the parameter is absent.
            if (!part.filename.empty()) p.file_name = part.filename;
            p.content_type = part.content_type;
            form.parts.push_back(std::move(p));
            return true;
          },
          [&](const char* data, size_t n) {
            if (form.parts.empty()) return false;
            form.parts.back().content.append(data, n);
            return true;
          });
      if (!whole) {
        result = std::unexpected(std::string("the multipart parser refused the body"));
        return;
      }
      const std::string type = req.get_header_value("Content-Type");
      auto at = type.find("boundary=");
      // Everything after "boundary=" is taken, later parameters included. read_form then requires
      // the whole header to equal the type plus this boundary.
      form.boundary = at == std::string::npos ? std::string() : type.substr(at + 9);
      result = std::move(form);
    });
    ReplayStream stream(request.raw_head, request.body);
    bool closed = false;
    // The handler runs inside this call, so result is set, if at all, before it returns.
    process_request(stream, true, closed, nullptr);
    if (!result) return std::unexpected(std::string("the request reader refused the request"));
    return std::move(*result);
  }
};

// Empty text passes; read_form calls this only after its length check.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  return util::to_hex(util::sha256(bytes));
}

void fail(Exchange& ex, int status, std::string_view code, std::string_view message) {
  HeaderList extra;
  // This also covers conversations_status, so a 503 conversation list carries Retry-After too.
  if (status == 429 || status == 503) extra.emplace_back("Retry-After", "30");
  respond_site_error(ex, status, code, message, extra);
}

void unauthenticated(Exchange& ex) {
  fail(ex, 401, "unauthenticated", "Sign in to continue.");
}

// The body parsed and checked: the Content-Type header is exactly the multipart type with a
// boundary of the prefix and 32 hex digits, the non-file parts are `keys` in order and the last
// part is the file with a name and a type.
std::expected<ReceivedUpload, std::string> read_form(const RecordedRequest& request,
                                                     std::string_view kind, std::string_view prefix,
                                                     const std::vector<std::string>& keys) {
  // The checks run in order: one Content-Type, the parse, the exact header, the boundary shape,
  // the part count, then each part. The first failure gives the reason sent with the 400.
  if (request.header_count("content-type") != 1) return std::unexpected("one Content-Type");
  auto form = parse_multipart_request(request);
  if (!form) return std::unexpected(form.error());
  const std::string& b = form->boundary;
  if (*request.header("content-type") != "multipart/form-data; boundary=" + b)
    return std::unexpected("Content-Type is not multipart/form-data; boundary=<boundary>");
  // For "lanternhook-chat-" (17 bytes) the boundary is 49 bytes long. The brand prefix
  // "lanternhook-" needs 44 bytes, so a chat boundary never passes there.
  if (b.size() != prefix.size() + 32 || !b.starts_with(prefix) ||
      !is_lower_hex(std::string_view(b).substr(prefix.size())))
    return std::unexpected("unexpected boundary " + b);
  if (form->parts.size() != keys.size() + 1) return std::unexpected("unexpected number of parts");
  ReceivedUpload out;
  out.kind = std::string(kind);
  out.path = request.path();
  out.boundary = b;
  // Field parts must match keys by name and position and carry neither a filename nor a type. The
  // file part must come last.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const FormPart& p = form->parts[i];
    if (p.name != keys[i] || p.file_name || !p.content_type.empty())
      return std::unexpected("unexpected field part " + p.name);
    out.fields.emplace_back(p.name, p.content);
  }
  const FormPart& file = form->parts.back();
  if (file.name != "file" || !file.file_name || file.content_type.empty())
    return std::unexpected("the last part is not the file");
  out.file_name = *file.file_name;
  out.file_type = file.content_type;
  out.size = file.content.size();
  out.sha256 = sha256_hex(file.content);
  return out;
}

// The list has three entries, or four for ListedTwice: the demo conversation, the team room whose
// only member is the helper, and an entry without an id. MemberListedTwice gives the members me,
// helper, me.
nlohmann::json conversation_list(ConversationList shape, const DemoAccount& a) {
  nlohmann::json me = {{"userId", a.user_id}, {"name", a.name}};
  nlohmann::json helper = {{"userId", "user_helper"}, {"name", "Helper"}};
  nlohmann::json members = nlohmann::json::array({me, helper});
  if (shape == ConversationList::NotMember) members = nlohmann::json::array({helper});
  if (shape == ConversationList::MemberListedTwice) members.push_back(me);
  nlohmann::json demo = {
      {"id", kUploadConversationId}, {"title", "Demo conversation"}, {"members", members}};
  nlohmann::json conversations = nlohmann::json::array(
      {demo,
       {{"id", kOtherConversationId}, {"title", "Team room"}, {"members", {helper}}},
       {{"title", "An entry without an id"}}});
  if (shape == ConversationList::ListedTwice) conversations.push_back(demo);
  return {{"ok", true},
          {"data",
           {{"currentUserId", shape == ConversationList::OtherUser ? "user_other" : a.user_id},
            {"tenantId", a.tenant_id},
            {"conversations", conversations}}}};
}

// Answers an accepted upload: held while a latch is set, refused while a status is switched on.
void accept(Exchange& ex, std::shared_ptr<Latch> hold, int status, nlohmann::json data) {
  // The upload is recorded before this wait, so tests see it in received() while its answer is
  // held.
  if (hold) ex.wait(*hold);
  ex.respond_json(status, nlohmann::json{{"ok", true}, {"data", std::move(data)}}.dump());
}

nlohmann::json file_json(const ReceivedUpload& u) {
  return {
      {"fileName", u.file_name}, {"mimeType", u.file_type}, {"size", u.size}, {"sha256", u.sha256}};
}

}  // namespace

std::expected<ParsedForm, std::string> parse_multipart_request(const RecordedRequest& request) {
  // One parse at a time: the library keeps function-local statics, and its build is not one that
  // ThreadSanitizer can follow, so their first use is ordered by this mutex instead.
  static std::mutex parsing;
  std::lock_guard lock(parsing);
  return FormReader().read(request);
}

void FormUploads::hold_answers(std::shared_ptr<Latch> latch) {
  std::lock_guard lock(mutex_);
  hold_ = std::move(latch);
}

std::shared_ptr<Latch> FormUploads::hold() const {
  std::lock_guard lock(mutex_);
  return hold_;
}

std::vector<ReceivedUpload> FormUploads::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t FormUploads::received_count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

void FormUploads::record(ReceivedUpload upload) {
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(upload));
}

bool FormUploads::take_intent(const std::string& intent) {
  std::lock_guard lock(mutex_);
  // An intent takes one file. After the first success it stays open but is also marked used, so
  // later calls fail.
  if (!open_intents_.contains(intent) || used_intents_.contains(intent)) return false;
  used_intents_.insert(intent);
  return true;
}

std::string FormUploads::issue_intent() {
  std::array<unsigned char, 16> raw{};
  // If the random source fails, the empty string is returned and no route is added.
  if (RAND_bytes(raw.data(), int(raw.size())) != 1) return {};
  std::string intent = "kui_";
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two hex digits, high nibble first, so byte 0x3c gives "3c" and 16 bytes give
  // the 32 digits after "kui_".
  for (unsigned char c : raw) {
    intent += kHex[c >> 4];
    intent += kHex[c & 15];
  }
  {
    std::lock_guard lock(mutex_);
    open_intents_.insert(intent);
  }
  DemoSite& site = *site_;
  // The route holds a shared_ptr to this object, so the object lives as long as the route. The
  // route is added outside the lock.
  server_->route("PUT", "/api/attachments/upload/" + intent,
                 [self = shared_from_this(), &site, intent](Exchange& ex) {
                   const RecordedRequest& r = ex.request();
                   if (!signed_in(r, site)) return unauthenticated(ex);
                   const std::string* type = r.header("content-type");
                   // The count is checked first, so type is dereferenced only when exactly one
                   // header exists.
                   if (r.header_count("content-type") != 1 || type->empty() || r.body.empty())
                     return fail(ex, 400, "invalid_upload", "The file or its type is missing.");
                   // Bad requests and refusals come before take_intent, so they leave the intent
                   // free for a retry; only the first accepted PUT uses it.
                   if (int status = self->refuse_uploads.load())
                     return fail(ex, status, "upload_refused", "The site refused this upload.");
                   if (!self->take_intent(intent))
                     return fail(ex, 409, "intent_used",
                                 "This upload intent already took its file.");
                   ReceivedUpload u;
                   u.kind = "knowledge";
                   u.path = r.path();
                   u.file_type = *type;
                   u.size = r.body.size();
                   u.sha256 = sha256_hex(r.body);
                   self->record(u);
                   nlohmann::json data = file_json(u);
                   // Knowledge files have no file name, so the empty fileName is dropped and the
                   // answer names the intent instead.
                   data.erase("fileName");
                   data["intentId"] = intent;
                   data["status"] = "processing";
                   accept(ex, self->hold(), 200, std::move(data));
                 });
  return intent;
}

std::shared_ptr<FormUploads> install_form_upload_routes(Server& server, DemoSite& site,
                                                        std::shared_ptr<FormUploads> uploads) {
  uploads->server_ = &server;
  uploads->site_ = &site;
  std::shared_ptr<FormUploads> u = uploads;

  server.route("GET", "/api/chat/conversations", [u, &site](Exchange& ex) {
    if (!signed_in(ex.request(), site)) return unauthenticated(ex);
    if (int status = u->conversations_status.load(); status != 200)
      return fail(ex, status, "conversations_unavailable", "Conversations are unavailable.");
    ex.respond_json(200, conversation_list(u->conversations.load(), site.account()).dump());
  });

  server.route("POST",
               std::string("/api/chat/conversations/") + kUploadConversationId + "/attachments",
               [u, &site](Exchange& ex) {
                 if (!signed_in(ex.request(), site)) return unauthenticated(ex);
                 auto upload = read_form(ex.request(), "chat", "lanternhook-chat-", {});
                 if (!upload) return fail(ex, 400, "invalid_upload", upload.error());
                 // The switch is read after the body check, so a malformed body still gets 400
                 // while uploads are refused.
                 if (int status = u->refuse_uploads.load())
                   return fail(ex, status, "upload_refused", "The site refused this upload.");
                 u->record(*upload);
                 nlohmann::json attachment = file_json(*upload);
                 // The id is "att_" plus the first 12 hex digits of the file's SHA-256, so the
                 // same bytes always get the same id.
                 attachment["id"] = "att_" + upload->sha256.substr(0, 12);
                 attachment["conversationId"] = kUploadConversationId;
                 accept(ex, u->hold(), 201, {{"attachment", attachment}});
               });

  server.route("POST", "/api/pages/assets", [u, &site](Exchange& ex) {
    if (!signed_in(ex.request(), site)) return unauthenticated(ex);
    auto upload = read_form(ex.request(), "page", "lanternhook-page-", {"pageId"});
    if (!upload) return fail(ex, 400, "invalid_upload", upload.error());
    if (int status = u->refuse_uploads.load())
      return fail(ex, status, "upload_refused", "The site refused this upload.");
    u->record(*upload);
    nlohmann::json asset = file_json(*upload);
    asset["pageId"] = upload->fields[0].second;
    // The URL joins pageId and the file name as sent, without escaping.
    asset["url"] = "/assets/pages/" + upload->fields[0].second + "/" + upload->file_name;
    accept(ex, u->hold(), 201, {{"asset", asset}});
  });

  server.route("POST", "/api/settings/brand/assets/upload", [u, &site](Exchange& ex) {
    const RecordedRequest& r = ex.request();
    if (!signed_in(r, site)) return unauthenticated(ex);
    const std::string* key = r.header("idempotency-key");
    // The key must be present, non-empty and sent only once; this is checked before the body is
    // read.
    if (!key || key->empty() || r.header_count("idempotency-key") != 1)
      return fail(ex, 400, "idempotency_key_required", "An Idempotency-Key header is required.");
    auto upload = read_form(r, "brand", "lanternhook-", {"name", "altText", "isDecorative"});
    if (!upload) return fail(ex, 400, "invalid_upload", upload.error());
    const std::string& decorative = upload->fields[2].second;
    // Only the exact texts "true" and "false" pass; the answer turns them into a JSON boolean.
    if (decorative != "true" && decorative != "false")
      return fail(ex, 400, "invalid_upload", "isDecorative is true or false.");
    if (int status = u->refuse_uploads.load())
      return fail(ex, status, "upload_refused", "The site refused this upload.");
    // The key as it arrived, blanks included (the server keeps the raw head).
    const std::string line = "\r\nIdempotency-Key: ";
    // The search is exact and case-sensitive, with one space after the colon. A lower-case name or
    // other spacing falls back to the parsed value. When found, the value runs to the next CR LF,
    // so "Idempotency-Key:  k1 " records " k1 ".
    auto at = r.raw_head.find(line);
    upload->idempotency_key =
        at == std::string::npos
            ? *key
            : r.raw_head.substr(at + line.size(),
                                r.raw_head.find("\r\n", at + line.size()) - at - line.size());
    u->record(*upload);
    nlohmann::json asset = file_json(*upload);
    asset["name"] = upload->fields[0].second;
    asset["altText"] = upload->fields[1].second;
    asset["isDecorative"] = decorative == "true";
    accept(ex, u->hold(), 201, {{"asset", asset}});
  });
  // Returns the same object passed in, now bound to this server and site.
  return uploads;
}

}  // namespace lh::devsite
