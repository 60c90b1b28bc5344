#pragma once
// A board file as the benchmarks send it: its reservation, the transfer's argument text as the page
// sends it, and the way a transfer reaches the blob-storage stand-in on the loopback.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/pinned_transfer.h"
#include "util/crypto.h"

namespace lh::bench {

// Where a transfer's upload id goes until a run patches its own in: as long as a UUID.
inline const std::string kUploadIdPlaceholder(36, '0');

inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return util::to_hex(
      util::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
}

// The page's text of a byte array.
inline void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  out.reserve(out.size() + bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// What the demo user's reservation of `size` bytes on the roadmap board says of the file.
inline nlohmann::json board_file_metadata(const std::string& upload_id, std::size_t size,
                                          const std::string& checksum) {
  return {
      {"uploadId", upload_id},      {"userId", "user_demo"},         {"tenantId", "tenant_demo"},
      {"boardId", "board_roadmap"}, {"publicId", "roadmap"},         {"seq", 2},
      {"fileName", "plan.pdf"},     {"mimeType", "application/pdf"}, {"size", size},
      {"checksumSha256", checksum}};
}

// The arguments of api_transfer_board_attachment as the page sends them, the upload id left as
// kUploadIdPlaceholder.
inline std::string board_transfer_arguments(std::span<const std::uint8_t> bytes,
                                            const std::string& checksum) {
  std::string text = R"({"apiOrigin":"https://localhost","uploadId":")" + kUploadIdPlaceholder +
                     R"(","userId":"user_demo","tenantId":"tenant_demo","checksumSha256":")" +
                     checksum + R"(","bytes":)";
  append_byte_array(text, bytes);
  text += "}";
  return text;
}

// The stand-in is on the loopback, which the transfer's public-address test refuses: it is reached
// as if it were a public address, through the test-only resolver and target.
inline net::TransferNetwork stand_in_network(std::uint16_t port) {
  net::TransferNetwork network;
  network.resolve = [](const std::string&, std::uint16_t) {
    return std::optional(std::vector{net::IpAddress::v4(192, 1, 2, 3)});
  };
  network.connect_target = [port](const net::IpAddress&) {
    return std::optional(net::SocketTarget{net::IpAddress::v4(127, 0, 0, 1), port});
  };
  return network;
}

}  // namespace lh::bench
