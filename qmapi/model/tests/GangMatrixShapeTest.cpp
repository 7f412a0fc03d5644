// The shape operations of the gang scheduling matrix that the central manager uses before it sends
// one: per-node slices, compression, the expansion factor and the expanded and plain copies, the
// attempt count and first-sent marks (kept on the wire as well).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"

namespace {

// The node's CPUs as "[a - b][c]" (step ids, "-" for an empty slice).
std::string row(const GangSchedulingMatrix& matrix, int node) {
  std::string out;
  for (int cpu = 0; cpu < matrix.cpuCount(node); ++cpu) {
    out += "[";
    for (int slice = 0; slice < matrix.getTimeSliceCount(node, cpu); ++slice) {
      int mpl = -1;
      GangSchedulingMatrix::TimeSlice* copy = nullptr;
      EXPECT_EQ(matrix.getTimeSlice(node, cpu, slice, mpl, copy), 0);
      EXPECT_EQ(mpl, slice);
      out += std::string(slice > 0 ? " " : "") + (copy->stepName().length() > 0 ? copy->stepName().chars() : "-");
      delete copy;
    }
    out += "]";
  }
  return out;
}

// Fills a node's CPU with the slices named in text ("a - b": a step, an empty slice, a step).
void fill(GangSchedulingMatrix& matrix, const char* node, int cpu, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string step = text.substr(at, end - at);
    matrix.setTimeSlice(string(node), string(step == "-" ? "" : step.c_str()), -1, step == "-" ? 0 : 1, cpu);
    at = end + 1;
  }
}

TEST(GangMatrixShape, PerNodeSlicesAreCopiesWithTheirMplAndKind) {
  GangSchedulingMatrix matrix(30, 1000);
  fill(matrix, "m1", 0, "a.1.0 -");
  fill(matrix, "m1", 1, "b.2.0");
  EXPECT_EQ(matrix.cpuCount(0), 2);
  EXPECT_EQ(matrix.cpuCount(1), 0) << "no second node";
  EXPECT_EQ(matrix.getTimeSliceCount(0, 0), 2);
  EXPECT_EQ(matrix.getTimeSliceCount(0, 5), 0);
  int mpl = -1;
  GangSchedulingMatrix::TimeSlice* slice = nullptr;
  ASSERT_EQ(matrix.getTimeSlice(0, 0, 0, mpl, slice), 0);
  EXPECT_EQ(slice->sub_type(), 82);
  EXPECT_STREQ(slice->type_name(), "StepTimeSlice");
  EXPECT_EQ(slice->mpl(), 0);
  delete slice;
  ASSERT_EQ(matrix.getTimeSlice(0, 0, 1, mpl, slice), 0);
  EXPECT_NE(slice->sub_type(), 82) << "an empty slice is held by no step";
  delete slice;
  EXPECT_EQ(matrix.getTimeSlice(0, 1, 1, mpl, slice), -1);
  EXPECT_EQ(slice, nullptr);
  EXPECT_EQ(matrix.getTimeSlice(-1, 0, 0, mpl, slice), -1);
}

struct CompressCase {
  const char* name;
  const char* m1_cpu0;
  const char* m1_cpu1;
  const char* m2_cpu0;
  int moved;
  const char* m1_after;
  const char* m2_after;
};

class GangMatrixCompress : public ::testing::TestWithParam<CompressCase> {};

