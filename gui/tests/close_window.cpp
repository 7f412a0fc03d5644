// close_window [--describe] CLASS: sends WM_DELETE_WINDOW to the mapped top-level window whose
// WM_CLASS class is CLASS and prints "<instance> <class>" of it; with --describe it sends nothing
// and prints "<instance> <class> <width>x<height> <title>". Exit 0 when found, 1 when no such
// window is mapped (yet), 2 without a display.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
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
      printf("%s %s %dx%d %s\n", hint.res_name, hint.res_class, attributes.width, attributes.height,
             title != nullptr ? title : "");
      if (title != nullptr) XFree(title);
    } else {
      printf("%s %s\n", hint.res_name, hint.res_class);
    }
    XFree(hint.res_name);
    XFree(hint.res_class);
    result = 0;
    if (describe) continue;
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = children[i];
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, children[i], False, NoEventMask, &event);
    XFlush(display);
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return result;
}
