#pragma once
// What a board file's transfer sends to blob storage: the URLs, the headers of every request, the
// multipart plan and the complete body; and how its answers are read. Pure rules, no network.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "util/json.h"
#include "util/url.h"

namespace lh::board_upload {

// Files of this size or more go multipart; smaller ones in one PUT.
inline constexpr std::size_t kMultipartThreshold = 5'242'880;
inline constexpr std::size_t kPartSize = 8'388'608;
// The largest answer body of a blob-storage step that is read (that many bytes included).
inline constexpr std::size_t kStepAnswerCap = 32'768;
inline constexpr std::size_t kMaxUploadIdBytes = 1024;  // also the largest etag
inline constexpr std::size_t kMaxMultipartKeyBytes = 2048;

// The blob-storage API base of this build: its endpoint origin followed by "/api/blob".
std::string blob_api_base();

// base + "/" (+ "mpu" when multipart) with the one query pair pathname=<form-encoded pathname>.
std::optional<util::Url> blob_api_url(std::string_view pathname, bool multipart,
                                      std::string_view base = {});

// The five headers of every blob-storage request, in their order; nothing when a value holds a
// byte below 0x20 other than TAB, or 0x7F.
std::optional<net::Headers> blob_upload_headers(std::string_view token, std::string_view store_id,
                                                std::string_view mime_type);

// Every byte that is not an ASCII letter or digit as %XX (upper-case hex).
std::string encode_multipart_key(std::string_view key);

// A JSON string of at most 2048 bytes without control characters (U+0000-U+001F,
// U+007F-U+009F); the empty string passes.
bool is_multipart_key_text(const util::Json& value);

// A multipart upload id or part etag: 1 to 1024 bytes, each 0x20 to 0x7E.
bool is_upload_id_text(std::string_view text);

struct FinishedPart {
  std::string etag;
  std::uint64_t part_number = 0;
};

// The complete request's body: [{"etag":...,"partNumber":n},...], compact, keys sorted.
std::string multipart_complete_body(const std::vector<FinishedPart>& parts);

// Byte ranges of the parts of a multipart file, in order: 8 MiB each, the last holds the rest.
struct PartRange {
  std::size_t offset = 0;
  std::size_t size = 0;
};
std::vector<PartRange> multipart_parts(std::size_t file_size);

// Step answers. A failure of any of them is the same failure to the caller.
//
// The JSON value of a 2xx answer's body (the caller caps the body at kStepAnswerCap); nothing for
// another status, an empty body or one that is not JSON.
std::optional<util::Json> read_blob_step_answer(int status, std::string_view body);

struct MultipartStart {
  std::string upload_id;
  std::string key;
};
// The create answer's uploadId and key.
std::optional<MultipartStart> read_multipart_create_answer(const util::Json& answer);
// A part answer's etag, from the JSON body only.
std::optional<std::string> read_part_answer(const util::Json& answer);
// Whether the answer's "pathname" is a string equal, byte for byte, to the reserved pathname.
bool answer_names_pathname(const util::Json& answer, std::string_view pathname);

}  // namespace lh::board_upload
