#pragma once
// Where a reserved board file goes (UploadTarget) and the checks of what the site issued for it:
// the upload key, the expiry window, the blob-storage client token and the S3 presigned URL.
// Pure: no network, no lock, no state. A refusal says nothing about which rule failed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "uploads/board/metadata.h"
#include "util/url.h"

namespace lh::board_upload {

inline constexpr std::size_t kMaxTargetTextBytes = 16'384;  // token and URL
inline constexpr std::int64_t kMaxExpiryAheadMs = 960'000;  // 16 minutes

// A client upload token of the blob-storage service, exactly as the site sent it.
struct VercelBlobTarget {
  std::string token;
  std::string store_id;  // 1 to 100 ASCII letters and digits, taken from the token
  bool operator==(const VercelBlobTarget&) const = default;
};

// A presigned PUT: the URL parsed once (send exactly this), and its one header.
struct S3Target {
  util::Url url;
  net::Headers headers;  // exactly {"Content-Type", the Metadata's mimeType}
};

struct UploadTarget {
  std::variant<VercelBlobTarget, S3Target> kind;

  bool is_vercel_blob() const { return std::holds_alternative<VercelBlobTarget>(kind); }
  bool is_s3() const { return std::holds_alternative<S3Target>(kind); }
  const VercelBlobTarget* vercel_blob() const { return std::get_if<VercelBlobTarget>(&kind); }
  const S3Target* s3() const { return std::get_if<S3Target>(&kind); }
};

struct ParsedTarget {
  UploadTarget target;
  std::string key;  // the upload key: the record's pathname
  std::int64_t expires_at_ms = 0;
};

// "att/" + tenantId + "/" + a canonical UUID + "-" + the file name with every blank as "-".
bool is_board_upload_key(std::string_view key, const Metadata& metadata);

// Reads body.data.upload of a reservation answer against the reserved Metadata and the time the
// answer arrived. `token_prefix` is the blob-storage service's client-token marker (a setting).
std::optional<ParsedTarget> parse_board_upload_target(const nlohmann::json& body,
                                                      const Metadata& metadata, std::int64_t now_ms,
                                                      std::string_view token_prefix);

// The store id of a client token whose claims allow exactly this key, type, size and expiry.
std::optional<std::string> validate_blob_client_token(std::string_view token,
                                                      const Metadata& metadata,
                                                      std::string_view key,
                                                      std::int64_t expires_at_ms,
                                                      std::string_view token_prefix);

// A plain HTTPS AWS Signature Version 4 presigned URL whose path ends with "/" + key.
std::optional<util::Url> validate_presigned_url(std::string_view url, std::string_view key);

}  // namespace lh::board_upload
