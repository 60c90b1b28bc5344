#pragma once
// The blob-storage stand-in on the loopback, reached the only way a transfer can reach it: a
// resolver that names a public address for its host, and a connection target that sends
// connections to that tested address to the stand-in's port.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "../../../support/xorshift_bytes.h"
#include "devsite/blob_routes.h"
#include "devsite/server.h"
#include "net/pinned_transfer.h"

namespace lh::board_upload::testing {

// A public address (192.1.0.0/16 lies outside every refused block) standing for the stand-in.
inline net::IpAddress stand_in_address() {
  return net::IpAddress::v4(192, 1, 2, 3);
}

struct BlobEnv {
  devsite::Server server{
      devsite::ServerOptions{devsite::blob_cert_file(), devsite::blob_key_file()}};
  std::shared_ptr<devsite::BlobStandIn> blob = devsite::install_blob_routes(server);
  net::TransferNetwork network;

  mutable std::mutex mutex;
  std::vector<std::string> lookups;      // host:port asked of the resolver
  std::vector<std::string> connections;  // tested addresses connections went to

  explicit BlobEnv(std::vector<net::IpAddress> answer = {stand_in_address()}) {
    auto started = server.start();
    EXPECT_TRUE(started) << started.error();
    network.resolve = [this, answer](const std::string& host, std::uint16_t port) {
      std::lock_guard lock(mutex);
      lookups.push_back(host + ":" + std::to_string(port));
      return std::optional(answer);
    };
    network.connect_target = [this](const net::IpAddress& tested) {
      std::lock_guard lock(mutex);
      connections.push_back(tested.text());
      return std::optional(net::SocketTarget{net::IpAddress::v4(127, 0, 0, 1), server.port()});
    };
  }
  ~BlobEnv() { server.stop(); }

  std::vector<std::string> connected() const {
    std::lock_guard lock(mutex);
    return connections;
  }
  std::vector<std::string> looked_up() const {
    std::lock_guard lock(mutex);
    return lookups;
  }
};

// A file whose bytes differ from part to part.
inline std::vector<std::uint8_t> file_of(std::size_t size) {
  return test_support::xorshift_bytes(size, 2463534242u);
}

}  // namespace lh::board_upload::testing
