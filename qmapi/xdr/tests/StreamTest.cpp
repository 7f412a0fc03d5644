// Streams, element encoding and vector routing over real transports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AllocationWatch.h"
#include "Links.h"
#include "LogCapture.h"
#include "ScratchDir.h"
#include "Widgets.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"
#include "qm/Thread.h"
#include "util/SimpleVector.h"

namespace {

// The tests send vectors, elements and raw words through QmStream and check the decoded values,
// the exact bytes or the refusal. Round trips and hostile records are tables of closures that
// write a record and say how to judge it, run once per transport through a Link; a memory link
// stands apart because it holds a single buffer without record boundaries. The rest covers item
// skipping, all-or-nothing decoding, timeouts, raw socket operations, FileDesc and the name
// tables. Some tests change process-wide state, such as the I/O timeout or the allocation maximum,
// and set it themselves before measuring.
const Transport kTransports[] = {Transport::SocketPair, Transport::Tcp, Transport::Memory, Transport::Udp,
                                 Transport::UnixDatagram};

// Decodes one element and frees it when the check is done.
struct Decoded {
  Element* element = nullptr;
  int ok = 0;
  // The element starts null, so route_decode() makes a new one, and the destructor is its only
  // owner.
  explicit Decoded(QmStream& stream) { ok = Element::route_decode(stream, element); }
  ~Decoded() { release_decoded(element); }
};

template <class T>
Vector<T> vector_of(std::initializer_list<T> values, int increment = 5) {
  // The increment is part of the encoding, written right after the count, so it matters beyond how
  // the vector grows.
  Vector<T> v(0, increment);
  for (const T& value : values) v.insert(value);
  return v;
}

template <class T>
testing::AssertionResult same_vector(const SimpleVector<T>& expected, const SimpleVector<T>& got) {
  if (expected == got) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "vectors differ (sizes " << expected.size() << " and " << got.size() << ")";
}

template <class T>
testing::AssertionResult array_holds(Element* element, int element_type, const SimpleVector<T>& expected) {
  if (element == nullptr || element->type() != 13) return testing::AssertionFailure() << "not an array";
  // The cast relies on the type 13 test just above it.
  auto* array = static_cast<ElementArray*>(element);
  if (array->element_type() != element_type) return testing::AssertionFailure() << "element type " << array->element_type();
  SimpleVector<T> got(0, 5);
  if (!element->to_vector(got)) return testing::AssertionFailure() << "to_vector refused";
  return same_vector(expected, got);
}

// write answers 1 on success, like route(); read decodes from the other end and compares. Both
// must work more than once, since the table serves every transport.
struct RoundTrip {
  const char* name;
  std::function<int(QmStream&)> write;
  std::function<testing::AssertionResult(QmStream&)> read;
};

template <class T>
RoundTrip vector_case(const char* name, Vector<T> values) {
  // The closure owns a copy of the values and is mutable because route() takes a non-const vector
  // in both directions.
  return {name, [values](QmStream& s) mutable { return s.route(values); },
          [values](QmStream& s) {
            Vector<T> got(0, 5);
            if (!s.route(got)) return testing::AssertionFailure() << "route failed";
            return same_vector<T>(values, got);
          }};
}

RoundTrip element_case(const char* name, std::function<Element*()> make,
                       std::function<testing::AssertionResult(Element*)> check) {
  return {name,
          [make](QmStream& s) {
            // The element is made afresh for each write and released as soon as it is encoded, so
            // the check can see nothing but the decoded one.
            Element* e = make();
            int ok = s.route(e);
            release_decoded(e);
            return ok;
          },
          [check](QmStream& s) {
            Decoded d(s);
            if (!d.ok) return testing::AssertionFailure() << "route_decode failed";
            return check(d.element);
          }};
}

template <class T>
RoundTrip array_case(const char* name, int element_type, SimpleVector<T> values) {
  return element_case(
      name, [element_type, values]() mutable { return Element::allocate_array(element_type, values); },
      [element_type, values](Element* e) { return array_holds<T>(e, element_type, values); });
}

Widget* widget_tree() {
  auto* root = new Widget("root", 7);
  // 2^40 does not fit in 32 bits, so a value cut to its low word would arrive as 0.
  root->big = 1LL << 40;
  root->set_child(new Widget("only child", 3));
  for (const char* name : {"first", "second"}) {
    auto* w = new Widget(name, 11);
    root->children.insert_last(w);
  }
  return root;
}

testing::AssertionResult is_widget_tree(Element* e) {
  // The cast answers null for a null element as well, so the calls on e below are reached with a
  // Widget only.
  auto* root = dynamic_cast<Widget*>(e);
  if (root == nullptr) return testing::AssertionFailure() << "not a Widget";
  if (e->type() != 17 || e->sub_type() != kWidgetType) return testing::AssertionFailure() << "type or sub_type";
  if (!(root->name == "root") || root->value != 7 || root->big != (1LL << 40)) {
    return testing::AssertionFailure() << "root values";
  }
  if (root->child == nullptr || !(root->child->name == "only child") || root->child->value != 3) {
    return testing::AssertionFailure() << "child";
  }
  // The count is settled first because next() answers null past the end, and first and second are
  // used without a test.
  if (root->children.count() != 2) return testing::AssertionFailure() << "children " << root->children.count();
  UiList<Element>::cursor_t cursor = nullptr;
  Widget* first = root->children.next(cursor);
  Widget* second = root->children.next(cursor);
  if (!(first->name == "first") || !(second->name == "second") || second->value != 11) {
    return testing::AssertionFailure() << "children values";
  }
  return testing::AssertionSuccess();
}

std::vector<RoundTrip> round_trips() {
  SimpleVector<int> ints(0, 5);
  // The smallest and largest values show that sign and all bits survive; 2^33 below does the same
  // for the upper half of a 64-bit value.
  for (int v : {1, -2, INT_MAX, INT_MIN}) ints.insert(v);
  SimpleVector<long long> bigs(0, 5);
  for (long long v : {0LL, -1LL, LLONG_MAX, 1LL << 33}) bigs.insert(v);
  SimpleVector<double> doubles(0, 5);
  for (double v : {0.5, -1e300, 3.0}) doubles.insert(v);
  // Lengths 0, 1 and 24 cover XDR padding: one byte of text takes three bytes of fill, the other
  // two take none.
  SimpleVector<string> texts(0, 5);
  for (const char* v : {"", "a", "twenty-four characters.."}) texts.insert(v);
  std::string long_text(5000, 'x');
  return {
      element_case("null", [] { return nullptr; },
                   [](Element* e) { return e == nullptr ? testing::AssertionSuccess() : testing::AssertionFailure(); }),
      element_case("int32", [] { return Element::allocate_int(-123456); },
                   [](Element* e) {
                     int v = 0;
                     return e->type() == 29 && e->to_int(v) && v == -123456 ? testing::AssertionSuccess()
                                                                             : testing::AssertionFailure();
                   }),
      element_case("int64", [] { return Element::allocate_int64(-(1LL << 50) - 3); },
                   [](Element* e) {
                     long long v = 0;
                     return e->type() == 25 && e->to_int64(v) && v == -(1LL << 50) - 3 ? testing::AssertionSuccess()
                                                                                        : testing::AssertionFailure();
                   }),
      element_case("double", [] { return Element::allocate_float(-2.75); },
                   [](Element* e) {
                     double v = 0;
                     return e->type() == 26 && e->to_float(v) && v == -2.75 ? testing::AssertionSuccess()
                                                                           : testing::AssertionFailure();
                   }),
      element_case("string", [long_text] { return Element::allocate_string(long_text.c_str()); },
                   [long_text](Element* e) {
                     string v;
                     e->to_string(v);
                     return e->type() == 55 && long_text == v.chars() ? testing::AssertionSuccess()
                                                                     : testing::AssertionFailure();
                   }),
      array_case<int>("int array", 29, ints),
      array_case<long long>("int64 array", 25, bigs),
      array_case<double>("double array", 26, doubles),
      array_case<string>("string array", 55, texts),
      element_case("context of contexts and a list", [] { return widget_tree(); }, is_widget_tree),
      vector_case<int>("Vector<int>", vector_of<int>({5, -5, 0, INT_MIN}, 3)),
      vector_case<unsigned int>("Vector<unsigned int>", vector_of<unsigned int>({0u, 4000000000u})),
      vector_case<unsigned long long>("Vector<unsigned long long>",
                                      vector_of<unsigned long long>({0ULL, 18446744073709551615ULL, 1ULL << 40})),
      vector_case<string>("Vector<string>", vector_of<string>({"", "x", "a text longer than twenty-three"})),
      vector_case<int>("empty Vector<int>", Vector<int>(0, 5)),
  };
}

}  // namespace

