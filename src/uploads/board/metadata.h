#pragma once
// The description of one board attachment (Metadata): how it is read from the command argument, the
// rules it must pass (MIME types and file names: uploads/form/attachment_rules.h), and the request
// bodies built from it.
// Pure: no lock, no state, no request.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lh::board_upload {

inline constexpr char kInvalidMetadata[] = "Choose valid original Board attachment metadata";
inline constexpr std::uint64_t kMaxSeq = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::uint64_t kMaxFileBytes = 26'214'400;       // 25 MiB
inline constexpr std::size_t kMaxPublicIdBytes = 128;

// The argument record of a reservation, in field order (also the order of the array form).
struct Metadata {
  std::string upload_id;
  std::string user_id;
  std::string tenant_id;
  std::string board_id;
  std::string public_id;
  std::uint64_t seq = 0;
  std::string file_name;
  std::string mime_type;
  std::uint64_t size = 0;
  std::string checksum_sha256;

  // metadata_eq: all ten fields equal, byte for byte.
  bool operator==(const Metadata&) const = default;
};

inline bool metadata_eq(const Metadata& a, const Metadata& b) {
  return a == b;
}

// The keys of the object form, in field order.
inline constexpr std::array<std::string_view, 10> kMetadataKeys = {
    "uploadId", "userId",   "tenantId", "boardId", "publicId",
    "seq",      "fileName", "mimeType", "size",    "checksumSha256"};

// A JSON integer from 0 to 2^64 - 1 (never a number written with a fraction or an exponent).
std::optional<std::uint64_t> json_u64(const nlohmann::json& value);

// Reads the argument value: an object holding each key (no other key; a key given twice is found
// by the call's payload reader, since the object keeps one), or an array of the ten values in
// field order; texts must be JSON strings, seq and size JSON integers of 0 to 2^64 - 1. Types
// only; the reason of a refusal is for the bridge's invalid-argument error.
std::expected<Metadata, std::string> read_board_metadata(const nlohmann::json& value);

// The rules in the order uploadId, userId, tenantId, boardId, publicId, seq, size, checksum,
// MIME type, file name; the one error kInvalidMetadata.
std::expected<void, std::string> validate_board_metadata(const Metadata& metadata);

// {"contentType", "filename", "publicId", "seq", "size"} (keys sorted when written).
nlohmann::json board_reserve_body(const Metadata& metadata);
// The reservation body with "blobUrl" holding the pathname.
nlohmann::json board_confirm_body(const Metadata& metadata, std::string_view pathname);

// Whether some element of the array is an object whose "seq" is a JSON integer equal to the seq.
bool list_items_have_seq(const nlohmann::json& items, const Metadata& metadata);

}  // namespace lh::board_upload
