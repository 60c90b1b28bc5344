/*
 * Opens libEGL at run time and looks up each entry point through eglGetProcAddress. It tries a
 * surfaceless Mesa display first, then the default display. On a display that initializes, it
 * binds OpenGL ES and makes a config-less ES 2 context current without a surface. It then reads
 * GL_RENDERER and undoes each step in reverse order.
 */
#include "platform/gl_renderer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>

namespace lh::platform {

namespace {

constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER

// Casts the pointer eglGetProcAddress answers for `name` to the EGL function type F.
template <class F>
F egl_function(PFNEGLGETPROCADDRESSPROC get, const char* name) {
  return reinterpret_cast<F>(get(name));
}

}  // namespace

std::optional<std::string> gl_renderer_name() {
  void* library = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::nullopt;
  std::optional<std::string> name;
  // Only eglGetProcAddress comes from dlsym; without it every other pointer stays null and the
  // function answers nothing.
  auto get = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(::dlsym(library, "eglGetProcAddress"));
  auto platform_display =
      get ? egl_function<PFNEGLGETPLATFORMDISPLAYEXTPROC>(get, "eglGetPlatformDisplayEXT")
          : nullptr;
  auto default_display = get ? egl_function<PFNEGLGETDISPLAYPROC>(get, "eglGetDisplay") : nullptr;
  auto initialize = get ? egl_function<PFNEGLINITIALIZEPROC>(get, "eglInitialize") : nullptr;
  auto terminate = get ? egl_function<PFNEGLTERMINATEPROC>(get, "eglTerminate") : nullptr;
  auto bind_api = get ? egl_function<PFNEGLBINDAPIPROC>(get, "eglBindAPI") : nullptr;
  auto create_context =
      get ? egl_function<PFNEGLCREATECONTEXTPROC>(get, "eglCreateContext") : nullptr;
  auto destroy_context =
      get ? egl_function<PFNEGLDESTROYCONTEXTPROC>(get, "eglDestroyContext") : nullptr;
  auto make_current = get ? egl_function<PFNEGLMAKECURRENTPROC>(get, "eglMakeCurrent") : nullptr;
  using GetString = const unsigned char* (*)(unsigned);
  auto get_string = get ? reinterpret_cast<GetString>(get("glGetString")) : nullptr;
  // The two display functions are not required here, since either display path may serve; all the
  // others are.
  if (initialize && terminate && bind_api && create_context && destroy_context && make_current &&
      get_string) {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLint major = 0;
    EGLint minor = 0;
    if (platform_display)
      display = platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    // A surfaceless display that will not initialize is dropped, so that the default display is
    // tried next.
    if (display != EGL_NO_DISPLAY && !initialize(display, &major, &minor)) display = EGL_NO_DISPLAY;
    if (display == EGL_NO_DISPLAY && default_display) {
      display = default_display(EGL_DEFAULT_DISPLAY);
      if (display != EGL_NO_DISPLAY && !initialize(display, &major, &minor))
        display = EGL_NO_DISPLAY;
    }
    if (display != EGL_NO_DISPLAY) {
      const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
      // EGL_NO_CONFIG_KHR asks for a context without a frame-buffer config, and EGL_NO_SURFACE
      // below makes it current with no surface, so no window or buffer is needed.
      EGLContext context = bind_api(EGL_OPENGL_ES_API) ? create_context(display, EGL_NO_CONFIG_KHR,
                                                                        EGL_NO_CONTEXT, attributes)
                                                       : EGL_NO_CONTEXT;
      if (context != EGL_NO_CONTEXT) {
        if (make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
          if (const unsigned char* renderer = get_string(kGlRenderer))
            name = std::string(reinterpret_cast<const char*>(renderer));
          // The context is released before it is destroyed, and the display is terminated last,
          // only after its context is gone.
          make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        }
        destroy_context(display, context);
      }
      terminate(display);
    }
  }
  // libEGL stays loaded: the web engine loads it in any case, and drivers do not unload cleanly.
  return name;
}

}  // namespace lh::platform
