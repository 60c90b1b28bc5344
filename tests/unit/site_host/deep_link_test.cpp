/*
 * Tests parse_deep_link, which picks the site path out of a program argument list that holds a
 * custom-scheme link. A table of link strings pairs each text with the decoded path it should
 * give, or nullopt when it must be refused. The table covers scheme and host case, the single
 * "path" query parameter, percent-decoding and the characters or paths that are refused. Two more
 * tests check the shape of the argument list and the length limits.
 */
#include "site_host/rules/deep_link.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../case_names.h"

namespace {

using lh::site_host::parse_deep_link;

// Wraps the text as the one argument after a program path, the shape the parser accepts.
std::optional<std::string> link(const std::string& text) {
  return parse_deep_link("lanternhook-dev", {"/usr/bin/lanternhook", text});
}

struct LinkCase {
  std::string text;
  std::optional<std::string> path;
};

class DeepLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DeepLink, Table) {
  EXPECT_EQ(link(GetParam().text), GetParam().path) << GetParam().text;
}

// The scheme matches in any case, but "open" must be lowercase. The parameter name may be
// percent-encoded but must be "path" in lowercase. The value is decoded once, so %252F comes out
// as %2F. A trailing slash after "open", extra or empty parameters, '+', fragments, /login, a
// token query, a bad escape and any surrounding whitespace are all refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeepLink,
    ::testing::Values(LinkCase{"lanternhook-dev://open?path=%2Ftasks", "/tasks"},
                      LinkCase{"LANTERNHOOK-DEV://open?path=%2Ftasks", "/tasks"},
                      LinkCase{"LanternHook-Dev://open?path=/tasks", "/tasks"},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks%3Fview%3Dmine",
                               "/tasks?view=mine"},
                      LinkCase{"lanternhook-dev://open?pat%68=%2Ftasks", "/tasks"},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks%3Fnext%3D%252Finbox",
                               "/tasks?next=%2Finbox"},
                      LinkCase{"lanternhook-dev://OPEN?path=%2Ftasks", std::nullopt},
                      LinkCase{"lanternhook-dev://open/?path=%2Ftasks", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks&x=1", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks&", std::nullopt},
                      LinkCase{"lanternhook-dev://open?Path=%2Ftasks", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Fmy+tasks", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path", std::nullopt},
                      LinkCase{"lanternhook-dev://open", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Flogin", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks%23top", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks#top", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks|x", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks%3Ftoken%3Dx", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2F%zz", std::nullopt},
                      LinkCase{"lanternhook-dev:/open?path=%2Ftasks", std::nullopt},
                      LinkCase{"lanternhook://open?path=%2Ftasks", std::nullopt},
                      LinkCase{"lanternhook-devx://open?path=%2Ftasks", std::nullopt},
                      LinkCase{" lanternhook-dev://open?path=%2Ftasks", std::nullopt},
                      LinkCase{"lanternhook-dev://open?path=%2Ftasks\n", std::nullopt},
                      LinkCase{"", std::nullopt}),
    [](const ::testing::TestParamInfo<LinkCase>& info) {
      // Names each instance from its index and link text, so a failure points to its table row.
      return lh::testing::case_name(info.index, info.param.text);
    });

// The list must be a non-empty program name followed by exactly one link whose scheme matches the
// one given. Flags, a repeated link, an empty argv[0], a bare link, an empty list or a different
// scheme all fail.
TEST(DeepLink, ArgumentListMustHoldExactlyOneLink) {
  const std::string good = "lanternhook-dev://open?path=%2Ftasks";
  EXPECT_EQ(parse_deep_link("lanternhook-dev", {"prog", good}), "/tasks");
  EXPECT_FALSE(parse_deep_link("lanternhook-dev", {"prog", "--flag", good}));
  EXPECT_FALSE(parse_deep_link("lanternhook-dev", {"prog", good, good}));
  EXPECT_FALSE(parse_deep_link("lanternhook-dev", {"", good}));
  EXPECT_FALSE(parse_deep_link("lanternhook-dev", {good}));
  EXPECT_FALSE(parse_deep_link("lanternhook-dev", {}));
  EXPECT_FALSE(parse_deep_link("other", {"prog", good}));
}

TEST(DeepLink, LongLinksAreBounded) {
  // Every byte of the path written as an escape: 6144 link bytes for the longest site path.
  std::string escaped = "%2F";
  // 3 + 2047 × 3 = 6144 escaped bytes, which decode to a 2048-byte path.
  for (int i = 0; i < 2047; ++i) escaped += "%61";
  const std::string longest = "lanternhook-dev://open?path=" + escaped;
  EXPECT_EQ(link(longest), "/" + std::string(2047, 'a'));
  EXPECT_FALSE(link(longest + "%61"));  // 2049-byte path
  const std::string head = "lanternhook-dev://open?path=%2Ftasks";
  // Pads the link to 8193 bytes in total, a length the parser is expected to refuse.
  EXPECT_FALSE(link(head + std::string(8193 - head.size(), 'a')));
}

}  // namespace