class RoundTripTest : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { Widget::register_maker(); }
};

TEST_P(RoundTripTest, EveryKindArrivesAsSent) {
  for (const RoundTrip& c : round_trips()) {
    SCOPED_TRACE(c.name);
    // Each case has a link of its own, so bytes left over from one cannot reach the next.
    Link link(GetParam());
    ASSERT_TRUE(link.ok());
    // The record is written and sent in full before anything reads, since one thread serves both
    // ends.
    ASSERT_EQ(c.write(link.writer()), 1);
    ASSERT_EQ(link.send(), 1);
    ASSERT_EQ(link.receive(), 1);
    EXPECT_TRUE(c.read(link.reader()));
  }
  // Counted after the loop, when the sent trees and the decoded ones should all be gone.
  EXPECT_EQ(Widget::live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, RoundTripTest, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<Transport>& info) { return transport_name(info.param); });

// The bytes are a fragment header, the last-fragment bit 0x80000000 plus length 8, then the count
// 0 and the increment 5.
TEST(VectorWire, AnEmptyVectorIsOneRecordOfTwelveBytes) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    QmStream writer(new FileDesc(fds[0]));
    Vector<int> empty(0, 5);
    EXPECT_EQ(writer.route(empty), 1);
    EXPECT_EQ(writer.endofrecord(1), 1);
  }
  unsigned char bytes[64];
  // Reads the descriptor directly, so the fragment header is seen too; a stream would strip it.
  ssize_t n = read(fds[1], bytes, sizeof(bytes));
  close(fds[1]);
  const unsigned char expected[] = {0x80, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 5};
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(expected)));
  EXPECT_EQ(std::memcmp(bytes, expected, sizeof(expected)), 0);
}

