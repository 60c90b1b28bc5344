// Stands in for the program in scripts/run's test: it shows no window, the way GTK's own hidden
// windows show nothing. It makes the unmapped top-level windows GTK names like the main window (a
// 10x10 client leader, a 200x200 helper) and one as large as main, all carrying this process's id,
// and never maps any of them. It runs until it is told to end.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "stand-in: cannot open the display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const long pid = getpid();
  struct Size {
    unsigned width;
    unsigned height;
  };
  const Size sizes[] = {{10, 10}, {200, 200}, {1440, 900}};
  for (const Size& size : sizes) {
    const Window window =
        XCreateSimpleWindow(display, root, 0, 0, size.width, size.height, 0, 0, 0);
    XStoreName(display, window, "LanternHook Dev");
    XChangeProperty(display, window, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  XSync(display, False);
  std::printf("stand-in: %zu unmapped windows named LanternHook Dev\n", std::size(sizes));
  std::fflush(stdout);
  for (;;) pause();
}
