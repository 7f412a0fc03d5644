// ContextList: its two encodings, the update modes, the peer test, clearing and its notices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Links.h"
#include "LogCapture.h"
#include "Widgets.h"
#include "qm/ElementKinds.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "util/ContextList.h"

namespace {

// The tests put a ContextList<Widget> through its two encodings, the coded items of encode() and
// route() and the bare words of routeFastPath(), and check the decoded list or the raw words. In
// most of them writer and reader share one datum: the writer lives in an inner scope, a second
// stream then decodes the same bytes, and the test frees them. The fixture registers the Widget
// maker first and expects the static live count to be 0 afterwards, so a test must settle who
// releases each widget before it ends. Later tests write their records by hand to cut them short
// or to add unknown parts.
typedef UiList<Element>::cursor_t Cursor;

// A list whose elements the test also holds (one reference each, released at the end).
struct Held {
  std::vector<Widget*> widgets;
  ~Held() {
    for (Widget* w : widgets) w->rel_ref("test");
  }
  // The test's reference is taken before any list sees the widget, so a list that releases its own
  // leaves the count at 1 and the widget can still be inspected.
  Widget* make(const char* name, int value) {
    auto* w = new Widget(name, value);
    w->get_ref("test");
    widgets.push_back(w);
    return w;
  }
};

// A null cursor starts at the head, and next() answers null past the end. The pointers are
// borrowed: they are good while the list, or a Held, keeps the widgets.
std::vector<Widget*> elements(ContextList<Widget>& list) {
  std::vector<Widget*> out;
  Cursor cursor = nullptr;
  for (Widget* w = list.next(cursor); w != nullptr; w = list.next(cursor)) out.push_back(w);
  return out;
}

std::vector<std::string> names(ContextList<Widget>& list) {
  std::vector<std::string> out;
  for (Widget* w : elements(list)) out.push_back(w->name.chars());
  return out;
}

// Sends the list as an element over a memory buffer and decodes it into the receiver.
// filter: the writing stream's element filter (none by default).
int send_list(ContextList<Widget>& sender, ContextList<Widget>& receiver, int mode,
              QmStream::ElementFilter filter = nullptr) {
  // The datum starts empty, the encoding stream fills it, and the caller of the stream frees it
  // with std::free.
  datum buffer{nullptr, 0};
  {
    QmStream w(&buffer, XDR_ENCODE);
    // The mode is set on the writer alone. It travels inside the record as item 5002, and the
    // receiver acts on the value it reads there.
    w.set_update_mode(mode);
    w.setElementFilter(filter, nullptr);
    Element* e = &sender;
    if (!w.route(e)) return 0;
  }
  QmStream r(&buffer, XDR_DECODE);
  // A non-null pointer makes route_decode() fill the existing list; with a null one it would make
  // a new element.
  Element* into = &receiver;
  int ok = Element::route_decode(r, into);
  std::free(buffer.dptr);
  return ok;
}

// Reads one item: a code word, then an element holding an int. A null element can decode
// successfully, so it is tested for separately before to_int() is called.
int read_int_item(QmStream& r, int& code, int& value) {
  Element* e = nullptr;
  if (!r.route(code) || !Element::route_decode(r, e) || e == nullptr) return 0;
  int ok = e->to_int(value);
  release_decoded(e);
  return ok;
}

// Sets the thread's peer for one scope.
class PeerScope {
 public:
  explicit PeerScope(Machine* peer) { Thread::current()->set_peer_machine(peer); }
  // The destructor sets no peer at all and does not bring back an earlier one, so these scopes
  // must not be nested. The Machine has to outlive the scope.
  ~PeerScope() { Thread::current()->set_peer_machine(nullptr); }
};

class ContextListTest : public testing::Test {
 protected:
  void SetUp() override { Widget::register_maker(); }
  // The count is static and carries over from test to test, so a widget left behind by one test
  // would also fail those that follow it in the same process.
  void TearDown() override { EXPECT_EQ(Widget::live.load(), 0); }
};

}  // namespace