TEST(VectorWire, UnsignedLongLongElementsTakeEightBytesBigEndian) {
  datum buffer{nullptr, 0};
  {
    QmStream writer(&buffer, XDR_ENCODE);
    Vector<unsigned long long> v = vector_of<unsigned long long>({0x0102030405060708ULL, 1ULL});
    ASSERT_EQ(writer.route(v), 1);
  }
  // A memory stream adds no fragment header: 4 bytes of count, 4 of increment and two elements of
  // 8 make 24, and the first element starts at byte 8.
  ASSERT_EQ(buffer.dsize, 8 + 2 * 8);
  const unsigned char first[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(buffer.dptr + 8, first, 8), 0);
  std::free(buffer.dptr);
}

TEST(VectorWire, AnIncrementBelowOneFromTheWireBecomesFive) {
  struct Row {
    int sent;
    int decoded;
  } rows[] = {{0, 5}, {-3, 5}, {1, 1}, {7, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sent);
    datum buffer{nullptr, 0};
    {
      QmStream writer(&buffer, XDR_ENCODE);
      // The words are written one by one so that the sender can state an increment such as -3 in
      // the vector's place.
      int count = 1, increment = row.sent, value = 9;
      ASSERT_TRUE(writer.route(count) && writer.route(increment) && writer.route(value));
    }
    QmStream reader(&buffer, XDR_DECODE);
    Vector<int> got(0, 5);
    ASSERT_EQ(reader.route(got), 1);
    ASSERT_EQ(got.size(), 1);
    // The increment shows in the next growth: capacity count + increment.
    got[1] = 0;
    // Encoding the vector again exposes its increment: it is the second word, after the count.
    datum again{nullptr, 0};
    {
      QmStream writer(&again, XDR_ENCODE);
      ASSERT_EQ(writer.route(got), 1);
    }
    QmStream check(&again, XDR_DECODE);
    int count = 0, increment = 0;
    ASSERT_TRUE(check.route(count) && check.route(increment));
    EXPECT_EQ(increment, row.decoded);
    std::free(buffer.dptr);
    std::free(again.dptr);
  }
}

TEST(VectorWire, APointerVectorIsSentOnlyAndDecodingTakesNothing) {
  Widget::register_maker();
  auto* w = new Widget("w", 1);
  // The test's own reference keeps the widget alive through both streams and is dropped at the
  // end.
  w->get_ref("test");
  datum buffer{nullptr, 0};
  {
    QmStream writer(&buffer, XDR_ENCODE);
    Vector<Widget*> v(0, 5);
    v.insert(w);
    ASSERT_EQ(writer.route(v), 1);
  }
  QmStream reader(&buffer, XDR_DECODE);
  Vector<Widget*> got(0, 5);
  // The refusal comes before the first word is read, which the count read below confirms: it is
  // still 1.
  EXPECT_EQ(reader.route(got), 0);
  EXPECT_EQ(got.size(), 0);
  // Nothing was consumed: the count is still the next word.
  int count = 0;
  ASSERT_EQ(reader.route(count), 1);
  EXPECT_EQ(count, 1);
  w->rel_ref("test");
  std::free(buffer.dptr);
}

// ---- Hostile records ----------------------------------------------------------------------------

