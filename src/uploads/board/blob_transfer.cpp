/*
 * Carries a board file to blob storage over a client pinned to the public addresses its URL's host
 * resolves to. send_to_blob_storage uses a single PUT below kMultipartThreshold and otherwise a
 * multipart sequence: create, one upload per part, then complete. Each request goes through step,
 * which runs the guard, sends with the answer capped at kStepAnswerCap and keeps only a 2xx JSON
 * value. The create answer's upload id and encoded key go into every later request, and the etags
 * gathered in part order form the complete body. send_to_presigned_url makes one guarded PUT and
 * reads only the status.
 */
#include "uploads/board/blob_transfer.h"

#include "uploads/board/blob_requests.h"
#include "uploads/board/uploads.h"

namespace lh::board_upload {
namespace {

// Every wire or answer failure becomes the same board upload message, so callers cannot tell which
// step failed.
std::unexpected<std::string> failed() {
  return std::unexpected(std::string(kBoardUploadMessage));
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<void, std::string> run(const Check& check) {
  // An empty check counts as passed.
  if (!check) return {};
  return check();
}

// One blob-storage step: the guard, the request, and the answer's JSON value.
std::expected<util::Json, std::string> step(net::PinnedTransferClient& client, const Check& guard,
                                            net::TransferRequest request) {
  // The guard's own error text is returned unchanged, unlike a failed send or a rejected answer.
  if (auto ok = run(guard); !ok) return std::unexpected(std::move(ok.error()));
  auto answer = client.send(request, kStepAnswerCap);
  if (!answer) return failed();
  auto value = read_blob_step_answer(answer->status, answer->body);
  if (!value) return failed();
  return std::move(*value);
}

net::Headers with(const net::Headers& base, std::initializer_list<net::Header> more) {
  net::Headers out = base;
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace

std::expected<void, std::string> send_to_blob_storage(std::string_view token,
                                                      std::string_view store_id,
                                                      const BlobFile& file,
                                                      const net::TransferNetwork& network,
                                                      const BlobTransferChecks& checks,
                                                      std::string_view api_base) {
  // Example: exactly 5,242,880 bytes goes multipart as one 5,242,880-byte part; one byte less goes
  // as a single PUT, and so does an empty file, with an empty body.
  const bool multipart = file.bytes.size() >= kMultipartThreshold;
  auto url = blob_api_url(file.pathname, multipart, api_base);
  if (!url) return failed();
  auto client = net::resolve_public_addrs(*url, network);
  if (!client) return failed();
  auto headers = blob_upload_headers(token, store_id, file.mime_type);
  if (!headers) return failed();

  if (!multipart) {
    auto answer = step(*client, checks.guard, {"PUT", *headers, as_text(file.bytes)});
    if (!answer) return std::unexpected(std::move(answer.error()));
    // A 2xx answer still fails unless its pathname is the one requested, byte for byte.
    if (!answer_names_pathname(*answer, file.pathname)) return failed();
    return {};
  }

  auto created =
      step(*client, checks.guard, {"POST", with(*headers, {{"x-mpu-action", "create"}}), {}});
  if (!created) return std::unexpected(std::move(created.error()));
  auto start = read_multipart_create_answer(*created);
  if (!start) return failed();
  // The key is encoded once, and the same text is sent with every part and with the complete
  // request.
  const std::string key = encode_multipart_key(start->key);

  std::vector<FinishedPart> finished;
  for (const auto& part : multipart_parts(file.bytes.size())) {
    if (auto ok = run(checks.part_checks); !ok) return std::unexpected(std::move(ok.error()));
    // Part numbers start at 1 and follow the order of multipart_parts, so the third range is part
    // 3 in both its header and the complete body.
    const std::uint64_t number = finished.size() + 1;
    auto answer = step(*client, checks.guard,
                       {"POST",
                        with(*headers, {{"x-mpu-action", "upload"},
                                        {"x-mpu-upload-id", start->upload_id},
                                        {"x-mpu-key", key},
                                        {"x-mpu-part-number", std::to_string(number)}}),
                        as_text(file.bytes.subspan(part.offset, part.size))});
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto etag = read_part_answer(*answer);
    if (!etag) return failed();
    finished.push_back({std::move(*etag), number});
  }

  // The part checks run once more after the last part, so a condition that changed during the
  // final upload stops the complete request.
  if (auto ok = run(checks.part_checks); !ok) return std::unexpected(std::move(ok.error()));
  const std::string body = multipart_complete_body(finished);
  auto done = step(*client, checks.guard,
                   {"POST",
                    with(*headers, {{"x-mpu-action", "complete"},
                                    {"x-mpu-upload-id", start->upload_id},
                                    {"x-mpu-key", key},
                                    {"Content-Type", "application/json"}}),
                    body});
  if (!done) return std::unexpected(std::move(done.error()));
  if (!answer_names_pathname(*done, file.pathname)) return failed();
  return {};
}

std::expected<void, std::string> send_to_presigned_url(const util::Url& url,
                                                       const net::Headers& headers,
                                                       std::span<const std::uint8_t> bytes,
                                                       const net::TransferNetwork& network,
                                                       const Check& guard) {
  auto client = net::resolve_public_addrs(url, network);
  if (!client) return failed();
  if (auto ok = run(guard); !ok) return std::unexpected(std::move(ok.error()));
  auto answer = client->send({"PUT", headers, as_text(bytes)}, std::nullopt);
  // Only the status is looked at: any 2xx is success, and the body goes unread.
  if (!answer || answer->status < 200 || answer->status > 299) return failed();
  return {};
}

}  // namespace lh::board_upload