// A fresh list yields 5004 = 1, 5003 = 1, 5002 = 0, then 5001 and the marker. The delete flag has
// to precede the mode, because mode 0 clears the receiver by the flag already read.
TEST_F(ContextListTest, AnEmptyListEncodesItsHeaderAndTheEndMarker) {
  ContextList<Widget> list;
  datum buffer{nullptr, 0};
  {
    QmStream w(&buffer, XDR_ENCODE);
    ASSERT_EQ(list.encode(w), 1);
  }
  QmStream r(&buffer, XDR_DECODE);
  int code = 0, value = -1;
  ASSERT_TRUE(read_int_item(r, code, value));
  EXPECT_EQ(code, 5004);
  EXPECT_EQ(value, 1);
  ASSERT_TRUE(read_int_item(r, code, value));
  EXPECT_EQ(code, 5003);
  EXPECT_EQ(value, 1);
  ASSERT_TRUE(read_int_item(r, code, value));
  EXPECT_EQ(code, 5002);
  EXPECT_EQ(value, 0);
  // Code 5001 is followed by the element sequence and not by an int, so read_int_item() cannot be
  // used here.
  ASSERT_EQ(r.route(code), 1);
  EXPECT_EQ(code, 5001);
  Element* end = nullptr;
  ASSERT_EQ(Element::route_decode(r, end), 1);
  ASSERT_NE(end, nullptr);
  string text;
  end->to_string(text);
  EXPECT_EQ(end->type(), 55);
  EXPECT_STREQ(text.chars(), ".end of context list.");
  release_decoded(end);
  // encode() writes the items alone: neither the 17, 17 header in front nor the closing 0 that a
  // whole routed element carries.
  EXPECT_EQ(r.remaining(), 0);
  std::free(buffer.dptr);
}

