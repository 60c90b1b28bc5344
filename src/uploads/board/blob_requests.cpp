/*
 * Builds the pieces of each blob-storage request and checks the pieces of each answer, with no
 * network of its own. The URL and header builders feed the transfer code, which sends a file
 * either whole or through the plan from multipart_parts. The key from the create answer is
 * percent-encoded for its header, and the finished parts become the complete body. The answer
 * readers accept only 2xx JSON bodies of bounded size, and id, etag and key texts of bounded
 * length and printable bytes.
 */
#include "uploads/board/blob_requests.h"

#include "build_config.h"
#include "util/unicode.h"

namespace lh::board_upload {
namespace {

// Rejects every byte below 0x20 except TAB, and also DEL, so no value can end a header line early;
// bytes of 0x80 and above pass.
bool is_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string blob_api_base() {
  return std::string(build::kBlobOrigin) + "/api/blob";
}

std::optional<util::Url> blob_api_url(std::string_view pathname, bool multipart,
                                      std::string_view base) {
  // An empty base falls back to this build's service; the path then gets "/" for a single PUT or
  // "/mpu" for multipart.
  std::string text = base.empty() ? blob_api_base() : std::string(base);
  text += multipart ? "/mpu" : "/";
  auto url = util::parse_url(text);
  if (!url) return std::nullopt;
  std::string pair = "pathname=" + util::form_encode(pathname);
  // A base that already carries a non-empty query keeps it and gets the pathname pair after "&";
  // otherwise the pair becomes the whole query.
  url->query = url->query && !url->query->empty() ? *url->query + "&" + pair : pair;
  return url;
}

std::optional<net::Headers> blob_upload_headers(std::string_view token, std::string_view store_id,
                                                std::string_view mime_type) {
  net::Headers out{
      {"authorization", "Bearer " + std::string(token)},
      {"x-vercel-blob-store-id", std::string(store_id)},
      {"x-api-version", "12"},
      {"x-vercel-blob-access", "private"},
      {"x-content-type", std::string(mime_type)},
  };
  // One bad value, such as a token holding a line feed, refuses the whole header set instead of
  // dropping only that header.
  for (const auto& h : out)
    if (!is_header_value(h.value)) return std::nullopt;
  return out;
}

std::string encode_multipart_key(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() * 3);
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    // Only ASCII letters and digits stay as they are: "a/b" becomes "a%2Fb", and each byte of a
    // multibyte UTF-8 character gets its own %XX.
    if (is_ascii_alnum(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool is_multipart_key_text(const util::Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() <= kMaxMultipartKeyBytes && util::is_valid_utf8_without_controls(text);
}

bool is_upload_id_text(std::string_view text) {
  if (text.empty() || text.size() > kMaxUploadIdBytes) return false;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

std::string multipart_complete_body(const std::vector<FinishedPart>& parts) {
  util::Json array = util::Json::array();
  for (const auto& p : parts) array.push_back({{"etag", p.etag}, {"partNumber", p.part_number}});
  return util::dump_json(array);
}

std::vector<PartRange> multipart_parts(std::size_t file_size) {
  std::vector<PartRange> out;
  // Example: 20,000,000 bytes gives offsets 0, 8,388,608 and 16,777,216, with sizes 8,388,608,
  // 8,388,608 and 3,222,784; a size of 0 gives no parts.
  for (std::size_t offset = 0; offset < file_size; offset += kPartSize)
    out.push_back({offset, std::min(kPartSize, file_size - offset)});
  return out;
}

std::optional<util::Json> read_blob_step_answer(int status, std::string_view body) {
  // The size cap is checked here as well, so a body over kStepAnswerCap is refused before it is
  // parsed.
  if (status < 200 || status > 299 || body.size() > kStepAnswerCap) return std::nullopt;
  auto value = util::parse_json(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<MultipartStart> read_multipart_create_answer(const util::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto id = answer.find("uploadId");
  auto key = answer.find("key");
  if (id == answer.end() || key == answer.end() || !id->is_string()) return std::nullopt;
  const auto& id_text = id->get_ref<const std::string&>();
  if (!is_upload_id_text(id_text) || !is_multipart_key_text(*key)) return std::nullopt;
  return MultipartStart{id_text, key->get<std::string>()};
}

std::optional<std::string> read_part_answer(const util::Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto etag = answer.find("etag");
  if (etag == answer.end() || !etag->is_string()) return std::nullopt;
  const auto& text = etag->get_ref<const std::string&>();
  if (!is_upload_id_text(text)) return std::nullopt;
  return text;
}

bool answer_names_pathname(const util::Json& answer, std::string_view pathname) {
  if (!answer.is_object()) return false;
  auto p = answer.find("pathname");
  return p != answer.end() && p->is_string() && p->get_ref<const std::string&>() == pathname;
}

}  // namespace lh::board_upload
