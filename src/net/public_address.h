#pragma once
// Which addresses an upload may be sent to: only public ones. A host is tested as a whole: every
// address it resolves to must be public, or none is used. The resolver is a seam so tests can
// name a public address for a stand-in; the test itself cannot be switched off.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lh::net {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first four

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Dotted IPv4 or IPv6 text (no brackets, no zone); nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// IPv4: everything outside the private, shared, loopback, link-local, documentation, benchmarking,
// multicast and reserved blocks. IPv6: only 2000::/3 outside 2001:db8::/32 (so mapped IPv4,
// loopback, unique-local, link-local and multicast are all refused).
bool is_public_address(const IpAddress& address);

// Every address of host:port, or nothing when the name does not resolve.
using Resolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host,
                                                                     std::uint16_t port)>;

// getaddrinfo, TCP, every family; duplicates dropped, order kept.
std::optional<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port);

// The host's addresses when it resolves to at least one and all of them are public. `host` is a
// URL host: a name, dotted IPv4, or IPv6 in brackets. An empty resolver means the system's.
std::optional<std::vector<IpAddress>> resolve_public_host(std::string_view host, std::uint16_t port,
                                                          const Resolver& resolver);

}  // namespace lh::net
