// The GPU probe: an EGL display on the same windowing system as GDK's
// (opened by EGL itself, so the thread never touches GDK's connection), a
// context without a surface, and the name of its renderer.
#include "host/desktop/gpu_probe.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>
#include <gdk/gdk.h>
#include <glib.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <string>
#include <thread>

#include "host/desktop/view_rules.h"

namespace kelvaris {
namespace {

// Main thread only.
std::optional<bool> answer;
std::function<void(bool)> listener;

bool probe_platform(EGLenum platform) {
  if (!epoxy_has_egl() || !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base")) {
    return false;
  }
  EGLDisplay display = eglGetPlatformDisplayEXT(platform, nullptr, nullptr);
  if (display == EGL_NO_DISPLAY) return false;
  EGLint major = 0;
  EGLint minor = 0;
  if (!eglInitialize(display, &major, &minor)) return false;
  bool hardware = false;
  if (epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context") &&
      eglBindAPI(EGL_OPENGL_ES_API)) {
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        hardware = renderer && !is_software_gl_renderer(renderer);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  eglReleaseThread();
  return hardware;
}

}  // namespace

void start_gpu_probe() {
  EGLenum platform = EGL_PLATFORM_X11_KHR;
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) platform = EGL_PLATFORM_WAYLAND_KHR;
#endif
  // Until it answers the view draws without GL, as on any machine without a
  // GPU; a probe that never answers (a driver stuck at start-up) leaves it so.
  std::thread([platform] {
    const bool hardware = probe_platform(platform);
    g_idle_add(
        [](gpointer data) {
          answer = data != nullptr;
          if (listener) listener(*answer);
          return G_SOURCE_REMOVE;
        },
        hardware ? GINT_TO_POINTER(1) : nullptr);
  }).detach();
}

std::optional<bool> gpu_probe_answer() { return answer; }

void set_gpu_probe_listener(std::function<void(bool)> callback) { listener = std::move(callback); }

}  // namespace kelvaris
