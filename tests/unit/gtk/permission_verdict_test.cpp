/*
 * Checks how combine_verdicts folds the verdicts of one request for several permission kinds: any
 * Deny denies the whole request, otherwise any Default leaves it to the default, and only all
 * Allow allows.
 */
#include <gtest/gtest.h>

#include <vector>

#include "framework/gtk/permission_kinds.h"

namespace lh::framework::gtk {
namespace {

using V = PermissionVerdict;

TEST(PermissionVerdicts, ARequestOfSeveralKindsIsDeniedIfAnyKindIs) {
  struct Case {
    std::vector<V> verdicts;
    V expected;
  };
  const Case cases[] = {
      {{}, V::Deny},
      {{V::Allow}, V::Allow},
      {{V::Deny}, V::Deny},
      {{V::Default}, V::Default},
      {{V::Allow, V::Allow}, V::Allow},
      {{V::Allow, V::Deny}, V::Deny},  // microphone allowed, camera denied
      {{V::Default, V::Deny}, V::Deny},
      {{V::Allow, V::Default}, V::Default},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_verdicts(c.verdicts), c.expected);
}

}  // namespace
}  // namespace lh::framework::gtk
