// The memory and paging sampler over fixture files in place of /proc, with a clock the test
// moves.
#include <sys/time.h>

#include <string>

#include <gtest/gtest.h>

#include "ScratchDir.h"
#include "virt_mem.h"

namespace {

// The tests write meminfo, stat and vmstat text into a scratch directory, build a MemorySnapshots
// on that directory and test_clock, call read_proc_fs and compare the calc figures with worked
// values. Time is one global that moves only through advance, so intervals are exact and no test
// sleeps. A paging rate takes two samples with an advance between them, and a calc call after the
// first one to set the baseline.
struct timeval test_now = {1000, 0};
void test_clock(struct timeval* now) { *now = test_now; }
// Goes through a total in microseconds so that the carry into seconds comes out right: 1000 s plus
// 2500000 gives 1002 s and 500000 microseconds.
void advance(long microseconds) {
  long long total = static_cast<long long>(test_now.tv_sec) * 1000000 + test_now.tv_usec + microseconds;
  test_now.tv_sec = static_cast<time_t>(total / 1000000);
  test_now.tv_usec = static_cast<suseconds_t>(total % 1000000);
}

// The values all differ, so a figure taken from the wrong line, such as MemAvailable for MemFree,
// fails the comparison.
const char kMeminfo[] =
    "MemTotal:        2049 kB\n"
    "MemFree:         1536 kB\n"
    "MemAvailable:    9999 kB\n"
    "SwapTotal:       4096 kB\n"
    "SwapFree:        4000 kB\n";

std::string stat_with_swap(int in, int out) {
  return "cpu  1 2 3 4\nswap " + std::to_string(in) + " " + std::to_string(out) + "\nintr 5\n";
}

class VirtMem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock is shared by all tests of the process, so each one starts it afresh.
    test_now = {1000, 0};
    dir_.write("meminfo", kMeminfo);
    dir_.write("stat", stat_with_swap(100, 50));
  }
  ScratchDir dir_;
};

TEST_F(VirtMem, ReadsTheFiguresOfMeminfo) {
  MemorySnapshots sampler(dir_.path(), test_clock);
  ASSERT_EQ(sampler.read_proc_fs(), 0);
  EXPECT_EQ(sampler.calc_total_regular_real_mem(), 2049);
  EXPECT_EQ(sampler.calc_total_config_real_mem(), 2);  // 2049 KB rounds to 2 MB
  EXPECT_EQ(sampler.calc_free_real_mem(), 1536);
  EXPECT_EQ(sampler.calc_free_virt_mem(), 4000);
  EXPECT_EQ(sampler.calc_pages_freed() + sampler.calc_pages_scanned() + sampler.calc_large_page_size() +
                sampler.calc_large_page_count() + sampler.calc_large_page_free() +
                sampler.calc_total_large_page_real_mem(),
            0);
}

TEST_F(VirtMem, ConfigMemoryRoundsHalvesUp) {
  struct Case {
    const char* total;
    long long megabytes;
  };
  // 1535 / 1024 is just under 1.5 and gives 1, 1536 is exactly 1.5 and gives 2. A negative total
  // still reads successfully but counts as 0. Each case needs its own sampler, because the clock
  // stands still and a second read on the same one would keep the old figures.
  for (Case c : {Case{"1535", 1}, Case{"1536", 2}, Case{"1024", 1}, Case{"511", 0}, Case{"-5", 0}}) {
    dir_.write("meminfo", std::string("MemTotal: ") + c.total + " kB\n");
    MemorySnapshots sampler(dir_.path(), test_clock);
    ASSERT_EQ(sampler.read_proc_fs(), 0);
    EXPECT_EQ(sampler.calc_total_config_real_mem(), c.megabytes) << c.total;
  }
}

TEST_F(VirtMem, UnreadableFilesGiveZeroFigures) {
  // Either file missing fails the whole sample: without stat, even the figures of a good meminfo
  // are 0.
  for (const char* missing : {"meminfo", "stat"}) {
    ScratchDir other;
    other.write("meminfo", kMeminfo);
    other.write("stat", stat_with_swap(1, 1));
    std::remove(other.file(missing).c_str());
    MemorySnapshots sampler(other.path(), test_clock);
    EXPECT_EQ(sampler.read_proc_fs(), -1) << missing;
    EXPECT_EQ(sampler.calc_total_regular_real_mem(), 0) << missing;
    EXPECT_EQ(sampler.calc_free_real_mem(), 0) << missing;
    EXPECT_EQ(sampler.calc_free_virt_mem(), 0) << missing;
  }
  // A label without a number fails like a missing file; stat is still the good one from SetUp.
  dir_.write("meminfo", "MemTotal:\n");
  MemorySnapshots sampler(dir_.path(), test_clock);
  EXPECT_EQ(sampler.read_proc_fs(), -1);
  EXPECT_EQ(sampler.calc_total_regular_real_mem(), 0);
}

