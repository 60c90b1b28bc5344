#pragma once
// The wire side of a board file's transfer: one PUT, or a multipart upload (create, 8 MiB parts,
// complete) to the blob-storage service, or one PUT to a presigned URL. Each transfer has its own
// client, pinned to the public addresses its host resolved to. The caller's checks run before the
// requests: the guard before every one, the part checks before each part and the completion.
// Every failure here is the board upload message; a check's failure keeps its own text.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"
#include "net/pinned_transfer.h"
#include "util/url.h"

namespace lh::board_upload {

using Check = std::function<std::expected<void, std::string>()>;

struct BlobTransferChecks {
  Check guard;        // before every request to blob storage
  Check part_checks;  // before each part and before the complete request
};

struct BlobFile {
  std::string_view pathname;   // the reserved upload key
  std::string_view mime_type;  // the reserved MIME type
  std::span<const std::uint8_t> bytes;
};

// To the blob-storage service with its client token and store id: one PUT below 5,242,880 bytes,
// multipart from there on. `api_base` empty: this build's service.
std::expected<void, std::string> send_to_blob_storage(std::string_view token,
                                                      std::string_view store_id,
                                                      const BlobFile& file,
                                                      const net::TransferNetwork& network,
                                                      const BlobTransferChecks& checks,
                                                      std::string_view api_base = {});

// One PUT of the whole file to a presigned URL with its headers; any 2xx answer is success and its
// body is not read.
std::expected<void, std::string> send_to_presigned_url(const util::Url& url,
                                                       const net::Headers& headers,
                                                       std::span<const std::uint8_t> bytes,
                                                       const net::TransferNetwork& network,
                                                       const Check& guard);

}  // namespace lh::board_upload
