// Multipart bodies built from fuzzed names and contents: the boundary in use never occurs in the
// file nor in the texts its kind searches, the body is exactly the layout around them, and the
// command builders refuse or build without failing. The first boundary drawn comes from the input,
// so inputs that hold it force redraws; later draws come from a counter.
// Input: kind (1 byte), 16 bytes of the first UUID, name length (1), alt text length (1), the name,
// the alt text, then the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uploads/brand/brand_asset_form.h"
#include "uploads/chat/chat_upload_form.h"
#include "uploads/form/asset_rules.h"
#include "uploads/form/attachment_rules.h"
#include "uploads/form/multipart_body.h"
#include "uploads/page/page_asset_form.h"
#include "util/crypto.h"

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace {

using lh::form_upload::contains_bytes;
using lh::form_upload::MultipartBody;

std::string uuid_text(const std::uint8_t* b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    std::uint8_t v = b[i];
    if (i == 6) v = std::uint8_t((v & 0x0F) | 0x40);
    if (i == 8) v = std::uint8_t((v & 0x3F) | 0x80);
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// The input's UUID first, then UUIDs of a counter.
lh::form_upload::UuidSource source(const std::uint8_t* first) {
  auto state = std::make_shared<std::uint64_t>(0);
  std::string head = uuid_text(first);
  return [state, head]() -> std::optional<std::string> {
    std::uint64_t n = (*state)++;
    if (n == 0) return head;
    std::uint8_t b[16];
    std::uint64_t x = n * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 16; ++i) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      b[i] = std::uint8_t(x >> 56);
    }
    return uuid_text(b);
  };
}

std::string boundary_of(const MultipartBody& body) {
  constexpr std::string_view kType = "multipart/form-data; boundary=";
  CHECK(body.content_type.starts_with(kType));
  return body.content_type.substr(kType.size());
}

// The body is the delimiter, headers, the file, and the closing, and the boundary is nowhere in
// the searched texts.
void check_body(const MultipartBody& body, std::string_view prefix, std::string_view file,
                const std::vector<std::string_view>& searched) {
  const std::string b = boundary_of(body);
  CHECK(b.size() == prefix.size() + 32 && b.starts_with(prefix));
  CHECK(!contains_bytes(file, b));
  for (std::string_view text : searched) CHECK(!contains_bytes(text, b));
  const std::string closing = "\r\n--" + b + "--\r\n";
  CHECK(body.body.starts_with("--" + b + "\r\n"));
  CHECK(body.body.ends_with(closing));
  CHECK(body.body.size() >= closing.size() + file.size());
  CHECK(std::string_view(body.body).substr(body.body.size() - closing.size() - file.size(),
                                           file.size()) == file);
  CHECK(body.body.capacity() == body.body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 19) return 0;
  const int kind = data[0] % 4;
  const std::uint8_t* uuid = data + 1;
  std::size_t name_len = data[17];
  std::size_t alt_len = data[18];
  std::string_view rest(reinterpret_cast<const char*>(data + 19), size - 19);
  name_len = std::min(name_len, rest.size());
  std::string_view name = rest.substr(0, name_len);
  rest.remove_prefix(name_len);
  alt_len = std::min(alt_len, rest.size());
  std::string_view alt = rest.substr(0, alt_len);
  std::string_view file = rest.substr(alt_len);
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()),
                                      file.size());

  switch (kind) {
    case 0: {  // the shared builder with any names and values
      const lh::form_upload::FormField fields[] = {{"name", name}, {"altText", alt}};
      const std::string_view searched[] = {name, alt};
      lh::form_upload::MultipartSpec spec{.boundary_prefix = "lanternhook-",
                                          .fields = fields,
                                          .file_name = name,
                                          .mime_type = alt,
                                          .file = file,
                                          .also_searched = searched};
      auto body = lh::form_upload::build_multipart_body(spec, source(uuid));
      CHECK(body);
      check_body(*body, "lanternhook-", file, {name, alt});
      CHECK(body->body.size() ==
            lh::form_upload::multipart_body_size(spec, boundary_of(*body).size()));
      break;
    }
    case 1: {  // chat: the fuzzed name against the chat rules, the checksum of the file
      const std::string sha = lh::util::to_hex(lh::util::sha256(file));
      auto form = lh::chat_upload::build_chat_upload_form("conv_1", name, "text/plain", bytes, sha,
                                                          source(uuid));
      if (!form) {
        CHECK(form.error() == lh::chat_upload::kChooseChatFile);
        CHECK(!lh::form_upload::is_attachment_file_name(name));
        break;
      }
      check_body(form->body, "lanternhook-chat-", file, {});
      break;
    }
    case 2: {  // page: the fuzzed name cleaned, the alt text as the page id
      auto body =
          lh::page_upload::build_page_asset_form(alt, name, "image/png", bytes, source(uuid));
      if (!body) break;
      check_body(*body, "lanternhook-page-", file, {});
      CHECK(body->body.find(lh::form_upload::clean_asset_file_name(name, "logo")) !=
            std::string::npos);
      break;
    }
    default: {  // brand: the fuzzed name and alt text, searched as sent
      const bool decorative = (data[0] & 4) != 0;
      auto body = lh::brand_upload::build_brand_asset_form(
          "logo.png", "image/png", bytes,
          {.name = name, .alt_text = alt, .is_decorative = decorative, .idempotency_key = "k"},
          source(uuid));
      if (!body) break;
      // A decorative image's alt text is not sent, so the boundary may occur in it.
      check_body(*body, "lanternhook-", file, {name, decorative ? std::string_view() : alt});
      break;
    }
  }
  return 0;
}
