/*
 * Checks which IP addresses count as public, how address text is parsed, and resolve_public_host,
 * which accepts a host only when every resolved address is public. Parameterized cases probe each
 * refused range at its edges. A table-driven Resolver fixes each host's address list, and one test
 * uses the system resolver for localhost and literals.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include "net/public_address.h"

namespace lh::net {
namespace {

// One row: the address text and whether is_public_address must accept it.
struct AddressCase {
  const char* text;
  bool is_public;
};

// The fixture adds nothing; each instance reads its AddressCase through GetParam.
class PublicAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PublicAddress, FollowsTheRangeTable) {
  auto a = IpAddress::parse(GetParam().text);
  // Parsing is asserted first so that a parse failure is reported apart from a wrong
  // classification.
  ASSERT_TRUE(a) << GetParam().text;
  EXPECT_EQ(is_public_address(*a), GetParam().is_public) << GetParam().text;
}

// Each refused range at its edges, and the public neighbours just outside them.
INSTANTIATE_TEST_SUITE_P(
    Table, PublicAddress,
    ::testing::Values(AddressCase{"0.0.0.0", false}, AddressCase{"0.255.255.255", false},
                      AddressCase{"1.0.0.0", true}, AddressCase{"9.255.255.255", true},
                      AddressCase{"10.0.0.0", false}, AddressCase{"10.255.255.255", false},
                      AddressCase{"11.0.0.0", true}, AddressCase{"100.63.255.255", true},
                      AddressCase{"100.64.0.0", false}, AddressCase{"100.127.255.255", false},
                      AddressCase{"100.128.0.0", true}, AddressCase{"126.255.255.255", true},
                      AddressCase{"127.0.0.1", false}, AddressCase{"127.255.255.255", false},
                      AddressCase{"128.0.0.0", true}, AddressCase{"169.253.255.255", true},
                      AddressCase{"169.254.0.1", false}, AddressCase{"169.254.255.255", false},
                      AddressCase{"169.255.0.0", true}, AddressCase{"172.15.0.1", true},
                      AddressCase{"172.16.0.1", false}, AddressCase{"172.31.255.255", false},
                      AddressCase{"172.32.0.1", true}, AddressCase{"191.255.255.255", true},
                      AddressCase{"192.0.0.1", false}, AddressCase{"192.0.2.1", false},
                      AddressCase{"192.0.255.255", false}, AddressCase{"192.1.2.3", true},
                      AddressCase{"192.167.255.255", true}, AddressCase{"192.168.0.0", false},
                      AddressCase{"192.168.255.255", false}, AddressCase{"192.169.0.0", true},
                      AddressCase{"198.17.255.255", true}, AddressCase{"198.18.0.0", false},
                      AddressCase{"198.19.0.1", false}, AddressCase{"198.20.0.0", true},
                      AddressCase{"198.51.99.255", true}, AddressCase{"198.51.100.7", false},
                      AddressCase{"198.51.101.0", true}, AddressCase{"203.0.112.255", true},
                      AddressCase{"203.0.113.9", false}, AddressCase{"203.0.114.0", true},
                      AddressCase{"223.255.255.255", true}, AddressCase{"224.0.0.1", false},
                      AddressCase{"239.255.255.250", false}, AddressCase{"240.0.0.1", false},
                      AddressCase{"255.255.255.255", false},
                      // IPv6: 2000::/3 only, without the documentation block.
                      AddressCase{"2001:db8::1", false}, AddressCase{"2001:db8:ffff::1", false},
                      AddressCase{"2001:db7:ffff::1", true}, AddressCase{"2001:db9::1", true},
                      AddressCase{"2400::1", true}, AddressCase{"2000::", true},
                      AddressCase{"3fff:ffff::1", true}, AddressCase{"4000::1", false},
                      AddressCase{"1fff:ffff::1", false}, AddressCase{"::", false},
                      AddressCase{"::1", false}, AddressCase{"fc00::1", false},
                      AddressCase{"fd12:3456::1", false}, AddressCase{"fe80::1", false},
                      AddressCase{"ff02::1", false}, AddressCase{"::ffff:192.168.1.1", false},
                      AddressCase{"::ffff:8.8.8.8", false}, AddressCase{"64:ff9b::808:808", false}),
    [](const ::testing::TestParamInfo<AddressCase>& info) {
      std::string name;
      for (const char* p = info.param.text; *p; ++p)
        name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
      return name + (info.param.is_public ? "_public" : "_refused");
    });

// Parsing takes bare address text only: no brackets, zone suffixes, host names or trailing spaces,
// no missing or extra IPv4 parts, and no octets above 255.
TEST(PublicAddress, ParsesOnlyAddressText) {
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "[::1]", "fe80::1%lo", "host", "1.2.3.4 "})
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  EXPECT_EQ(IpAddress::parse("192.1.2.3"), IpAddress::v4(192, 1, 2, 3));
  // text() gives the compressed form, so the zero group disappears.
  EXPECT_EQ(IpAddress::parse("2400:0::1")->text(), "2400::1");
}

// A resolver that answers from a table, so a host's whole address list is the test's choice.
Resolver table(std::map<std::string, std::vector<const char*>> hosts,
               std::vector<std::string>* asked = nullptr) {
  // The host map is moved into the closure, so the resolver outlives its argument. asked is a raw
  // pointer, so the vector it points to must outlive every call.
  return [hosts = std::move(hosts), asked](
             const std::string& host, std::uint16_t port) -> std::optional<std::vector<IpAddress>> {
    // Each lookup is logged as "host:port" before it is answered, including lookups that fail.
    if (asked) asked->push_back(host + ":" + std::to_string(port));
    auto it = hosts.find(host);
    // An unknown host is a lookup failure (nullopt), which differs from a known host with an empty
    // list.
    if (it == hosts.end()) return std::nullopt;
    std::vector<IpAddress> out;
    // The parse result is dereferenced directly, so every table entry must be valid address text.
    for (const char* a : it->second) out.push_back(*IpAddress::parse(a));
    return out;
  };
}

TEST(PublicHost, EveryAddressMustBePublic) {
  std::vector<std::string> asked;
  auto r = table({{"one.example", {"192.1.2.3"}},
                  {"two.example", {"192.1.2.3", "2400::1"}},
                  {"mixed.example", {"192.1.2.3", "10.0.0.5"}},
                  {"mixed6.example", {"2400::1", "fe80::1"}},
                  {"mapped.example", {"192.1.2.3", "::ffff:192.168.1.1"}},
                  {"empty.example", {}}},
                 &asked);
  auto one = resolve_public_host("one.example", 443, r);
  ASSERT_TRUE(one);
  // On success the result is the resolved address list itself.
  EXPECT_EQ(*one, std::vector<IpAddress>{IpAddress::v4(192, 1, 2, 3)});
  ASSERT_TRUE(resolve_public_host("two.example", 443, r));
  EXPECT_EQ(resolve_public_host("two.example", 443, r)->size(), 2u);
  // One private address refuses the host whole; so do no addresses and a failed lookup.
  for (const char* host :
       {"mixed.example", "mixed6.example", "mapped.example", "empty.example", "unknown.example"})
    EXPECT_FALSE(resolve_public_host(host, 443, r)) << host;
  // Only the first lookup is checked, since later calls repeat hosts.
  EXPECT_EQ(asked.front(), "one.example:443");
}

TEST(PublicHost, BracketedIpv6HostsAreLookedUpWithoutBrackets) {
  std::vector<std::string> asked;
  auto r = table({{"2400::1", {"2400::1"}}}, &asked);
  // Brackets are stripped before the lookup, while a lone "[" and an empty host are refused.
  EXPECT_TRUE(resolve_public_host("[2400::1]", 443, r));
  EXPECT_EQ(asked, std::vector<std::string>{"2400::1:443"});
  EXPECT_FALSE(resolve_public_host("[", 443, r));
  EXPECT_FALSE(resolve_public_host("", 443, r));
}

TEST(PublicHost, TheSystemResolverRefusesLoopbackNames) {
  // The real resolver, not a fake: localhost and address literals of private ranges.
  auto local = system_resolve("localhost", 443);
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->empty());
  // localhost resolves, but only to refused addresses, so the host is refused.
  EXPECT_FALSE(resolve_public_host("localhost", 443, {}));
  EXPECT_FALSE(resolve_public_host("127.0.0.1", 443, {}));
  EXPECT_FALSE(resolve_public_host("10.0.0.5", 443, {}));
  EXPECT_FALSE(resolve_public_host("[::1]", 443, {}));
  // A public literal comes back as its own single address.
  auto literal = resolve_public_host("192.1.2.3", 443, {});
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<IpAddress>{IpAddress::v4(192, 1, 2, 3)});
}

}  // namespace
}  // namespace lh::net
