// qm_editres_tree WINDOW: reads the widget tree of the running Xt program whose shell window is
// WINDOW (a number, decimal or 0x hexadecimal) through the Editres protocol, and prints one line
// per widget, parents before children:
//
//   <path>\t<class>\t<window>\t<mapped> <x> <y> <width> <height>
//
// path is the widget names from the tree's root joined by "."; window is the widget's X window
// (0 unrealized, 2 a windowless object); the geometry is the window's, in root coordinates (all 0
// without a window). Exit 0, 1 when the program did not answer within ten seconds or
// answered out of shape, 2 without a display or with a bad argument.
//
// The protocol: the client owns a selection of its own and sends the program a ClientMessage
// "Editres" naming it; the program asks that selection for the request ("EditresCommand"), runs
// it, takes the selection over, and the client, on losing it, asks for the reply
// ("EditresClientVal"). Requests and replies are framed and coded by libXmu's stream routines.
#include <X11/Intrinsic.h>
#include <X11/Shell.h>
#include <X11/StringDefs.h>
#include <X11/Xmu/EditresP.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kProtocolVersion = 5;

struct Entry {
  std::vector<unsigned long> ids;  // the widget and its parents, root first
  std::string name;
  std::string class_name;
  unsigned long window = 0;
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;
};

struct Client {
  XtAppContext context = nullptr;
  Widget shell = nullptr;
  Window target = 0;
  Atom selection = 0, editres = 0, command_target = 0, protocol = 0, reply_target = 0;
  ResIdent ident = 0;
  ProtocolStream request = {};
  std::vector<unsigned char> reply;
  bool answered = false;
  bool failed = false;
};

Client client;

Boolean convert_request(Widget, Atom*, Atom* target, Atom* type, XtPointer* value, unsigned long* length,
                        int* format) {
  if (*target != client.command_target) return False;
  // The Intrinsics free what a converter hands over: a copy of the request.
  unsigned long size = client.request.size + HEADER_SIZE;
  char* copy = XtMalloc(static_cast<Cardinal>(size));
  memcpy(copy, client.request.real_top, size);
  *type = client.protocol;
  *value = copy;
  *length = size;
  *format = EDITRES_FORMAT;
  return True;
}

void got_reply(Widget, XtPointer, Atom*, Atom* type, XtPointer value, unsigned long* length, int* format) {
  if (*type == client.protocol && *format == EDITRES_FORMAT && value != nullptr) {
    const unsigned char* bytes = static_cast<const unsigned char*>(value);
    client.reply.assign(bytes, bytes + *length);
  } else {
    client.failed = true;
  }
  if (value != nullptr) XtFree(static_cast<char*>(value));
  client.answered = true;
}

void lost_selection(Widget widget, Atom* selection) {
  XtGetSelectionValue(widget, *selection, client.reply_target, got_reply, nullptr, CurrentTime);
}

void give_up(XtPointer, XtIntervalId*) {
  client.failed = true;
  client.answered = true;
}

// Sends the request in client.request (its body already written after the header room) and
// waits for the reply's body: true with client.reply holding it.
bool exchange(unsigned opcode, ProtocolStream* body_out) {
  // The header in the room the stream keeps in front of the body: ident, opcode, body length.
  ProtocolStream& stream = client.request;
  unsigned char* header = stream.real_top;
  header[0] = ++client.ident;
  header[1] = static_cast<unsigned char>(opcode);
  for (int i = 0; i < 4; i++) header[2 + i] = static_cast<unsigned char>(stream.size >> (8 * (3 - i)));

  client.answered = false;
  client.failed = false;
  client.reply.clear();
  Display* display = XtDisplay(client.shell);
  if (!XtOwnSelection(client.shell, client.selection, CurrentTime, convert_request, lost_selection, nullptr)) {
    return false;
  }
  XEvent event;
  memset(&event, 0, sizeof event);
  event.xclient.type = ClientMessage;
  event.xclient.window = client.target;
  event.xclient.message_type = client.editres;
  event.xclient.format = EDITRES_SEND_EVENT_FORMAT;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = static_cast<long>(client.selection);
  event.xclient.data.l[2] = client.ident;
  event.xclient.data.l[3] = kProtocolVersion;
  if (XSendEvent(display, client.target, False, NoEventMask, &event) == 0) return false;
  XFlush(display);
  XtIntervalId timer = XtAppAddTimeOut(client.context, 10000, give_up, nullptr);
  while (!client.answered) XtAppProcessEvent(client.context, XtIMAll);
  if (!client.failed) XtRemoveTimeOut(timer);
  // The reply: ident, type (0 formatted), body length, body.
  if (client.failed || client.reply.size() < HEADER_SIZE || client.reply[0] != client.ident ||
      client.reply[1] != 0) {
    return false;
  }
  body_out->real_top = client.reply.data();
  body_out->top = client.reply.data() + HEADER_SIZE;
  body_out->current = body_out->top;
  body_out->size = client.reply.size() - HEADER_SIZE;
  body_out->alloc = body_out->size;
  return true;
}

