/*
 * Decides which IP addresses count as public and resolves a host only when every address it yields
 * is public. IpAddress converts to and from text with inet_pton and inet_ntop. resolve_public_host
 * strips the URL brackets, asks the given resolver or getaddrinfo, and returns nothing if even one
 * address fails is_public_address.
 */
#include "net/public_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace lh::net {
namespace {

bool is_public_v4(const std::uint8_t* b) {
  const unsigned a = b[0], s = b[1], c = b[2];
  // Refuses 0/8, 10/8, 127/8, and every first octet from 224 up.
  if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
  if (a == 100 && s >= 64 && s <= 127) return false;  // shared address space
  if (a == 169 && s == 254) return false;             // link-local
  if (a == 172 && s >= 16 && s <= 31) return false;
  if (a == 192 && (s == 0 || s == 168)) return false;  // 192.0.0.0/16 holds 192.0.2.0/24
  if (a == 198 && (s == 18 || s == 19)) return false;  // benchmarking
  if (a == 198 && s == 51 && c == 100) return false;   // documentation
  if (a == 203 && s == 0 && c == 113) return false;    // documentation
  return true;
}

bool is_public_v6(const std::uint8_t* b) {
  // The top three bits must be 001: 0x26 & 0xE0 is 0x20 and passes; fe80:: gives 0xE0 and a mapped
  // ::ffff address gives 0x00, and both are refused.
  if ((b[0] & 0xE0) != 0x20) return false;  // outside 2000::/3
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress out;
  out.family = Family::V4;
  out.bytes[0] = a;
  out.bytes[1] = b;
  out.bytes[2] = c;
  out.bytes[3] = d;
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // Longer text cannot be an address; the copy that follows supplies the NUL that inet_pton needs.
  if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(text);
  IpAddress out;
  if (inet_pton(AF_INET, z.c_str(), out.bytes.data()) == 1) {
    out.family = Family::V4;
    return out;
  }
  if (inet_pton(AF_INET6, z.c_str(), out.bytes.data()) == 1) {
    out.family = Family::V6;
    return out;
  }
  return std::nullopt;
}

std::string IpAddress::text() const {
  // Sized for either family and zeroed, so the result is the empty string if inet_ntop fails.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == Family::V4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

bool is_public_address(const IpAddress& address) {
  return address.family == IpAddress::Family::V4 ? is_public_v4(address.bytes.data())
                                                 : is_public_v6(address.bytes.data());
}

std::optional<std::vector<IpAddress>> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  // Failure gives nothing; a list with no usable IPv4 or IPv6 entry comes back empty, and
  // resolve_public_host treats that as a failure too.
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0) return std::nullopt;
  std::vector<IpAddress> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      a.family = IpAddress::Family::V4;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      a.family = IpAddress::Family::V6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    // An address that repeats is kept once, at its first position.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(list);
  return out;
}

std::optional<std::vector<IpAddress>> resolve_public_host(std::string_view host, std::uint16_t port,
                                                          const Resolver& resolver) {
  if (host.empty()) return std::nullopt;
  std::string name(host);
  // "[::1]" becomes "::1"; "[]" and a bracket with no closing bracket are refused.
  if (name.front() == '[') {
    if (name.size() < 3 || name.back() != ']') return std::nullopt;
    name = name.substr(1, name.size() - 2);
  }
  auto found = resolver ? resolver(name, port) : system_resolve(name, port);
  if (!found || found->empty()) return std::nullopt;
  for (const auto& a : *found)
    if (!is_public_address(a)) return std::nullopt;
  return found;
}

}  // namespace lh::net
