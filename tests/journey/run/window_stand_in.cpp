// Stands in for the program in scripts/run's test. By default it shows no window, the way GTK's own
// hidden windows show nothing: it makes the unmapped top-level windows GTK names like the main
// window (a 10x10 client leader, a 200x200 helper) and one as large as main, all carrying this
// process's id, and never maps any of them. With --show it shows the large one, drawn (white with
// a black block) but with no sign-in screen. It runs until it is told to end.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>

int main(int argc, char** argv) {
  const bool show = argc > 1 && std::strcmp(argv[1], "--show") == 0;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "stand-in: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const long pid = getpid();
  struct Size {
    unsigned width;
    unsigned height;
  };
  const Size sizes[] = {{10, 10}, {200, 200}, {1440, 900}};
  Window large = 0;
  for (const Size& size : sizes) {
    large = XCreateSimpleWindow(display, root, 0, 0, size.width, size.height, 0,
                                BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, large, "LanternHook Dev");
    XChangeProperty(display, large, pid_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (show) {
    XSelectInput(display, large, ExposureMask);
    XMapWindow(display, large);
  }
  XSync(display, False);
  if (show)
    std::printf("stand-in: a window named LanternHook Dev shown, with no sign-in screen\n");
  else
    std::printf("stand-in: %zu unmapped windows named LanternHook Dev\n", std::size(sizes));
  std::fflush(stdout);
  if (!show) {
    for (;;) pause();
  }
  const GC gc = XCreateGC(display, large, 0, nullptr);
  XSetForeground(display, gc, BlackPixel(display, screen));
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == Expose && event.xexpose.count == 0)
      XFillRectangle(display, large, gc, 400, 300, 640, 300);
  }
}