void start_request() { _XEditResResetStream(&client.request); }

// A window gone between the tree and its geometry is left out, not fatal.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool get_widget(ProtocolStream* stream, std::vector<unsigned long>& ids) {
  unsigned short count = 0;
  if (!_XEditResGet16(stream, &count)) return false;
  ids.resize(count);
  for (unsigned short i = 0; i < count; i++) {
    if (!_XEditResGet32(stream, &ids[i])) return false;
  }
  return true;
}

bool get_text(ProtocolStream* stream, std::string& text) {
  char* value = nullptr;
  if (!_XEditResGetString8(stream, &value)) return false;
  text = value;
  XtFree(value);
  return true;
}

bool read_tree(std::vector<Entry>& entries) {
  start_request();
  ProtocolStream reply;
  if (!exchange(SendWidgetTree, &reply)) return false;
  unsigned short count = 0;
  if (!_XEditResGet16(&reply, &count)) return false;
  for (unsigned short i = 0; i < count; i++) {
    Entry entry;
    if (!get_widget(&reply, entry.ids) || !get_text(&reply, entry.name) || !get_text(&reply, entry.class_name) ||
        !_XEditResGet32(&reply, &entry.window)) {
      return false;
    }
    entries.push_back(entry);
  }
  return true;
}

// The geometry of each realized widget from the X server, by the window the tree gave. (The
// protocol's own GetGeometry cannot serve here: the program's libXmu reads a widget identifier
// back with sign extension, so on a 64-bit machine it finds no widget whose address has bit 31
// set.)
void read_geometry(std::vector<Entry>& entries) {
  Display* display = XtDisplay(client.shell);
  Window root = DefaultRootWindow(display);
  for (Entry& entry : entries) {
    if (entry.window == EDITRES_IS_UNREALIZED || entry.window == EDITRES_IS_OBJECT) continue;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, entry.window, &attributes) == 0) continue;
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(display, entry.window, root, -attributes.border_width, -attributes.border_width, &x, &y,
                          &child);
    entry.mapped = attributes.map_state == IsViewable;
    entry.x = x;
    entry.y = y;
    entry.width = attributes.width;
    entry.height = attributes.height;
  }
}

std::string path_of(const Entry& entry, const std::vector<Entry>& entries) {
  std::string path;
  for (size_t level = 1; level <= entry.ids.size(); level++) {
    std::vector<unsigned long> prefix(entry.ids.begin(), entry.ids.begin() + static_cast<long>(level));
    for (const Entry& other : entries) {
      if (other.ids == prefix) {
        path += (path.empty() ? "" : ".") + other.name;
        break;
      }
    }
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* end = nullptr;
  client.target = strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || client.target == 0) return 2;
  int xt_argc = 1;
  char* xt_argv[] = {argv[0], nullptr};
  XtToolkitInitialize();
  client.context = XtCreateApplicationContext();
  Display* display = XtOpenDisplay(client.context, nullptr, "qm_editres_tree", "QmEditresTree", nullptr, 0,
                                   &xt_argc, xt_argv);
  if (display == nullptr) return 2;
  client.shell = XtVaAppCreateShell("qm_editres_tree", "QmEditresTree", applicationShellWidgetClass, display,
                                    XtNmappedWhenManaged, False, XtNwidth, 1, XtNheight, 1, nullptr);
  XtRealizeWidget(client.shell);
  client.selection = XInternAtom(display, "EditresComm", False);
  client.editres = XInternAtom(display, EDITRES_NAME, False);
  client.command_target = XInternAtom(display, EDITRES_COMMAND_ATOM, False);
  client.protocol = XInternAtom(display, EDITRES_PROTOCOL_ATOM, False);
  client.reply_target = XInternAtom(display, EDITRES_CLIENT_VALUE, False);

  XSetErrorHandler(ignore_errors);
  std::vector<Entry> entries;
  bool answered = read_tree(entries);
  if (answered) read_geometry(entries);
  XtFree(reinterpret_cast<char*>(client.request.real_top));
  if (!answered) {
    fprintf(stderr, "qm_editres_tree: no answer from window 0x%lx\n", client.target);
    return 1;
  }
  for (const Entry& entry : entries) {
    printf("%s\t%s\t%lu\t%d %d %d %d %d\n", path_of(entry, entries).c_str(), entry.class_name.c_str(), entry.window,
           entry.mapped ? 1 : 0, entry.x, entry.y, entry.width, entry.height);
  }
  // The toolkit keeps the selection's record with the display until the process ends: the
  // application context stays.
  return 0;
}