TEST_P(GangMatrixCompress, DropsSlicesEmptyEverywhere) {
  const CompressCase& c = GetParam();
  GangSchedulingMatrix matrix(30, 1000);
  fill(matrix, "m1", 0, c.m1_cpu0);
  fill(matrix, "m1", 1, c.m1_cpu1);
  fill(matrix, "m2", 0, c.m2_cpu0);
  EXPECT_EQ(matrix.compress(), c.moved);
  EXPECT_EQ(row(matrix, 0), c.m1_after);
  EXPECT_EQ(row(matrix, 1), c.m2_after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GangMatrixCompress,
    ::testing::Values(
        // Slice 0 is empty on every CPU of every node: the later slices move down.
        CompressCase{"FirstSliceEmptyEverywhere", "- a", "- b", "- c", 1, "[a][b]", "[c]"},
        // Slice 0 holds a step on one CPU of the other node only: nothing moves.
        CompressCase{"OneCpuHoldsTheSlice", "- a", "- b", "c d", 0, "[- a][- b]", "[c d]"},
        // Two empty slices among held ones.
        CompressCase{"TwoInnerSlices", "a - - b", "c - - d", "e - - f", 1, "[a b][c d]", "[e f]"},
        // A last empty slice has no later one to move: kept.
        CompressCase{"TrailingEmptyKept", "a -", "b -", "c -", 0, "[a -][b -]", "[c -]"},
        // CPUs of unequal lengths: slice 1 is empty wherever it exists.
        CompressCase{"UnequalLengths", "a - b", "c", "d -", 1, "[a b][c]", "[d]"}),
    [](const ::testing::TestParamInfo<CompressCase>& info) { return std::string(info.param.name); });

struct ExpandCase {
  const char* name;
  const char* cpu0;
  const char* cpu1;
  int factor;
  const char* expanded;
};

class GangMatrixExpand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(GangMatrixExpand, FactorAndCyclicCopy) {
  const ExpandCase& c = GetParam();
  GangSchedulingMatrix matrix(30, 1000);
  fill(matrix, "m1", 0, c.cpu0);
  fill(matrix, "m1", 1, c.cpu1);
  EXPECT_EQ(matrix.maxExpansionFactor(), c.factor);
  GangSchedulingMatrix copy(matrix, 1);
  EXPECT_EQ(row(copy, 0), c.expanded);
  GangSchedulingMatrix plain(matrix, 0);
  EXPECT_EQ(row(plain, 0), row(matrix, 0)) << "the plain copy keeps each CPU's own slices";
}

INSTANTIATE_TEST_SUITE_P(Cases, GangMatrixExpand,
                         ::testing::Values(ExpandCase{"Equal", "a b", "c d", 1, "[a b][c d]"},
                                           ExpandCase{"Half", "a b", "c", 2, "[a b][c c]"},
                                           // 3 of 2 rounds up to 2; the copy repeats cyclically.
                                           ExpandCase{"RoundedUp", "a b c", "d e", 2, "[a b c][d e d]"},
                                           ExpandCase{"Third", "a b c", "d", 3, "[a b c][d d d]"}),
                         [](const ::testing::TestParamInfo<ExpandCase>& info) { return std::string(info.param.name); });

TEST(GangMatrixShape, CopiesCarryIdAttemptsAndMarksAndTheWireKeepsThem) {
  auto* matrix = new GangSchedulingMatrix(30, 1000);
  matrix->get_ref("test");
  matrix->set_id(4102444800L);  // beyond 2^31
  matrix->set_attemptCount(2);
  fill(*matrix, "m1", 0, "a");
  fill(*matrix, "m2", 0, "b");
  matrix->markFirstSent(string("m2"));
  matrix->markFirstSent(string("m2"));

  GangSchedulingMatrix plain(*matrix, 0);
  EXPECT_EQ(plain.id(), 4102444800L);
  EXPECT_EQ(plain.attemptCount(), 2);
  EXPECT_TRUE(plain.firstSent(string("m2")));
  EXPECT_FALSE(plain.firstSent(string("m1")));
  plain.compress();
  fill(plain, "m1", 0, "z");
  EXPECT_EQ(row(*matrix, 0), "[a]") << "the copy's schedules are its own";

  datum buffer{nullptr, 0};
  {
    QmStream out(&buffer, NetStream::ENCODE);
    Element* element = matrix;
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
  EXPECT_EQ(got->id(), 4102444800L);
  EXPECT_EQ(got->attemptCount(), 2);
  EXPECT_TRUE(got->firstSent(string("m2")));
  EXPECT_EQ(row(*got, 1), "[b]");
  release_decoded(element);
  matrix->rel_ref("test");
}

// A peer's cell texts give CPU and slice indexes that the rows grow to: indexes that would make
// the matrix hold more cells than any list may are passed over, the others kept.
TEST(GangMatrixShape, CellsFromAPeerCannotAskForUnboundedRows) {
  auto* matrix = new GangSchedulingMatrix(30, 1000);
  matrix->get_ref("test");
  Vector<string> nodes(0, 5);
  nodes.insert(string("m1"));
  ASSERT_EQ(matrix->insert(SpecGangMatrixNodes, Element::allocate_array(55, nodes)), 1);
  Vector<string> cells(0, 5);
  for (const char* text : {"0 0 0 1 a", "0 2000000000 0 1 b", "0 0 2147483647 1 c", "0 1 1 1 d", "0 1 999999 1 e"}) {
    cells.insert(string(text));
  }
  ASSERT_EQ(matrix->insert(SpecGangMatrixNodeCells, Element::allocate_array(55, cells)), 1);
  ASSERT_EQ(matrix->getNodeList().size(), 1);
  EXPECT_EQ(matrix->cpuCount(0), 2);
  EXPECT_EQ(matrix->getTimeSliceCount(0, 0), 1);
  EXPECT_EQ(matrix->getTimeSliceCount(0, 1), 2) << "a cell beyond the bound is passed over";
  EXPECT_EQ(row(*matrix, 0), "[a][- d]");
  matrix->rel_ref("test");
}

}  // namespace
