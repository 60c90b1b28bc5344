#pragma once
// The name of the OpenGL renderer a web engine's process would get on this machine (GL_RENDERER,
// "llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", ...), asked of
// EGL the way such a process sets up: a surfaceless display on the default device, else the
// default display. libEGL is loaded for the question, not linked.
#include <optional>
#include <string>

namespace lh::platform {

// Nothing when there is no EGL, no display or no context: no GL at all. Any thread; takes tens
// of milliseconds (the driver is loaded), so it is asked once, off the main thread.
std::optional<std::string> gl_renderer_name();

}  // namespace lh::platform