namespace {

// Selects which decoder meets the record, as each of them reads counts or lengths of its own.
enum class Target { VectorInt, VectorString, AnElement, FastPathList };

struct Hostile {
  const char* name;
  Target target;
  std::function<void(QmStream&)> write;
};

void words(QmStream& s, std::initializer_list<int> values) {
  for (int v : values) {
    int w = v;
    s.route(w);
  }
}

// Each level is the header 17, 17 and an item code whose value is the next level. The innermost
// item holds -1 in the place of a type, and one 0 per level closes them. Depth 1 gives 17, 17,
// 48290, -1, 0.
void nested_contexts(QmStream& s, int depth) {
  for (int i = 0; i < depth; ++i) words(s, {17, 17, 48290});
  words(s, {-1});
  for (int i = 0; i < depth; ++i) words(s, {0});
}

std::vector<Hostile> hostile_records() {
  // The records lie about a count or length, name an unknown type, nest too deeply or stop early.
  // In "string truncated" two strings are promised: "A" is whole, the second claims 8 bytes and
  // has 4, and the vector must still come back empty.
  return {
      {"vector count -1", Target::VectorInt, [](QmStream& s) { words(s, {-1, 5}); }},
      {"vector count 2^31-1", Target::VectorInt, [](QmStream& s) { words(s, {INT_MAX, 5, 1, 2}); }},
      {"vector count 1,000,001", Target::VectorInt, [](QmStream& s) { words(s, {1000001, 5, 1}); }},
      {"vector truncated", Target::VectorInt, [](QmStream& s) { words(s, {3, 5, 1, 2}); }},
      {"string length 2^31-1", Target::VectorString, [](QmStream& s) { words(s, {1, 5, INT_MAX, 0x41414141}); }},
      {"string length 1,000,001", Target::VectorString, [](QmStream& s) { words(s, {1, 5, 1000001, 0x41414141}); }},
      {"string truncated", Target::VectorString, [](QmStream& s) { words(s, {2, 5, 1, 0x41000000, 8, 0x42424242}); }},
      {"array count -1", Target::AnElement, [](QmStream& s) { words(s, {13, 29, -1}); }},
      {"array count 2^31-1", Target::AnElement, [](QmStream& s) { words(s, {13, 29, INT_MAX, 1}); }},
      {"array count 1,000,001", Target::AnElement, [](QmStream& s) { words(s, {13, 55, 1000001, 0}); }},
      {"array of an unknown element type", Target::AnElement, [](QmStream& s) { words(s, {13, 17, 1, 0}); }},
      {"element string length 2^31-1", Target::AnElement, [](QmStream& s) { words(s, {55, INT_MAX, 1}); }},
      {"unknown element type", Target::AnElement, [](QmStream& s) { words(s, {77, 1, 2}); }},
      {"nesting 65 deep", Target::AnElement, [](QmStream& s) { nested_contexts(s, 65); }},
      {"context truncated", Target::AnElement, [](QmStream& s) { words(s, {17, kWidgetType, kWidgetValue, 29, 4}); }},
      {"fast path count -1", Target::FastPathList, [](QmStream& s) { words(s, {1, 1, 0, -1}); }},
      {"fast path count 2^31-1", Target::FastPathList, [](QmStream& s) { words(s, {1, 1, 0, INT_MAX}); }},
      {"fast path count 1,000,001", Target::FastPathList, [](QmStream& s) { words(s, {1, 1, 0, 1000001}); }},
      {"fast path unknown sub_type", Target::FastPathList,
       [](QmStream& s) {
         // Option 1, delete-on-clear 1, mode 0 and one element, whose sub_type 201 has no maker.
         // The item form skips such an element; the fast path refuses the whole record.
         words(s, {1, 1, 0, 1});
         ElementString key("k");
         key.route(s);
         words(s, {201, 1, 2, 3});
       }},
  };
}

// Far below what any refused count or length would have allocated, far above a record's own needs.
constexpr std::size_t kHostileAllocationBound = 256 * 1024;

// Decodes the record into the target; answers the result and whether the target is empty.
int decode_hostile(QmStream& s, Target target, bool& empty) {
  switch (target) {
    case Target::VectorInt: {
      Vector<int> v(0, 5);
      int ok = s.route(v);
      // The size is taken after a failed route, so elements decoded before the failure count
      // against an empty target.
      empty = v.size() == 0;
      return ok;
    }
    case Target::VectorString: {
      Vector<string> v(0, 5);
      int ok = s.route(v);
      empty = v.size() == 0;
      return ok;
    }
    case Target::AnElement: {
      Element* e = nullptr;
      int ok = Element::route_decode(s, e);
      empty = e == nullptr;
      release_decoded(e);
      return ok;
    }
    case Target::FastPathList: {
      ContextList<Widget> list;
      int ok = list.routeFastPath(s);
      empty = list.count() == 0;
      return ok;
    }
  }
  // Reached by a value outside the enum alone; the callers expect 0, so it would fail their check.
  return 1;
}

}  // namespace

class HostileTest : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { Widget::register_maker(); }
};

