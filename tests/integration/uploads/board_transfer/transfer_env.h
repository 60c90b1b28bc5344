#pragma once
// The program's own wiring (dispatcher, argument readers, site-API services, records, settings)
// against an in-process devsite that also serves the blob-storage protocol, so one log holds the
// site and blob requests in the order they were made. A second server with the stand-in
// certificate serves presigned PUTs. The program reaches both only as a transfer can: its
// settings name a resolver that gives public addresses for their hosts and a connection target
// that sends connections to those tested addresses to the loopback ports.
#include <gtest/gtest.h>

#include "../board/program_env.h"
#include "../board_blob/blob_env.h"
#include "devsite/attachment_routes.h"
#include "devsite/blob_routes.h"
#include "uploads/board/settings.h"
#include "util/crypto.h"

namespace lh::board_upload::testing {

inline const std::string kMessage =
    "The original Board upload could not be confirmed. Review it before another upload.";

struct TransferEnv : ProgramEnv {
  std::shared_ptr<devsite::BlobStandIn> blob = devsite::install_blob_routes(server);
  std::shared_ptr<devsite::DemoAttachments> attachments =
      devsite::install_attachment_routes(server, site);
  devsite::Server s3{devsite::ServerOptions{devsite::blob_cert_file(), devsite::blob_key_file()}};
  std::shared_ptr<devsite::BlobStandIn> s3_blob = devsite::install_blob_routes(s3);

  TransferEnv() {
    auto started = s3.start();
    EXPECT_TRUE(started) << started.error();
    const auto site_address = net::IpAddress::v4(192, 1, 2, 3);
    const auto s3_address = net::IpAddress::v4(192, 1, 2, 4);
    net::TransferNetwork& n = settings().transfer_network;
    n.resolve = [=](const std::string& host,
                    std::uint16_t) -> std::optional<std::vector<net::IpAddress>> {
      if (host == "localhost") return std::vector{site_address};
      if (host == "uploads.lanternhook.test") return std::vector{s3_address};
      return std::nullopt;
    };
    n.connect_target = [=, this](const net::IpAddress& a) -> std::optional<net::SocketTarget> {
      if (a == site_address)
        return net::SocketTarget{net::IpAddress::v4(127, 0, 0, 1), server.port()};
      if (a == s3_address) return net::SocketTarget{net::IpAddress::v4(127, 0, 0, 1), s3.port()};
      return std::nullopt;
    };
  }
  ~TransferEnv() { s3.stop(); }

  BoardUploadSettings& settings() { return *program->app().service<BoardUploadSettings>(); }

  // Reserves `bytes` as a file for item 2 of the roadmap board; the upload id.
  std::string reserve_file(const std::vector<std::uint8_t>& bytes,
                           std::string mime = "application/pdf") {
    nlohmann::json metadata = roadmap_metadata();
    metadata["size"] = bytes.size();
    metadata["mimeType"] = mime;
    metadata["checksumSha256"] = checksum(bytes);
    std::string answer = reserve(metadata);
    EXPECT_NE(answer.find(R"("phase":"reserved")"), std::string::npos) << answer;
    return metadata["uploadId"];
  }
  static std::string checksum(const std::vector<std::uint8_t>& bytes) {
    return util::to_hex(
        util::sha256(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  std::string pathname() {
    auto issued = boards->issued();
    return issued.empty() ? std::string() : issued.back().key;
  }

  std::string ids(const std::string& id) {
    return R"({"apiOrigin":"https://localhost","uploadId":")" + id +
           R"(","userId":"user_demo","tenantId":"tenant_demo")";
  }
  std::string transfer_payload(const std::string& id, const std::vector<std::uint8_t>& bytes,
                               std::optional<std::string> sum = std::nullopt) {
    std::string payload =
        ids(id) + R"(,"checksumSha256":")" + sum.value_or(checksum(bytes)) + R"(","bytes":[)";
    payload.reserve(payload.size() + bytes.size() * 4 + 2);
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i) payload += ',';
      int n = std::snprintf(digits, sizeof digits, "%u", unsigned(bytes[i]));
      payload.append(digits, std::size_t(n));
    }
    payload += "]}";
    return payload;
  }
  std::string transfer(const std::string& id, const std::vector<std::uint8_t>& bytes,
                       std::optional<std::string> sum = std::nullopt) {
    return call("api_transfer_board_attachment", transfer_payload(id, bytes, std::move(sum)));
  }
  std::string confirm(const std::string& id) {
    return call("api_confirm_board_attachment", ids(id) + "}");
  }
  std::string forget(const std::string& id) {
    return call("api_forget_board_attachment", ids(id) + "}");
  }

  // Site and blob requests in the order they arrived: method, path, blob action and part number.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      std::string line = r.method + " " + r.path();
      if (auto* a = r.header("x-mpu-action")) line += " " + *a;
      if (auto* n = r.header("x-mpu-part-number")) line += " #" + *n;
      out.push_back(line);
    }
    return out;
  }
};

inline std::string transferred(const std::string& id) {
  return R"({"status":200,"body":{"data":{"upload":{"id":")" + id +
         R"(","phase":"transferred"}},"ok":true},"retryAfter":null})";
}

// A transferred upload of 1000 bytes.
inline std::string transferred_upload(TransferEnv& env) {
  const auto bytes = file_of(1000);
  const std::string id = env.reserve_file(bytes);
  EXPECT_EQ(env.transfer(id, bytes), transferred(id));
  env.server.clear_requests();
  return id;
}

}  // namespace lh::board_upload::testing
