#pragma once
// The form uploads of the demo workspace: the chat conversation list and attachments to the demo
// conversation, page logos, brand assets and knowledge files for upload intents. Multipart bodies
// are read back with cpp-httplib's own multipart parser, never with the program's builder, and
// checked part by part. Every accepted upload is kept (names, fields, size, SHA-256) for tests, and
// switches let tests make the routes answer the refusals the uploads must handle.
#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "devsite/server.h"
#include "devsite/site_routes.h"

namespace lh::devsite {

inline constexpr char kUploadConversationId[] = "conv_demo";
inline constexpr char kOtherConversationId[] = "conv_team";

// One part of a multipart body as the parser gave it.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;  // only for parts with a filename parameter
  std::string content_type;              // empty when the part had none
  std::string content;
};

struct ParsedForm {
  std::string boundary;
  std::vector<FormPart> parts;  // in body order
};

// Parses the request's multipart/form-data body with cpp-httplib's parser (the request as received,
// head and body, fed to the library's own request reader). Fails for another content type, a body
// the parser does not accept in full, or more than one Content-Type header.
std::expected<ParsedForm, std::string> parse_multipart_request(const RecordedRequest& request);

struct ReceivedUpload {
  std::string kind;  // "chat", "page", "brand" or "knowledge"
  std::string path;
  std::string boundary;                                     // empty for knowledge files
  std::vector<std::pair<std::string, std::string>> fields;  // non-file parts, in order
  std::string file_name;
  std::string file_type;
  std::size_t size = 0;
  std::string sha256;  // lower-case hex of the file's bytes as received
  std::optional<std::string> idempotency_key;
};

// What the conversation list shows for the demo conversation.
enum class ConversationList {
  Member,             // the demo user is one of its two members
  NotMember,          // the demo user is not among its members
  ListedTwice,        // the conversation appears twice
  MemberListedTwice,  // the demo user appears twice among its members
  OtherUser,          // the list is another user's
};

class FormUploads : public std::enable_shared_from_this<FormUploads> {
 public:
  // 200: the list as `conversations` says; another status: an error answer with that status.
  std::atomic<int> conversations_status{200};
  std::atomic<ConversationList> conversations{ConversationList::Member};
  // Non-zero: every upload route answers that status with an upload_refused error (429 and 503
  // with Retry-After: 30), after reading and checking the body.
  std::atomic<int> refuse_uploads{0};

  // While set, an accepted upload is recorded at once and answered only after the latch is
  // released.
  void hold_answers(std::shared_ptr<Latch> latch);
  std::vector<ReceivedUpload> received() const;
  std::size_t received_count() const;

  // A fresh upload intent ("kui_" + 32 hex digits) with its PUT route; it takes one file. Only
  // after install_form_upload_routes.
  std::string issue_intent();

 private:
  friend std::shared_ptr<FormUploads> install_form_upload_routes(Server&, DemoSite&,
                                                                 std::shared_ptr<FormUploads>);
  void record(ReceivedUpload upload);
  std::shared_ptr<Latch> hold() const;
  // False when the intent is unknown or already took its file; marks it used otherwise.
  bool take_intent(const std::string& intent);

  Server* server_ = nullptr;
  DemoSite* site_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<ReceivedUpload> received_;
  std::shared_ptr<Latch> hold_;
  std::set<std::string> open_intents_;
  std::set<std::string> used_intents_;
};

// Later routes win: a test installs its own record by calling this again.
std::shared_ptr<FormUploads> install_form_upload_routes(
    Server& server, DemoSite& site,
    std::shared_ptr<FormUploads> uploads = std::make_shared<FormUploads>());

}  // namespace lh::devsite
