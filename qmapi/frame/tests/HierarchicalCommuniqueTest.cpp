// The hierarchical communique's wire (103's body): names, delivery times, stamp, originator and
// payload round-trip; a payload that is no communique data and an oversized name count are
// refused; a part keeps everything but the names; a negative delay stamps now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/HierarchicalCommunique.h"
#include "qm/Stream.h"

namespace {

Vector<string> names_of(std::initializer_list<const char*> names) {
  Vector<string> out(0, 5);
  for (const char* n : names) out.insert(string(n));
  return out;
}

// Encodes with write, decodes into a new communique: it (one reference) or null when refused.
template <class Write>
HierarchicalCommunique* round_trip(Write write) {
  datum buffer{nullptr, 0};
  {
    QmStream out(&buffer, NetStream::ENCODE);
    write(out);
    out.endofrecord(1);
  }
  auto* got = new HierarchicalCommunique(1);
  got->get_ref("test");
  int ok = 0;
  {
    QmStream in(&buffer, NetStream::DECODE);
    ok = got->route(in);
  }
  std::free(buffer.dptr);
  if (ok) return got;
  EXPECT_EQ(got->data(), nullptr);
  got->rel_ref("test");
  return nullptr;
}

TEST(HierarchicalCommunique, RoundTripsWithAMatrixOrACancellation) {
  auto* matrix = new GangSchedulingMatrix(30, 1000);
  matrix->set_id(4102444800L);
  matrix->setTimeSlice(string("b"), string("s.1.0"), 0, 1, 0);
  auto* cancellation = new GangSchedulingMatrixCancellation(4102444801LL);
  for (HierarchicalData* payload : {static_cast<HierarchicalData*>(matrix), static_cast<HierarchicalData*>(cancellation)}) {
    HierarchicalCommunique sent(1);
    sent.get_ref("test");
    sent.destination(names_of({"b", "c", "d"}));
    sent.setDeliveryTime(4.0, 12.0);
    sent.data(payload);
    sent.originator(string("a"));
    HierarchicalCommunique* got = round_trip([&](QmStream& out) { EXPECT_TRUE(sent.route(out)); });
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->destinations().size(), 3);
    EXPECT_STREQ(got->destinations()[2].chars(), "d");
    EXPECT_DOUBLE_EQ(got->deliveryTime(0), 4.0);
    EXPECT_DOUBLE_EQ(got->deliveryTime(1), 12.0);
    EXPECT_EQ(got->deliveryStamp(), sent.deliveryStamp());
    EXPECT_STREQ(got->originator().chars(), "a");
    ASSERT_NE(got->data(), nullptr);
    EXPECT_EQ(got->data()->hierarchicalKind(), payload->hierarchicalKind());
    EXPECT_EQ(got->data()->hierarchicalId(), payload->hierarchicalId());

    // The second half of the names after the first, as a master forwards them.
    HierarchicalCommunique* half = got->part(2, 3);
    EXPECT_EQ(half->destinations().size(), 1);
    EXPECT_STREQ(half->destinations()[0].chars(), "d");
    EXPECT_EQ(half->data(), got->data());
    EXPECT_EQ(half->deliveryStamp(), got->deliveryStamp());
    half->rel_ref("test");
    got->rel_ref("test");
  }
}

TEST(HierarchicalCommunique, ANegativeDelayStampsNow) {
  HierarchicalCommunique c(1);
  const long long before = time(nullptr);
  c.setDeliveryTime(-1.0, -3.0);
  EXPECT_GE(c.deliveryStamp(), before);
  EXPECT_LE(c.deliveryStamp(), static_cast<long long>(time(nullptr)));
}

TEST(HierarchicalCommunique, RefusesAPayloadOfAnotherKindAndAnOversizedNameList) {
  // A payload that is a context of another kind.
  HierarchicalCommunique* got = round_trip([](QmStream& out) {
    Vector<string> names = names_of({"b"});
    double d = 1, e = 3;
    long long stamp = 5;
    string origin("a");
    NodeSchedule other;
    Element* element = &other;
    EXPECT_TRUE(out.route(names) && out.route(d) && out.route(e) && out.route(stamp) && out.route(origin) &&
                out.route(element));
  });
  EXPECT_EQ(got, nullptr);
  // A name count beyond the bound of every list, nothing after it.
  got = round_trip([](QmStream& out) {
    int count = 0x7fffffff, increment = 5;
    EXPECT_TRUE(out.route(count) && out.route(increment));
  });
  EXPECT_EQ(got, nullptr);
}

}  // namespace