// On a socket a good record holding 42 follows each hostile one and must still decode, so a
// refusal may not spoil the stream or lose the record boundary. A memory buffer has no boundary to
// go on from and ends after the refusal.
TEST_P(HostileTest, EachRecordFailsCleanlyAndTheConnectionGoesOn) {
  for (const Hostile& h : hostile_records()) {
    SCOPED_TRACE(h.name);
    Link link(GetParam());
    ASSERT_TRUE(link.ok());
    h.write(link.writer());
    ASSERT_EQ(link.send(), 1);
    bool memory = GetParam() == Transport::Memory;
    if (!memory) {
      Vector<int> good = vector_of<int>({42});
      ASSERT_EQ(link.writer().route(good), 1);
      ASSERT_EQ(link.send(), 1);
    }
    ASSERT_EQ(link.receive(), 1);
    bool empty = false;
    // Reset directly before the decode, so that building the link and the records does not count.
    reset_largest_allocation();
    EXPECT_EQ(decode_hostile(link.reader(), h.target, empty), 0);
    // A count of INT_MAX passed on to an allocator would ask for gigabytes; the bound is 262,144
    // bytes. Without a sanitizer the value is 0 and this check tells nothing.
    EXPECT_LT(largest_allocation(), kHostileAllocationBound);
    EXPECT_TRUE(empty);
    // The depth must be unwound on the failing paths too, or later records on the same stream
    // would reach the nesting limit early.
    EXPECT_EQ(link.reader().element_depth(), 0);
    if (memory) continue;
    // receive() passes over whatever the failed decode left unread and stops at the good record.
    ASSERT_EQ(link.receive(), 1);
    Vector<int> next(0, 5);
    EXPECT_EQ(link.reader().route(next), 1);
    EXPECT_TRUE(same_vector<int>(vector_of<int>({42}), next));
  }
  EXPECT_EQ(Widget::live.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileTest,
                         testing::Values(Transport::SocketPair, Transport::Memory, Transport::Udp),
                         [](const testing::TestParamInfo<Transport>& info) { return transport_name(info.param); });

// These counts are modest, so it is the number of bytes left in the buffer that rules them out:
// 1000 ints need 4000 bytes where 4 remain, and 2 int64 values need 16 where 8 remain.
TEST(HostileBounds, AMemoryRecordRefusesCountsItCannotHold) {
  struct Row {
    const char* name;
    Target target;
    // The list refers to an array that lives as long as rows, because the braces initialise the
    // aggregate directly. A Row copied to a longer-lived place would not keep it alive.
    std::initializer_list<int> record;
  } rows[] = {
      {"vector of 1000 ints in 12 bytes", Target::VectorInt, {1000, 5, 1}},
      {"vector of 3 strings in 12 bytes", Target::VectorString, {3, 5, 0}},
      {"array of 2 int64 in 12 bytes", Target::AnElement, {13, 25, 2, 0, 0}},
      {"string of 9 bytes in 8", Target::AnElement, {55, 9, 0x41414141, 0x41414141}},
      {"fast path of 2 in 4 bytes", Target::FastPathList, {1, 1, 1, 2, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    datum buffer{nullptr, 0};
    {
      QmStream writer(&buffer, XDR_ENCODE);
      words(writer, row.record);
    }
    QmStream reader(&buffer, XDR_DECODE);
    bool empty = false;
    reset_largest_allocation();
    EXPECT_EQ(decode_hostile(reader, row.target, empty), 0);
    EXPECT_LT(largest_allocation(), kHostileAllocationBound);
    EXPECT_TRUE(empty);
    std::free(buffer.dptr);
  }
}

TEST(HostileBounds, SixtyFourNestedContextsDecode) {
  datum buffer{nullptr, 0};
  {
    QmStream writer(&buffer, XDR_ENCODE);
    // 64 is the deepest nesting accepted; the hostile table refuses 65.
    nested_contexts(writer, 64);
  }
  QmStream reader(&buffer, XDR_DECODE);
  Decoded d(reader);
  EXPECT_EQ(d.ok, 1);
  EXPECT_EQ(reader.element_depth(), 0);
  std::free(buffer.dptr);
}

// ---- Item encoding ------------------------------------------------------------------------------

namespace {

// Takes over the value: it is released once written, so callers can pass a fresh allocation
// straight in.
void item(QmStream& s, int code, Element* value) {
  s.route(code);
  s.route(value);
  release_decoded(value);
}

}  // namespace

TEST(ItemEncoding, UnknownCodesAndSubTypesAreSkippedAndTheNextItemDecodes) {
  Widget::register_maker();
  datum buffer{nullptr, 0};
  {
    QmStream w(&buffer, XDR_ENCODE);
    words(w, {17, kWidgetType});
    item(w, kWidgetName, Element::allocate_string("w"));
    item(w, 48299, Element::allocate_int(5));
    // A context of a sub_type nobody makes, holding a context of its own.
    words(w, {48298, 17, 201, 48297, 17, 17, 48296, 29, 1, 0, 0});
    Vector<int> none(0, 5);
    // An empty array as the value of an unknown code: the skip must still read its element type,
    // count 0 included.
    item(w, 48297, Element::allocate_array(29, none));
    item(w, kWidgetValue, Element::allocate_int(9));
    words(w, {0});
  }
  QmStream r(&buffer, XDR_DECODE);
  Decoded d(r);
  ASSERT_EQ(d.ok, 1);
  auto* widget = dynamic_cast<Widget*>(d.element);
  ASSERT_NE(widget, nullptr);
  EXPECT_TRUE(widget->name == "w");
  // This item lies behind everything unknown, so 9 arrives only when each skip ended on the right
  // word.
  EXPECT_EQ(widget->value, 9);
  EXPECT_EQ(r.remaining(), 0);
  std::free(buffer.dptr);
}

// The live widget starts at value 1 and big 2. A complete record makes them 5 and 6; a cut one
// leaves 1 and 2, although its item for value was whole, so items must not reach the object before
// the element has ended.
TEST(ItemEncoding, DecodingIntoALiveObjectIsAllOrNothing) {
  Widget::register_maker();
  struct Row {
    const char* name;
    bool complete;
    std::function<void(QmStream&)> write;
  } rows[] = {
      {"whole element", true,
       [](QmStream& w) {
         words(w, {17, kWidgetType});
         item(w, kWidgetValue, Element::allocate_int(5));
         item(w, kWidgetBig, Element::allocate_int64(6));
         words(w, {0});
       }},
      {"element cut after an item", false,
       [](QmStream& w) {
         words(w, {17, kWidgetType});
         item(w, kWidgetValue, Element::allocate_int(5));
         item(w, kWidgetBig, Element::allocate_int64(6));
       }},
      {"element cut inside an item", false,
       [](QmStream& w) {
         words(w, {17, kWidgetType});
         item(w, kWidgetValue, Element::allocate_int(5));
         // An int64 needs 8 bytes after its type 25, and the record ends after 4.
         words(w, {kWidgetBig, 25, 0});
       }},
      {"another sub_type", false,
       [](QmStream& w) {
         // The sub_type differs from that of the object being filled, so the record is refused
         // although its items would fit.
         words(w, {17, kWidgetType + 1});
         item(w, kWidgetValue, Element::allocate_int(5));
         words(w, {0});
       }},
      {"bare items ending with the buffer", true,
       [](QmStream& w) {
         // Without a header the first word is an item code. For an object that already exists this
         // is accepted, and the end of the buffer closes the list of items in place of a 0.
         item(w, kWidgetValue, Element::allocate_int(5));
         item(w, kWidgetBig, Element::allocate_int64(6));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    datum buffer{nullptr, 0};
    {
      QmStream w(&buffer, XDR_ENCODE);
      row.write(w);
    }
    Widget live("live", 1);
    live.big = 2;
    QmStream r(&buffer, XDR_DECODE);
    Element* into = &live;
    EXPECT_EQ(Element::route_decode(r, into), row.complete ? 1 : 0);
    EXPECT_EQ(live.value, row.complete ? 5 : 1);
    EXPECT_EQ(live.big, row.complete ? 6 : 2);
    // No row sends the name, so it has to keep its value in the successful rows as well.
    EXPECT_TRUE(live.name == "live");
    std::free(buffer.dptr);
  }
}

TEST(ItemEncoding, AWantedCodesListLimitsTheItemsButKeepsTheKey) {
  datum buffer{nullptr, 0};
  Widget sent("k", 4);
  sent.big = 99;
  // The stream is handed a pointer to this vector, so it is declared outside the writer's scope.
  Vector<int> wanted(0, 5);
  wanted.insert(kWidgetBig);
  {
    QmStream w(&buffer, XDR_ENCODE);
    w.setSpecificationVector(&wanted);
    Element* e = &sent;
    ASSERT_EQ(w.route(e), 1);
  }
  Widget got("", 0);
  QmStream r(&buffer, XDR_DECODE);
  Element* into = &got;
  ASSERT_EQ(Element::route_decode(r, into), 1);
  // The name was not among the wanted codes but is the widget's key, so it arrives all the same;
  // value was not wanted and stays 0.
  EXPECT_TRUE(got.name == "k");
  EXPECT_EQ(got.big, 99);
  EXPECT_EQ(got.value, 0);
  std::free(buffer.dptr);
}

// ---- Stream operations --------------------------------------------------------------------------

TEST(RecordStream, AReadFromASilentPeerTimesOutWhileAnotherThreadRuns) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The timeout is a static setting in whole seconds, so the default is put back below, before the
  // checks.
  FileDesc::set_io_timeout(1);
  QmStream reader(new FileDesc(fds[1]));
  reader.decode();
  std::atomic<bool> other_ran{false};
  // This thread takes control before the other one starts, so the other can set its flag only if
  // the waiting read gives control up.
  Thread::gainControl();
  std::thread other([&] {
    Thread::gainControl();
    other_ran = true;
    Thread::loseControl();
  });
  auto start = std::chrono::steady_clock::now();
  int word = 0;
  // It does not matter which of the two calls runs into the timeout; the stream counts as failed
  // either way.
  int ok = reader.skiprecord() && reader.route(word);
  auto waited = std::chrono::steady_clock::now() - start;
  // Read before loseControl(): after that call the other thread could run in any case, and the
  // flag would prove nothing.
  bool ran_while_waiting = other_ran.load();
  Thread::loseControl();
  // Joining while still in control could hang, since the other thread may be waiting for it.
  other.join();
  FileDesc::set_io_timeout(FileDesc::kDefaultIoTimeout);
  // The peer's end stays open through the wait. Closed earlier, it would give an end of input at
  // once and not a silent peer.
  close(fds[0]);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(reader.failed(), 1);
  EXPECT_TRUE(ran_while_waiting);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  // A failed stream stays failed.
  EXPECT_EQ(reader.skiprecord(), 0);
  EXPECT_EQ(reader.route(word), 0);
}

TEST(RecordStream, TheSocketOperationsNeedASocket) {
  datum buffer{nullptr, 0};
  QmStream memory(&buffer, XDR_ENCODE);
  char byte = 'x';
  EXPECT_EQ(memory.get_fd(), -1);
  EXPECT_EQ(memory.read(&byte, 1), -1);
  EXPECT_EQ(memory.write(&byte, 1), -1);
  EXPECT_EQ(memory.send(&byte, 1), -1);
  EXPECT_EQ(memory.recvfrom(&byte, 1), -1);
  EXPECT_EQ(memory.sendto(&byte, 1), -1);
  // Gives no result to compare; the test shows that the call returns on a stream without a socket.
  memory.post_ready();
}

TEST(RecordStream, TheSocketOperationsReachThePeer) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  NetRecordStream a(new FileDesc(fds[0]), NetRecordStream::DATAGRAM);
  NetRecordStream b(new FileDesc(fds[1]), NetRecordStream::DATAGRAM);
  char text[] = "ping";
  // Zeroed and longer than the message, so the four bytes of "ping" end in a null for the string
  // comparison.
  char got[8] = {};
  EXPECT_EQ(a.get_fd(), fds[0]);
  EXPECT_EQ(a.send(text, 4), 4);
  EXPECT_EQ(b.recvfrom(got, sizeof(got)), 4);
  EXPECT_STREQ(got, "ping");
  // Datagram sockets keep message limits: a read with room for 8 bytes returns the 2 that were
  // written and no more.
  EXPECT_EQ(a.write(text, 2), 2);
  EXPECT_EQ(b.read(got, sizeof(got)), 2);
}

TEST(RecordStream, EndOfRecordIsTracedUnderStream) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream writer(new FileDesc(fds[0]));
  close(fds[1]);
  {
    // The first capture ends with this block, so the counts with and without D_STREAM stay apart.
    LogCapture log(D_ALWAYS);
    writer.endofrecord(0);
    EXPECT_EQ(log.count_containing("endofrecord"), 0);
  }
  LogCapture log(D_ALWAYS | D_STREAM);
  writer.endofrecord(0);
  std::string expected = "int NetStream::endofrecord(int), fd = " + std::to_string(fds[0]) + ".\n";
  EXPECT_EQ(log.count_containing(expected), 1);
}

TEST(RecordStream, ADatumIsTheRestOfTheRecord) {
  for (Transport t : {Transport::SocketPair, Transport::Memory, Transport::Udp}) {
    SCOPED_TRACE(transport_name(t));
    // Empty, not a multiple of four, a round block and a larger odd size. The datum must come back
    // with exactly these sizes, so no fill bytes may be counted.
    for (int size : {0, 3, 4096, 10001}) {
      SCOPED_TRACE(size);
      Link link(t);
      std::string bytes(size, '\0');
      // A running pattern, so that lost, repeated or swapped bytes change the comparison.
      for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
      // A word in front makes the datum start in the middle of the record: it is what remains and
      // not the whole.
      int leading = 77;
      ASSERT_EQ(link.writer().route(leading), 1);
      datum out{bytes.data(), size};
      ASSERT_EQ(link.writer().route(&out), 1);
      ASSERT_EQ(link.send(), 1);
      ASSERT_EQ(link.receive(), 1);
      int first = 0;
      ASSERT_EQ(link.reader().route(first), 1);
      EXPECT_EQ(first, 77);
      datum in{nullptr, 0};
      ASSERT_EQ(link.reader().route(&in), 1);
      ASSERT_EQ(in.dsize, size);
      // An empty datum may have a null pointer, from which a std::string must not be built.
      EXPECT_EQ(std::string(in.dptr == nullptr ? "" : in.dptr, in.dsize), bytes);
      std::free(in.dptr);
    }
  }
}

// A record's fragment header claims a length; the datum grows only with the bytes that arrive,
// so a forged length allocates nothing ahead and a bounded read refuses what lies beyond its bound.
TEST(RecordStream, ADatumGrowsOnlyWithTheBytesThatArrive) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  QmStream reader(new FileDesc(fds[1]));
  reader.decode();
  // The last fragment of a record, claimed 1 GiB long; 100 bytes come, then the peer closes.
  const uint32_t claimed = htonl(0x80000000u | 0x3FFFFFFFu);
  ASSERT_EQ(write(fds[0], &claimed, 4), 4);
  std::string some(100, 'x');
  ASSERT_EQ(write(fds[0], some.data(), some.size()), static_cast<ssize_t>(some.size()));
  // With the peer closed, the read meets the end of the input after 100 bytes instead of waiting
  // for the rest of the claimed length.
  close(fds[0]);
  reset_largest_allocation();
  datum in{nullptr, 0};
  ASSERT_EQ(reader.skiprecord(), 1);
  // 0 reports a broken record. The refusal of an overlong one further down answers -1, after which
  // the stream can still be used.
  EXPECT_EQ(reader.read_datum(&in, QM_MAX_WIRE_DATUM), 0);
  EXPECT_LT(largest_allocation(), kHostileAllocationBound);
  EXPECT_EQ(in.dptr, nullptr);
  EXPECT_EQ(in.dsize, 0);

  // A bound: a record up to it is read, a longer one is refused and the next record still reads.
  Link link(Transport::SocketPair);
  ASSERT_TRUE(link.ok());
  // The first size equals the bound and must pass; the second exceeds it by one byte.
  for (int size : {10000, 10001}) {
    std::string bytes(size, 'y');
    datum out{bytes.data(), size};
    ASSERT_EQ(link.writer().route(&out), 1);
    ASSERT_EQ(link.send(), 1);
  }
  int after = 5;
  ASSERT_EQ(link.writer().route(after), 1);
  ASSERT_EQ(link.send(), 1);
  ASSERT_EQ(link.receive(), 1);
  ASSERT_EQ(link.reader().read_datum(&in, 10000), 1);
  EXPECT_EQ(in.dsize, 10000);
  std::free(in.dptr);
  ASSERT_EQ(link.receive(), 1);
  EXPECT_EQ(link.reader().read_datum(&in, 10000), -1);
  EXPECT_EQ(in.dptr, nullptr);
  // Moves past the refused record, so the word 5 behind it is read and not the refused bytes.
  ASSERT_EQ(link.receive(), 1);
  int next = 0;
  EXPECT_EQ(link.reader().route(next), 1);
  EXPECT_EQ(next, 5);
}

TEST(RecordStream, TheSixtyFourBitRoutineIsEightBytesBigEndian) {
  datum buffer{nullptr, 0};
  {
    QmStream w(&buffer, XDR_ENCODE);
    long long value = 0x0102030405060708LL;
    // Calls the routine on the raw XDR handle; decoding with route() below then shows that both
    // use the same eight bytes.
    ASSERT_EQ(qm_linux_xdr_int64_t(w.xdrs(), &value), 1);
  }
  ASSERT_EQ(buffer.dsize, 8);
  const unsigned char expected[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(std::memcmp(buffer.dptr, expected, 8), 0);
  QmStream r(&buffer, XDR_DECODE);
  long long back = 0;
  ASSERT_EQ(r.route(back), 1);
  EXPECT_EQ(back, 0x0102030405060708LL);
  std::free(buffer.dptr);
}

// ---- FileDesc -----------------------------------------------------------------------------------

TEST(FileDescTest, PipeOpenReadWriteSeekAndClose) {
  FileDesc* ends[2];
  ASSERT_EQ(FileDesc::pipe(ends), 0);
  EXPECT_EQ(ends[1]->write("abc", 3), 3);
  char got[4] = {};
  EXPECT_EQ(ends[0]->read(got, 3), 3);
  EXPECT_STREQ(got, "abc");
  // Closes the write end, without which the next read on the empty pipe would wait and not report
  // the end.
  delete ends[1];
  EXPECT_EQ(ends[0]->read(got, 3), 0);  // the end of the input
  delete ends[0];

  ScratchDir dir;
  EXPECT_EQ(FileDesc::open(dir.file("missing/file").c_str(), O_RDONLY), nullptr);
  FileDesc* file = FileDesc::open(dir.file("f").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->write("hello", 5), 5);
  // Writing left the position at 5; from offset 1 the next four bytes are "ello".
  EXPECT_EQ(file->lseek(1, SEEK_SET), 1);
  char back[5] = {};
  EXPECT_EQ(file->read(back, 4), 4);
  EXPECT_STREQ(back, "ello");
  int fd = file->fd();
  delete file;
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // deleting closed it

  FileDesc* kept = FileDesc::open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_NE(kept, nullptr);
  // detach_fd() gives the descriptor to the caller, so deleting the object no longer closes it and
  // the test must do so.
  int detached = kept->detach_fd();
  delete kept;
  EXPECT_NE(fcntl(detached, F_GETFD), -1);  // detached: still open
  close(detached);
}

TEST(FileDescTest, AConnectToAClosedPortFailsWithoutHanging) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Binding to port 0 picks a free port, and closing the socket leaves a port number without a
  // listener for the attempt below.
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(probe);  // nobody listens on that port now
  FileDesc client(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(client.connect(reinterpret_cast<sockaddr*>(&address), length), -1);
  // errno is looked at directly after the connect, before another call can change it.
  EXPECT_EQ(errno, ECONNREFUSED);
}

// ---- Tables -------------------------------------------------------------------------------------

TEST(Tables, SpecificationNames) {
  // 5005 lies just past the last ContextList code. Codes outside the table, 0 and -1 included,
  // give a printable name and not null.
  struct Row {
    int code;
    const char* name;
  } rows[] = {{4001, "EndOfValueList"},       {5001, "ContextListElements"}, {5002, "ContextListUpdateMode"},
              {5003, "ContextListDeleteOnClear"}, {5004, "ContextListOption"}, {5005, "UnknownSpecification"},
              {0, "UnknownSpecification"},    {-1, "UnknownSpecification"}};
  for (const Row& row : rows) EXPECT_STREQ(specification_name(row.code), row.name) << row.code;
  EXPECT_STREQ(specification_owner(5003), "ContextList");
  EXPECT_EQ(specification_kind(5001), QM_KIND_SEQUENCE);
}

TEST(Tables, TypeNamesAndKeywords) {
  // The keyword cannot be derived from the name by lowering its case: type 2 is "ClassStanza" but
  // "class". Type 7 shows the answers for a number without an entry.
  struct Row {
    int type;
    const char* name;
    const char* keyword;
  } rows[] = {{17, "Context", "context"},   {30, "Job", "job"},         {50, "Step", "step"},
              {6, "Machine", "machine"},    {2, "ClassStanza", "class"}, {55, "String", "string"},
              {100, "Reservation", "reservation"}, {140, "FairShareData", "fairsharedata"},
              {7, "UnknownType", "unknown"}};
  for (const Row& row : rows) {
    EXPECT_STREQ(type_to_string(row.type), row.name) << row.type;
    EXPECT_STREQ(enum_to_string(static_cast<QM_Type>(row.type)), row.keyword) << row.type;
  }
  Context plain;
  EXPECT_STREQ(plain.type_name(), "Context");
  // No maker exists for 201, so no object is made; the skipping tests above depend on this number
  // staying unknown.
  EXPECT_EQ(Context::allocate_context(201), nullptr);
}
