#pragma once
// The confirmation of a board attachment: POST /api/attachments creates the attachment from a
// stored blob and answers it. Tests hold the DemoAttachments of their own install to answer in
// their own way (a refusal, a wrong field, a session change while the request runs).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devsite/server.h"
#include "devsite/site_routes.h"

namespace lh::devsite {

class DemoAttachments {
 public:
  // Runs first for every confirmation; true when it has answered the request itself.
  void set_script(std::function<bool(Exchange&)> script);
  // Attachments created so far.
  int created() const;

  void answer(Exchange& ex, DemoSite& site);

 private:
  mutable std::mutex mutex_;
  std::function<bool(Exchange&)> script_;
  int created_ = 0;
};

std::shared_ptr<DemoAttachments> install_attachment_routes(Server& server, DemoSite& site);

}  // namespace lh::devsite
