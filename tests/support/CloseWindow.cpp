// close_window [--describe] CLASS: sends WM_DELETE_WINDOW to the mapped top-level window whose
// WM_CLASS class is CLASS and prints "<instance> <class>" of it; with --describe it sends nothing
// and prints "<window id> <instance> <class> <width>x<height> <title>". close_window --window ID sends it to
// the window ID (decimal or 0x hexadecimal) and prints nothing. Exit 0 when found, 1 when no such
// window is mapped (yet), 2 without a display or with bad arguments. (The window manager's close
// is a client message that the programs of the tests cannot send.)
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The client window under a top-level window: the window itself or a child with WM_CLASS.
bool matches(Display* display, Window window, const char* wanted, XClassHint* hint) {
  if (!XGetClassHint(display, window, hint)) return false;
  if (hint->res_class != nullptr && strcmp(hint->res_class, wanted) == 0) return true;
  XFree(hint->res_name);
  XFree(hint->res_class);
  return false;
}

void send_delete(Display* display, Window window) {
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--window") == 0) {
    char* end = nullptr;
    Window window = strtoul(argv[2], &end, 0);
    if (end == argv[2] || *end != '\0') return 2;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 2;
    XSetErrorHandler(ignore_errors);
    XWindowAttributes attributes;
    int result = XGetWindowAttributes(display, window, &attributes) != 0 ? 0 : 1;
    if (result == 0) send_delete(display, window);
    XCloseDisplay(display);
    return result;
  }
  bool describe = argc == 3 && strcmp(argv[1], "--describe") == 0;
  if (argc != 2 && !describe) return 2;
  const char* wanted = argv[argc - 1];
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 2;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, root, &root, &parent, &children, &count);
  int result = 1;
  for (unsigned i = 0; i < count && result != 0; i++) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    XClassHint hint;
    if (!matches(display, children[i], wanted, &hint)) continue;
    if (describe) {
      char* title = nullptr;
      XFetchName(display, children[i], &title);
      printf("%lu %s %s %dx%d %s\n", children[i], hint.res_name, hint.res_class, attributes.width,
             attributes.height, title != nullptr ? title : "");
      if (title != nullptr) XFree(title);
    } else {
      printf("%s %s\n", hint.res_name, hint.res_class);
    }
    XFree(hint.res_name);
    XFree(hint.res_class);
    result = 0;
    if (describe) continue;
    send_delete(display, children[i]);
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return result;
}