TEST_F(VirtMem, SamplesCloserThanHalfASecondReadOnce) {
  MemorySnapshots sampler(dir_.path(), test_clock);
  ASSERT_EQ(sampler.read_proc_fs(), 0);
  dir_.write("meminfo", "MemTotal: 8192 kB\n");
  advance(200000);
  EXPECT_EQ(sampler.read_proc_fs(), 0);
  EXPECT_EQ(sampler.calc_total_regular_real_mem(), 2049);
  // Now 0.6 s after the first read but only 0.4 s after the skipped one, so a skipped call must
  // not restart the interval.
  advance(400000);
  EXPECT_EQ(sampler.read_proc_fs(), 0);
  EXPECT_EQ(sampler.calc_total_regular_real_mem(), 8192);
}

struct RateCase {
  int from;
  int to;
  long microseconds;
  long long rate;
};

class PagingRate : public VirtMem, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PagingRate, IncreasePerSecond) {
  MemorySnapshots sampler(dir_.path(), test_clock);
  // Both counters get the same value, so one expected rate serves for in and out.
  dir_.write("stat", stat_with_swap(GetParam().from, GetParam().from));
  ASSERT_EQ(sampler.read_proc_fs(), 0);
  EXPECT_EQ(sampler.calc_pages_paged_in(), 0);  // the first call
  EXPECT_EQ(sampler.calc_pages_paged_out(), 0);
  dir_.write("stat", stat_with_swap(GetParam().to, GetParam().to));
  advance(GetParam().microseconds);
  ASSERT_EQ(sampler.read_proc_fs(), 0);
  EXPECT_EQ(sampler.calc_pages_paged_in(), GetParam().rate);
  EXPECT_EQ(sampler.calc_pages_paged_out(), GetParam().rate);
}

// Rates are whole pages per second, rounded down: 200 pages in 2.5 s give 80, and 2999 in 1000 s
// give 2.
INSTANTIATE_TEST_SUITE_P(Cases, PagingRate,
                         ::testing::Values(RateCase{100, 300, 2500000, 80}, RateCase{0, 2000, 1000000000, 2},
                                           RateCase{0, 2999, 1000000000, 2}, RateCase{7, 7, 600000, 0},
                                           // A counter that wrapped still gives its increase.
                                           RateCase{-1, 9, 1000000, 10}));

// Without a "swap" line in stat the counters come from vmstat; a stat line wins over vmstat.
TEST_F(VirtMem, PagingFromVmstatWhenStatHasNoSwapLine) {
  auto vmstat = [](int in, int out) {
    return "nr_free_pages 5\npswpin " + std::to_string(in) + "\npswpout " + std::to_string(out) + "\npgfault 9\n";
  };
  dir_.write("stat", "cpu  1 2 3 4\nintr 5\n");
  dir_.write("vmstat", vmstat(100, 40));
  MemorySnapshots sampler(dir_.path(), test_clock);
  ASSERT_EQ(sampler.read_proc_fs(), 0);
  // The results are dropped; the calls set the baselines 100 and 40, from which 300 and 90 give 80
  // and 20 per second over 2.5 s.
  sampler.calc_pages_paged_in();
  sampler.calc_pages_paged_out();
  dir_.write("vmstat", vmstat(300, 90));
  advance(2500000);
  ASSERT_EQ(sampler.read_proc_fs(), 0);
  EXPECT_EQ(sampler.calc_pages_paged_in(), 80);
  EXPECT_EQ(sampler.calc_pages_paged_out(), 20);
  // stat repeats the last counts, so the rates are 0; taken from vmstat, the rate in would be
  // 4700.
  dir_.write("stat", stat_with_swap(300, 90));
  dir_.write("vmstat", vmstat(5000, 5000));
  advance(1000000);
  ASSERT_EQ(sampler.read_proc_fs(), 0);
  EXPECT_EQ(sampler.calc_pages_paged_in(), 0);
  EXPECT_EQ(sampler.calc_pages_paged_out(), 0);
}

TEST_F(VirtMem, InvalidSampleGivesNoRate) {
  MemorySnapshots sampler(dir_.path(), test_clock);
  ASSERT_EQ(sampler.read_proc_fs(), 0);
  // Sets the baseline, so the 0 below comes from the failed sample and not from a first call.
  sampler.calc_pages_paged_in();
  // A swap line with only one of its two counts makes the sample invalid.
  dir_.write("stat", "swap 1\n");
  advance(1000000);
  EXPECT_EQ(sampler.read_proc_fs(), -1);
  EXPECT_EQ(sampler.calc_pages_paged_in(), 0);
}

}  // namespace
