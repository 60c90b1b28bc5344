#pragma once
// The demo workspace's boards and the board upload reservation: GET /api/lists/<board> and
// POST /api/attachments/upload_url, answering with a blob-storage client token or an S3 presigned
// URL. Tests hold the DemoBoards of their own install to flip its switches (each refusal the
// program must handle) and to read what it issued.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devsite/server.h"
#include "devsite/site_routes.h"

namespace lh::devsite {

struct DemoBoard {
  std::string id;
  std::string public_id;
  std::string name;
  std::optional<std::string> archived_at;  // none: JSON null
  bool read = true;
  bool write = true;
  std::vector<std::uint64_t> item_seqs;
  bool omit_archived_at = false;  // the answer lacks "archivedAt"
  bool omit_items = false;        // the answer lacks "items"
};

// The boards of the demo workspace: board_roadmap (public id "roadmap", items 1 to 3), the
// archived board_archive ("archive-2024", item 1) and the read-only board_announcements
// ("announcements", item 1).
std::vector<DemoBoard> demo_boards();

// A reservation the site issued.
struct IssuedUpload {
  std::string key;
  std::string kind;  // "vercel_blob" or "s3"
  std::string content_type;
  std::uint64_t size = 0;
  std::int64_t expires_at_ms = 0;
  std::string token;  // vercel_blob
  std::string url;    // s3
};

// What a route answers instead of its usual answer.
struct RouteSwitch {
  // {"ok": false, "error": ...} with this status (200: a 200 whose "ok" is false).
  std::optional<int> refuse_status;
  // The connection is reset instead of answered.
  bool reset = false;
  // Runs before the answer is decided (a test changes the session here, for instance).
  std::function<void(const RecordedRequest&)> before_answer;
};

class DemoBoards {
 public:
  enum class TargetKind { VercelBlob, S3 };

  explicit DemoBoards(std::vector<DemoBoard> boards);

  // Changes a board (its archive time, access, items, omitted members).
  void edit_board(const std::string& id, const std::function<void(DemoBoard&)>& edit);
  void set_lists_switch(RouteSwitch value);
  void set_upload_url_switch(RouteSwitch value);
  void set_target_kind(TargetKind kind);
  // How far after the answer the reservation expires (default 15 minutes).
  void set_expires_in_ms(std::int64_t ms);
  // Edits data.upload of a reservation answer before it is sent (a test breaks one rule).
  void set_upload_edit(std::function<void(nlohmann::json& upload)> edit);
  // Base of the S3 presigned URLs (default https://uploads.lanternhook.test/demo-bucket).
  void set_s3_base(std::string base);

  std::vector<IssuedUpload> issued() const;
  // The blob store id in the client tokens, and the key that signs their payloads.
  const std::string& store_id() const { return store_id_; }
  const std::string& token_signing_key() const { return signing_key_; }

  // Route bodies.
  void answer_list(Exchange& ex, DemoSite& site, const std::string& board_id);
  void answer_upload_url(Exchange& ex, DemoSite& site);

 private:
  bool run_switch(Exchange& ex, const RouteSwitch& sw);

  mutable std::mutex mutex_;
  std::vector<DemoBoard> boards_;
  RouteSwitch lists_switch_;
  RouteSwitch upload_url_switch_;
  TargetKind kind_ = TargetKind::VercelBlob;
  std::int64_t expires_in_ms_ = 15 * 60 * 1000;
  std::function<void(nlohmann::json&)> upload_edit_;
  std::string s3_base_ = "https://uploads.lanternhook.test/demo-bucket";
  std::vector<IssuedUpload> issued_;
  std::string store_id_ = "lhDemoStore1";
  std::string signing_key_;  // random per process
};

// Routes GET /api/lists/<id> for each board and POST /api/attachments/upload_url to a new
// DemoBoards; a later install replaces an earlier one's routes.
std::shared_ptr<DemoBoards> install_board_routes(Server& server, DemoSite& site,
                                                 std::vector<DemoBoard> boards = demo_boards());

}  // namespace lh::devsite
