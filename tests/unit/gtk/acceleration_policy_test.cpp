/*
 * Checks the two pure rules behind GPU acceleration. is_software_renderer sorts a GL renderer name
 * into software rasterizer or hardware GPU, and choose_acceleration weighs a force setting, a
 * disable setting and that renderer into Keep or Never. Each test walks a table and streams the
 * failing input with each expectation.
 */
#include "framework/gtk/acceleration_policy.h"

#include <gtest/gtest.h>

namespace lh::framework::gtk {
namespace {

TEST(Acceleration, SoftwareRenderersAreToldFromGpus) {
  // A renderer name as GL reports it, and whether it should count as software; a software name
  // inside a wrapper's parentheses counts, and LLVMPIPE in capitals does too.
  struct Case {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Google SwiftShader", true},
      {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader "
       "driver)",
       true},
      {"Software Rasterizer", true},
      {"Mesa X11 swrast", true},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      {"virgl (LLVMPIPE (LLVM 15.0.6, 256 bits))", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"Mesa Intel(R) Xe Graphics (TGL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.7, DRM 3.49, 6.1.0-18-amd64)", false},
      {"AMD Radeon Graphics (renoir, LLVM 15.0.6, DRM 3.49)", false},
      {"NVIDIA GeForce RTX 3070/PCIe/SSE2", false},
      {"NV137", false},
      {"virgl (NVIDIA GeForce GTX 1080/PCIe/SSE2)", false},
      {"virgl", false},
      {"SVGA3D; build: RELEASE;  LLVM;", false},
  };
  // Streaming the name makes a failure inside the loop say which row broke.
  for (const auto& c : cases) EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
}

// The user's settings decide before the renderer does: disable beats force when both are set, a
// value of "0" counts as unset, and an empty disable value still disables.
TEST(Acceleration, TheUsersSettingFirstThenTheMachine) {
  using A = Acceleration;
  const std::optional<std::string> gpu = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
  const std::optional<std::string> cpu = "llvmpipe (LLVM 15.0.6, 256 bits)";
  // No renderer at all is treated like a software one, so it gives Never unless forced.
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    // An empty optional means the setting is absent; a present one carries its raw text.
    std::optional<std::string_view> force;
    std::optional<std::string_view> disable;
    std::optional<std::string> renderer;
    A choice;
  } cases[] = {
      {"a GPU", {}, {}, gpu, A::Keep},
      {"a software renderer", {}, {}, cpu, A::Never},
      {"no GL at all", {}, {}, none, A::Never},
      {"an empty name", {}, {}, std::string(), A::Never},
      {"forced on a software renderer", "1", {}, cpu, A::Keep},
      {"forced without GL", "yes", {}, none, A::Keep},
      {"force set to 0 is not set", "0", {}, cpu, A::Never},
      {"disabled on a GPU", {}, "1", gpu, A::Never},
      {"disable set to 0 is not set", {}, "0", gpu, A::Keep},
      {"disabled, empty value, as WebKit reads it", {}, "", gpu, A::Never},
      {"both: disabling wins, as in WebKit", "1", "1", gpu, A::Never},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_acceleration(c.force, c.disable, c.renderer), c.choice) << c.name;
}

}  // namespace
}  // namespace lh::framework::gtk
