#pragma once
// One upload request with the origin's stored credential, if any: the page logo, brand asset and
// knowledge file uploads send their body this way and answer with the site's answer.
#include <expected>
#include <optional>
#include <string>

#include "site_api/answer.h"
#include "site_api/services.h"

namespace lh::form_upload {

struct UploadRequest {
  std::string method;  // POST or PUT
  std::string path;    // appended to the origin as it is (callers pass checked paths only)
  std::string content_type;
  std::optional<std::string> idempotency_key;  // sent as it is
  std::string body;
};

// Reads the origin's credential (a paired session first, else em_session; none is no failure),
// builds the request on the shared site client, attaches the credential when there is one, sends
// it and hands the answer to the answer routine. A request that cannot be sent or whose answer
// head does not arrive fails with "CRM service is unavailable". Takes no lock of its own.
std::expected<site_api::ApiResult, std::string> send_upload_request(site_api::Services& s,
                                                                    UploadRequest request);

}  // namespace lh::form_upload