// The boundary lies between versions 99 and 100, and a thread without a peer counts as one that
// reads the option.
TEST_F(ContextListTest, TheListOptionGoesOnlyToPeersThatReadIt) {
  struct Row {
    const char* name;
    int version;  // -1: no peer
    bool option_sent;
  } rows[] = {{"no peer", -1, true}, {"version 99", 99, false}, {"version 100", 100, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Machine peer(string("peer.example"));
    peer.setLastKnownVersion(row.version);
    PeerScope scope(row.version < 0 ? nullptr : &peer);
    ContextList<Widget> list;
    // The default is 1, so a 0 at the receiver can only have come over the wire; when the option
    // is left out the receiver still shows its own 1.
    list.setListOption(0);

    datum items{nullptr, 0};
    {
      QmStream w(&items, XDR_ENCODE);
      ASSERT_EQ(list.encode(w), 1);
    }
    QmStream r(&items, XDR_DECODE);
    int first = 0;
    ASSERT_EQ(r.route(first), 1);
    EXPECT_EQ(first, row.option_sent ? 5004 : 5003);
    std::free(items.dptr);

    datum fast{nullptr, 0};
    {
      QmStream w(&fast, XDR_ENCODE);
      ASSERT_EQ(list.routeFastPath(w), 1);
    }
    // [option,] delete-on-clear, update mode, n.
    EXPECT_EQ(fast.dsize, row.option_sent ? 16 : 12);
    ContextList<Widget> receiver;
    // Fast path words carry no codes, so a reader expecting a different number of them would take
    // the delete flag for the option. Reader and writer run under the same peer here and agree on
    // the layout.
    QmStream fr(&fast, XDR_DECODE);
    EXPECT_EQ(receiver.routeFastPath(fr), 1);
    EXPECT_EQ(receiver.listOption(), row.option_sent ? 0 : 1);
    EXPECT_EQ(fr.remaining(), 0);
    std::free(fast.dptr);
  }
}

// The list keeps its default flags of 1 and 1, while the stream's overrides put 0 and 0 on the
// wire.
TEST_F(ContextListTest, OverridesReplaceTheListsOwnFlags) {
  ContextList<Widget> list;
  datum buffer{nullptr, 0};
  {
    QmStream w(&buffer, XDR_ENCODE);
    w.set_list_option_override(0);
    w.set_delete_on_clear_override(0);
    ASSERT_EQ(list.encode(w), 1);
    EXPECT_EQ(w.list_option_override(), 0);  // restored after the encode
  }
  QmStream r(&buffer, XDR_DECODE);
  int code = 0, value = -1;
  ASSERT_TRUE(read_int_item(r, code, value));
  EXPECT_EQ(code, 5004);
  EXPECT_EQ(value, 0);
  ASSERT_TRUE(read_int_item(r, code, value));
  EXPECT_EQ(code, 5003);
  EXPECT_EQ(value, 0);
  std::free(buffer.dptr);
}

TEST_F(ContextListTest, ModeZeroClearsFirstByTheFlagJustReceived) {
  struct Row {
    const char* name;
    int sent_delete_on_clear;
  } rows[] = {{"deleting", 1}, {"releasing", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ContextList<Widget> receiver;
    // The receiver starts with the opposite flag, 1 - 1 = 0 or 1 - 0 = 1. Clearing by its old flag
    // instead of the received one would therefore show in the counts below.
    receiver.setDeleteOnClear(1 - row.sent_delete_on_clear);
    Held held;
    // In the deleting row the list destroys "a", so the test must not hold it: Held would later
    // release a dead widget. In the releasing row the extra reference keeps it alive for the
    // check.
    Widget* a = row.sent_delete_on_clear ? new Widget("a", 1) : held.make("a", 1);
    receiver.insert_last(a);
    ContextList<Widget> sender;
    sender.setDeleteOnClear(row.sent_delete_on_clear);
    sender.insert_last(new Widget("c", 3));
    // Two widgets live at this point, "a" and the sender's "c". Deleting ends at 2 again, as the
    // decoded "c" replaces "a"; releasing ends at 3.
    int before = Widget::live.load();
    ASSERT_EQ(send_list(sender, receiver, 0), 1);
    EXPECT_EQ(names(receiver), std::vector<std::string>{"c"});
    EXPECT_EQ(receiver.deleteOnClear(), row.sent_delete_on_clear);
    if (row.sent_delete_on_clear) {
      EXPECT_EQ(Widget::live.load(), before);  // a went, c came
    } else {
      EXPECT_EQ(a->display_ref(), 1);  // only the test's reference is left
      EXPECT_EQ(Widget::live.load(), before + 1);
    }
    // The widgets still in the two lists have no other holder, so both lists leave the scope with
    // the deleting flag set.
    if (!row.sent_delete_on_clear) sender.setDeleteOnClear(1);
    receiver.setDeleteOnClear(1);
  }
}

// Elements are matched by name: "a" goes from 1 to 10 in the same object, "b" is not mentioned and
// stays 2, and "d" has no match and is appended.
TEST_F(ContextListTest, ModeOneUpdatesInPlaceAndAppendsTheRest) {
  ContextList<Widget> receiver;
  receiver.insert_last(new Widget("a", 1));
  receiver.insert_last(new Widget("b", 2));
  Widget* a = elements(receiver)[0];
  ContextList<Widget> sender;
  sender.insert_last(new Widget("a", 10));
  sender.insert_last(new Widget("d", 4));
  ASSERT_EQ(send_list(sender, receiver, 1), 1);
  EXPECT_EQ(names(receiver), (std::vector<std::string>{"a", "b", "d"}));
  std::vector<Widget*> got = elements(receiver);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[0]->value, 10);
  EXPECT_EQ(got[1]->value, 2);
  EXPECT_EQ(got[2]->value, 4);
}

TEST_F(ContextListTest, ANestedListLeavesTheOuterUpdateModeAsItWas) {
  ContextList<Widget> sender;
  datum buffer{nullptr, 0};
  {
    QmStream w(&buffer, XDR_ENCODE);
    w.set_update_mode(0);
    Element* e = &sender;
    ASSERT_EQ(w.route(e), 1);
  }
  ContextList<Widget> receiver;
  QmStream r(&buffer, XDR_DECODE);
  // The reader's own mode is 1 while the record carries 0. If the inner value stayed on the
  // stream, an enclosing list would go on decoding its remaining elements in the wrong mode.
  r.set_update_mode(1);
  Element* into = &receiver;
  ASSERT_EQ(Element::route_decode(r, into), 1);
  EXPECT_EQ(r.update_mode(), 1);
  std::free(buffer.dptr);
}

// A stream filter that holds back the widget "b".
int all_but_b(void*, Element* element) { return std::strcmp(static_cast<Widget*>(element)->name.chars(), "b") != 0; }

TEST_F(ContextListTest, ElementsNotToBeRoutedAreNeitherSentNorCounted) {
  // Held back by the element itself, or by the writing stream's element filter.
  for (bool by_filter : {false, true}) {
    SCOPED_TRACE(by_filter ? "stream filter" : "element");
    ContextList<Widget> sender;
    sender.insert_last(new Widget("a", 1));
    sender.insert_last(new Widget("b", 2));
    sender.insert_last(new Widget("c", 3));
    // elements()[1] is "b", the middle one, so a wrong skip would also disturb "c" behind it.
    if (!by_filter) elements(sender)[1]->route_enabled = 0;
    QmStream::ElementFilter filter = by_filter ? all_but_b : nullptr;

    ContextList<Widget> by_items;
    ASSERT_EQ(send_list(sender, by_items, 0, filter), 1);
    EXPECT_EQ(names(by_items), (std::vector<std::string>{"a", "c"}));

    datum fast{nullptr, 0};
    {
      QmStream w(&fast, XDR_ENCODE);
      w.setElementFilter(filter, nullptr);
      ASSERT_EQ(sender.routeFastPath(w), 1);
    }
    QmStream r(&fast, XDR_DECODE);
    // The four words are option, delete-on-clear, update mode and count. The count comes before
    // the elements, so it must already leave out "b": 2 of 3.
    int header[4];
    for (int& word : header) ASSERT_EQ(r.route(word), 1);
    EXPECT_EQ(header[3], 2);
    // The first stream has used up the header, so a second one starts again at the beginning of
    // the same bytes.
    QmStream again(&fast, XDR_DECODE);
    ContextList<Widget> by_fast_path;
    ASSERT_EQ(by_fast_path.routeFastPath(again), 1);
    EXPECT_EQ(names(by_fast_path), (std::vector<std::string>{"a", "c"}));
    std::free(fast.dptr);
  }
}

TEST_F(ContextListTest, TheFastPathUpdatesInPlaceAcrossASocketPair) {
  Link link(Transport::SocketPair);
  ASSERT_TRUE(link.ok());
  ContextList<Widget> receiver;
  receiver.insert_last(new Widget("a", 1));
  Widget* a = elements(receiver)[0];
  ContextList<Widget> sender;
  sender.insert_last(new Widget("a", 5));
  sender.insert_last(new Widget("z", 26));
  link.writer().set_update_mode(1);
  ASSERT_EQ(sender.routeFastPath(link.writer()), 1);
  // One thread plays both sides, so the record must be ended and sent before the reader waits for
  // it.
  ASSERT_EQ(link.send(), 1);
  ASSERT_EQ(link.receive(), 1);
  ASSERT_EQ(receiver.routeFastPath(link.reader()), 1);
  // The reader was given no mode in this test; the 1 is the writer's, taken from the record.
  EXPECT_EQ(link.reader().update_mode(), 1);
  EXPECT_EQ(names(receiver), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(elements(receiver)[0], a);
  EXPECT_EQ(a->value, 5);
}

TEST_F(ContextListTest, DestroyOnlyReleasesEvenWithDeleteOnClear) {
  Held held;
  Widget* a = held.make("a", 1);
  {
    ContextList<Widget> list;
    list.setDeleteOnClear(1);
    list.insert_last(a);
    EXPECT_EQ(a->display_ref(), 2);
    // The list labels each reference with the signature of the function that takes or drops it, so
    // these strings change when a signature does.
    EXPECT_EQ(Widget::last_label,
              "void ContextList<Object>::insert_last(Object*, UiList<Element>::cursor_t&) [with Object = Widget]");
    // Had destroy() deleted in spite of the test's reference, the display_ref() check after this
    // block would read a dead widget.
    list.destroy();
    EXPECT_EQ(list.count(), 0);
    EXPECT_EQ(Widget::last_label, "void ContextList<Object>::destroy(UiList<Element>::cursor_t&) [with Object = Widget]");
  }
  EXPECT_EQ(a->display_ref(), 1);

  ContextList<Widget> releasing;
  releasing.setDeleteOnClear(0);
  releasing.insert_last(a);
  releasing.clearList();
  EXPECT_EQ(Widget::last_label, "void ContextList<Object>::clearList() [with Object = Widget]");
  EXPECT_EQ(a->display_ref(), 1);
}

TEST_F(ContextListTest, UnknownCodesAreLoggedAndIgnored) {
  ContextList<Widget> list;
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(list.fetch(48299), nullptr);
  EXPECT_EQ(log.count_containing(": 4076-591 UnknownSpecification (48299) not recognized by fetch()\n"), 1);
  testing::internal::CaptureStderr();
  // An unknown code answers 1, not 0, so a decoder that meets one carries on with the next item.
  EXPECT_EQ(list.insert(48299, Element::allocate_int(1)), 1);
  std::string notice = testing::internal::GetCapturedStderr();
  EXPECT_NE(notice.find("UnknownSpecification(48299) not recognized by int ContextList<Object>::insert(QM_Specification, "
                        "Element*) [with Object = Widget]\n"),
            std::string::npos)
      << notice;
  EXPECT_EQ(log.count_containing(": 4076-592 UnknownSpecification (48299) not recognized by insert()\n"), 1);
  EXPECT_EQ(list.insert(5004, Element::allocate_int(0)), 1);
  EXPECT_EQ(list.listOption(), 0);
}

TEST_F(ContextListTest, TheElementSequenceHandedToInsertIsFatal) {
  // The threadsafe style runs the test binary anew for the child, so the exit does not depend on
  // the threads or locks of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ContextList<Widget> list;
  EXPECT_EXIT(list.insert(5001, nullptr), testing::ExitedWithCode(1), "");
}

// ---- Failed decodes -----------------------------------------------------------------------------

namespace {

void words(QmStream& s, std::initializer_list<int> values) {
  for (int v : values) {
    // route() takes its int by reference for both directions, so each constant needs a variable of
    // its own.
    int w = v;
    s.route(w);
  }
}

// The writing side of read_int_item(). An item of code 5002 and value 1 becomes the words 5002,
// 29, 1.
void int_item(QmStream& s, int code, int value) {
  s.route(code);
  ElementInt e(value);
  e.route(s);
}

void key(QmStream& s, const char* name) {
  ElementString k(name);
  k.route(s);
}

void whole_widget(QmStream& s, const char* name, int value) {
  Widget w(name, value);
  w.route(s);
}

// Header and one complete item, but no closing 0: the decoder finds the end of the buffer where
// the next code should be.
void cut_widget(QmStream& s, int value) {
  words(s, {17, kWidgetType});
  int_item(s, kWidgetValue, value);
}

}  // namespace

// In mode 1 a finished update stays ("a" becomes 10), a cut one changes nothing ("a" stays 1), and
// elements appended by this record go again, even a whole one such as "y". In mode 0 the old
// elements were cleared before the cut, so the list ends empty.
TEST_F(ContextListTest, AFailedDecodeKeepsWhatWasCompleteAndDropsWhatItAppended) {
  struct Row {
    const char* name;
    std::function<void(QmStream&)> write;
    std::vector<std::string> names;
    std::vector<int> values;
  } rows[] = {
      {"mode 1, a new element cut",
       [](QmStream& s) {
         int_item(s, 5003, 0);
         int_item(s, 5002, 1);
         words(s, {5001});
         key(s, "a");
         whole_widget(s, "a", 10);
         key(s, "z");
         cut_widget(s, 26);
       },
       {"a", "b"},
       {10, 2}},
      {"mode 1, an update cut",
       [](QmStream& s) {
         int_item(s, 5003, 0);
         int_item(s, 5002, 1);
         words(s, {5001});
         key(s, "y");
         whole_widget(s, "y", 25);
         key(s, "a");
         cut_widget(s, 11);
       },
       {"a", "b"},
       {1, 2}},
      {"mode 0, cut",
       [](QmStream& s) {
         int_item(s, 5003, 1);
         int_item(s, 5002, 0);
         words(s, {5001});
         key(s, "c");
         whole_widget(s, "c", 3);
         key(s, "d");
         cut_widget(s, 4);
       },
       {},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    datum buffer{nullptr, 0};
    {
      QmStream w(&buffer, XDR_ENCODE);
      words(w, {17, 17});
      row.write(w);
    }
    ContextList<Widget> receiver;
    receiver.insert_last(new Widget("a", 1));
    receiver.insert_last(new Widget("b", 2));
    QmStream r(&buffer, XDR_DECODE);
    Element* into = &receiver;
    EXPECT_EQ(Element::route_decode(r, into), 0);
    EXPECT_EQ(names(receiver), row.names);
    std::vector<int> values;
    for (Widget* w : elements(receiver)) values.push_back(w->value);
    EXPECT_EQ(values, row.values);
    // Rows that send 5003 = 0 leave the receiver in releasing mode; its widgets have no other
    // holder.
    receiver.setDeleteOnClear(1);
    std::free(buffer.dptr);
  }
}

TEST_F(ContextListTest, AnElementOfAnUnknownSubTypeIsSkipped) {
  datum buffer{nullptr, 0};
  {
    QmStream w(&buffer, XDR_ENCODE);
    words(w, {17, 17});
    // Items 5004 and 5003 are left out, which a decoder accepts.
    int_item(w, 5002, 0);
    words(w, {5001});
    key(w, "a");
    whole_widget(w, "a", 1);
    key(w, "u");
    // Type 17 with sub_type 201, one item of code 48299 holding the int 5, then the closing 0. The
    // decoder must read through exactly these words to find the key "c".
    words(w, {17, 201, 48299, 29, 5, 0});
    key(w, "c");
    whole_widget(w, "c", 3);
    key(w, ".end of context list.");
    words(w, {0});
  }
  ContextList<Widget> receiver;
  QmStream r(&buffer, XDR_DECODE);
  Element* into = &receiver;
  ASSERT_EQ(Element::route_decode(r, into), 1);
  EXPECT_EQ(names(receiver), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(r.remaining(), 0);
  std::free(buffer.dptr);
}

TEST(MachineVersion, TheVersionIsReadUnderTheTracedProtocolLock) {
  Machine machine(string("m.example"));
  EXPECT_EQ(machine.getLastKnownVersion(), QM_PROTOCOL_VERSION);
  machine.setLastKnownVersion(99);
  // The capture opens after setLastKnownVersion(), so each expected message is counted for the one
  // read below.
  LogCapture log(D_ALWAYS | D_LOCKING);
  EXPECT_EQ(machine.getLastKnownVersion(), 99);
  EXPECT_EQ(log.count_containing("LOCK: (int Machine::getLastKnownVersion()) Attempting to lock protocol lock for read."),
            1);
  EXPECT_EQ(log.count_containing("int Machine::getLastKnownVersion() : Got protocol lock read lock."), 1);
  EXPECT_EQ(log.count_containing("LOCK: (int Machine::getLastKnownVersion()) Releasing lock on protocol lock."), 1);
}
