// The gang scheduling matrix on the wire with its node list: the names and every node's cells
// arrive as sent, the empty slices of setTimeSlice included; its text form names the nodes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Stream.h"

namespace {

std::string cells_of(const NodeSchedule* schedule) {
  std::string out;
  for (int cpu = 0; cpu < schedule->getStarterSlotCount(); ++cpu) {
    out += "[";
    for (int slice = 0; slice < schedule->getTimeSliceCount(cpu); ++slice) {
      const NodeSchedule::TimeSlice* cell = schedule->cellAt(cpu, slice);
      out += std::string(slice > 0 ? " " : "") + (cell->step_id.length() > 0 ? cell->step_id.chars() : "-") + "/" +
             std::to_string(cell->value);
    }
    out += "]";
  }
  return out;
}

TEST(GangMatrixWire, TheNodeListTravelsWithEachNodesCells) {
  auto* sent = new GangSchedulingMatrix(30, 1000);
  sent->get_ref("test");
  sent->set_id(2208988800L);
  sent->set_commitTime(time(nullptr) - 5);
  // m1: step a.1.0 in slice 1 of CPU 0 (slice 0 left empty), one more empty slice on CPU 1.
  sent->setTimeSlice(string("m1"), string("a.1.0"), 1, 3, 0);
  sent->setTimeSlice(string("m1"), string(""), -1, 0, 1);
  // m2: one empty slice per CPU, as a machine without a schedule gets it.
  for (int cpu = 0; cpu < 2; ++cpu) sent->setTimeSlice(string("m2"), string(""), -1, 0, cpu);
  sent->setTimeSlice(string("m2"), string("b.2.0"), -1, 1, 1);
  // A machine named again keeps its place and its cells.
  sent->setTimeSlice(string("m1"), string("c.3.0"), 2, 2, 0);
  ASSERT_EQ(sent->getNodeList().size(), 2);
  EXPECT_EQ(cells_of(sent->getNodeSchedule(string("m1"))), "[-/0 a.1.0/3 c.3.0/2][-/0]");
  EXPECT_EQ(cells_of(sent->getNodeSchedule(string("m2"))), "[-/0][-/0 b.2.0/1]");
  EXPECT_LT(sent->timeUntilCommit(), 0) << "committed";

  datum buffer{nullptr, 0};
  {
    QmStream out(&buffer, NetStream::ENCODE);
    Element* element = sent;
    ASSERT_TRUE(out.route(element));
    out.endofrecord(1);
  }
  Element* element = nullptr;
  {
    QmStream in(&buffer, NetStream::DECODE);
    ASSERT_TRUE(Element::route_decode(in, element));
  }
  std::free(buffer.dptr);
  auto* got = dynamic_cast<GangSchedulingMatrix*>(element);
  ASSERT_NE(got, nullptr);
  got->get_ref("test");
  EXPECT_EQ(got->id(), 2208988800L);
  ASSERT_EQ(got->getNodeList().size(), 2);
  EXPECT_EQ(got->getNodeList()[0], string("m1"));
  EXPECT_EQ(got->getNodeList()[1], string("m2"));
  for (const char* name : {"m1", "m2"}) {
    EXPECT_EQ(cells_of(got->getNodeSchedule(string(name))), cells_of(sent->getNodeSchedule(string(name)))) << name;
  }
  string text;
  got->to_string(text);
  EXPECT_NE(std::string(text.chars()).find("node m1: cpu 0 [- a.1.0 c.3.0] cpu 1 [-]"), std::string::npos)
      << text.chars();
  EXPECT_NE(std::string(text.chars()).find("node m2: cpu 0 [-] cpu 1 [- b.2.0]"), std::string::npos);
  got->rel_ref("test");
  sent->rel_ref("test");
}

}  // namespace
