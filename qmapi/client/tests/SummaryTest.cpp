// The accounting summary engine over history files written here: what it reads (jobs only, up to
// a torn last record), what it selects, the tables and the long form it prints, and the date
// conversions of the summary command.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ScratchDir.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/HistoryFile.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Reservation.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Summary.h"

namespace {

// Takes the month as 1 to 12 and the year in full, and takes off the offsets of struct tm: 2024, 3
// becomes 124, 2. Expected values built here use the machine's own time zone, so the tests do not
// depend on which zone that is.
long local_time(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving time holds on that date. A fixed
  // 0 would shift summer dates by an hour in zones that have it.
  t.tm_isdst = -1;
  return static_cast<long>(mktime(&t));
}

// One step of a job made by finished_job. An empty machines list gives a step with no allocation,
// and job_cpu is charged in full to each machine: 2 on two machines is 4 seconds of whole user
// time, before the fractions finished_job adds.
struct StepSpec {
  const char* job_class;
  std::vector<std::string> machines;
  int job_cpu;  // user seconds of the job's processes on each machine
  int queued_for;  // dispatch - queue date, -1 never dispatched
  int ran_for;     // completion - dispatch
};

// A finished job of the history: owner "alice" of Unix group "staff" unless given.
ContextRef<Job> finished_job(int number, int queue_date, const std::vector<StepSpec>& steps,
                             const char* owner = "alice") {
  ContextRef<Job> job(new Job, "SummaryTest");
  job->setNumber(number);
  job->setScheddHost("sched.example.com");
  job->setName(("job" + std::to_string(number)).c_str());
  job->queue_date = queue_date;
  job->credential()->user_name = owner;
  job->credential()->group_name = "staff";
  int number_of_step = 0;
  for (const StepSpec& spec : steps) {
    Step* step = new Step;
    // Steps count from 0, so the first step of job 4 is titled sched.example.com.4.0 in the long
    // form.
    step->setNumber(number_of_step++);
    step->stepVars()->job_class = spec.job_class;
    step->stepVars()->account = "acct1";
    step->stepVars()->group = "research";
    // A step never dispatched keeps dispatch time 0 and completes at its queue date. Otherwise the
    // two spans are chained: 10 and 3700 give dispatch at queue date + 10 and completion at queue
    // date + 3710.
    step->dispatch_time = spec.queued_for < 0 ? 0 : queue_date + spec.queued_for;
    step->completion_time = spec.queued_for < 0 ? queue_date : step->dispatch_time + spec.ran_for;
    step->completion_code = 0;
    for (const std::string& name : spec.machines) {
      Machine* machine = Machine::get_machine(name.c_str());
      Status* status = step->addMachine(machine);
      status->job_usage.usage.utime_sec = spec.job_cpu;
      // The two fractions, 0.6 user and 0.5 system, add up to 1.1 seconds per machine, so a sum
      // that dropped the carry from the microseconds would show a second too little. A job_cpu of
      // 5 therefore counts as 6.1.
      status->job_usage.usage.utime_usec = 600000;
      status->job_usage.usage.stime_sec = 0;
      status->job_usage.usage.stime_usec = 500000;
      status->job_usage.usage.maxrss = 2048;
      // One starter second per machine makes the Starter Cpu column equal the number of machine
      // allocations summed in a row.
      status->starter_usage.usage.utime_sec = 1;
      // Gives back the reference held since get_machine, after the last use of the pointer in this
      // pass.
      machine->rel_ref("SummaryTest");
    }
    job->steps()->addStep(step);
  }
  return job;
}

// Each test gets a fresh scratch directory and engine. The engine keeps its sums from one read to
// the next, so a test that reads more than once either expects growing totals or calls clear
// between reads.
class SummaryTest : public ::testing::Test {
 protected:
  // Records land in the history in the order of the calls. A failed assertion in here leaves this
  // helper but does not stop the calling test.
  void append(Element* element) { ASSERT_EQ(HistoryFile::append(string(path_.c_str()), element), 0); }
  int read(const SummarySelection& selection = SummarySelection(), int reports = QM_REPORT_RESOURCE,
           int sections = 15, bool longForm = false, int mode = 2) {
    // The two output strings start empty for each read, while the engine's sums are left alone.
    // The result is the number of steps this read selected, or -1 on failure.
    out_.clear();
    error_.clear();
    return engine_.read(path_, &format, mode, selection, reports, sections, longForm, out_, error_);
  }
  // The table's rows (after its dash line) up to the next empty line.
  std::vector<std::string> rows(const std::string& text, const std::string& title) {
    std::vector<std::string> found;
    // The newline on both sides makes the title match as a whole line. A table that was not
    // printed gives an empty list, which differs from a printed table without rows only in a
    // search of the text itself.
    size_t at = text.find("\n" + title + "\n");
    if (at == std::string::npos) return found;
    // The header has a line of column names and then the dashes; the rows begin after the dash
    // line.
    at = text.find("\n---", at + 1);
    at = text.find('\n', at + 1) + 1;
    // An empty line or the end of the text closes the table. Each row, the last one too, is
    // expected to end in a newline.
    while (at < text.size() && text[at] != '\n') {
      size_t end = text.find('\n', at);
      found.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return found;
  }

  ScratchDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this one calls
  // dir_.
  std::string path_ = dir_.file("history");
  SummaryEngine engine_;
  std::string out_, error_;
  const int queued_ = static_cast<int>(local_time(2024, 3, 1, 9));
};

TEST_F(SummaryTest, ReservationRecordsAndATornLastRecordAreNotJobs) {
  append(finished_job(1, queued_, {{"A", {"c1.example.com"}, 5, 10, 100}, {"A", {"c2.example.com"}, 7, 20, 50}}).get());
  ContextRef<Reservation> reservation(new Reservation, "SummaryTest");
  reservation->set_reservation_id("sched.example.com.3.r");
  append(reservation.get());
  append(finished_job(2, queued_, {{"B", {"c1.example.com"}, 3, 30, 10}}, "bob").get());
  // The file is copied before and after the third job, so the difference in size is the length of
  // that record. Keeping whole plus half the difference cuts the record in its middle: with 1000
  // and 1400 bytes, 1200 stay.
  std::string whole = ScratchDir::read(path_);
  append(finished_job(3, queued_, {{"B", {"c1.example.com"}, 3, 30, 10}}).get());
  std::string torn = ScratchDir::read(path_);
  dir_.write("history", torn.substr(0, whole.size() + (torn.size() - whole.size()) / 2));

  // Two steps of job 1 and one of job 2. The reservation in the middle does not end the read, and
  // the torn record at the end does not turn it into an error.
  EXPECT_EQ(read(), 3) << error_;
  std::string tables = engine_.tables();
  // Alice has 5 + 1.1 and 7 + 1.1, together 14.2 seconds, shown as 14; her two steps count as one
  // job. Bob has 3 + 1.1, shown as 4.
  EXPECT_EQ(rows(tables, "Resource usage by user"),
            (std::vector<std::string>{"alice                     1      2        0:00:14        0:00:02",
                                      "bob                       1      1        0:00:04        0:00:01",
                                      "TOTAL                     2      3        0:00:18        0:00:03"}));
  EXPECT_EQ(rows(tables, "Resource usage by class"),
            (std::vector<std::string>{"A                         1      2        0:00:14        0:00:02",
                                      "B                         1      1        0:00:04        0:00:01",
                                      "TOTAL                     2      3        0:00:18        0:00:03"}));
  // Two files read into one engine sum: the same file again doubles every row.
  EXPECT_EQ(read(), 3);
  // The job count doubles as well, from 2 to 4: a job counts once within a read, but the same
  // number met in a second read counts again. The time is 36.6 seconds and is cut to 36, not
  // rounded.
  EXPECT_EQ(rows(engine_.tables(), "Resource usage by user").back(),
            "TOTAL                     4      6        0:00:36        0:00:06");
}

TEST_F(SummaryTest, ThroughputTablesAreAverageMaximumAndMinimumOfTheDispatchedSteps) {
  // The third step was never dispatched. It is among the 3 steps selected by the read, but not
  // among the 2 of the throughput tables, where it would pull the minimum down to 0.
  append(finished_job(1, queued_,
                      {{"A", {"c1"}, 1, 10, 3700}, {"A", {"c1"}, 1, 21, 100}, {"A", {}, 0, -1, 0}})
             .get());
  ASSERT_EQ(read(SummarySelection(), QM_REPORT_AVGTHROUGHPUT | QM_REPORT_MAXTHROUGHPUT | QM_REPORT_MINTHROUGHPUT,
                 QM_SECTION_CLASS),
            3);
  std::string tables = engine_.tables();
  EXPECT_EQ(tables.find("Resource usage"), std::string::npos);
  // Queue times 10 and 21 average 15.5, cut to 15. Wall clocks 3700 and 100 average 1900 seconds,
  // which is 31:40.
  EXPECT_EQ(rows(tables, "Average throughput by class"),
            (std::vector<std::string>{"A                         2        0:00:15        0:31:40"}));
  // The columns are taken apart from each other: the longest queue time, 21, is from the second
  // step and the longest wall clock, 3700, from the first. The minimum row mixes the steps the
  // other way round.
  EXPECT_EQ(rows(tables, "Maximum throughput by class"),
            (std::vector<std::string>{"A                         2        0:00:21        1:01:40"}));
  EXPECT_EQ(rows(tables, "Minimum throughput by class"),
            (std::vector<std::string>{"A                         2        0:00:10        0:01:40"}));
  EXPECT_LT(tables.find("Average throughput"), tables.find("Maximum throughput"));
  EXPECT_LT(tables.find("Maximum throughput"), tables.find("Minimum throughput"));
  // The numeric bit: plain seconds.
  EXPECT_EQ(rows(engine_.tables(QM_REPORT_NUMERIC | QM_REPORT_MAXTHROUGHPUT, QM_SECTION_CLASS),
                 "Maximum throughput by class"),
            (std::vector<std::string>{"A                         2             21           3700"}));
}

TEST_F(SummaryTest, SelectionByEachValue) {
  // Three steps in all: job 1 of alice has class A on c1 and class B on c2, and job 2 of bob,
  // queued a day later, has class A on c2. The expected numbers below count steps, not jobs.
  append(finished_job(1, queued_, {{"A", {"c1.example.com"}, 1, 10, 10}, {"B", {"c2.example.com"}, 1, 10, 10}}).get());
  append(finished_job(2, queued_ + 86400, {{"A", {"c2.example.com"}, 1, 10, 10}}, "bob").get());
  struct Case {
    const char* what;
    SummarySelection selection;
    int selected;
  };
  // Builds a selection from the defaults with just the fields its setter touches, so each case
  // tests its own condition alone.
  auto with = [](auto set) {
    SummarySelection selection;
    set(selection);
    return selection;
  };
  const int day = 86400;
  // The date cases sit on the edges. Job 1 is queued at queued_ and completes 10 + 10 seconds
  // later, so a completion limit of queued_ + 19 misses it by one second. Job 2 completes at
  // queued_ + day + 20, and a lower limit of exactly that value still takes it.
  const Case cases[] = {
      {"nothing given", SummarySelection(), 3},
      {"user", with([](SummarySelection& s) { s.user = "bob"; }), 1},
      {"user root", with([](SummarySelection& s) { s.user = "root"; }), 0},
      {"class exact", with([](SummarySelection& s) { s.cls = "A"; }), 2},
      {"class is not a prefix", with([](SummarySelection& s) { s.cls = "AB"; }), 0},
      {"group", with([](SummarySelection& s) { s.group = "research"; }), 3},
      {"unix group", with([](SummarySelection& s) { s.unixgroup = "wheel"; }), 0},
      {"short machine name", with([](SummarySelection& s) { s.alloc = "c2"; }), 2},
      {"full machine name", with([](SummarySelection& s) { s.alloc = "c1.example.com"; }), 1},
      {"long form only matches", with([](SummarySelection& s) {
         // The name in alloc does not match here, as the other domain case shows, so the step is
         // selected through allocLong.
         s.alloc = "c1.other.org";
         s.allocLong = "c1.example.com";
       }), 1},
      {"other domain", with([](SummarySelection& s) { s.alloc = "c1.other.org"; }), 0},
      {"job with the short host", with([](SummarySelection& s) { s.job = "sched.2"; }), 1},
      {"job with the full host", with([](SummarySelection& s) { s.job = "sched.example.com.1"; }), 2},
      {"job of another host", with([](SummarySelection& s) { s.job = "other.1"; }), 0},
      {"queue date from", with([&](SummarySelection& s) { s.dates[0] = queued_ + 1; }), 1},
      {"queue date to, inclusive", with([&](SummarySelection& s) { s.dates[1] = queued_; }), 2},
      {"completion from, inclusive", with([&](SummarySelection& s) { s.dates[2] = queued_ + day + 20; }), 1},
      {"completion to", with([&](SummarySelection& s) { s.dates[3] = queued_ + 19; }), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the sums of the previous case; the compared count belongs to the single read.
    engine_.clear();
    EXPECT_EQ(read(c.selection), c.selected);
  }
}

TEST_F(SummaryTest, AnEmptySelectionPrintsTheHeadersAndZeroTotals) {
  append(finished_job(1, queued_, {{"A", {"c1"}, 1, 10, 10}}).get());
  SummarySelection nobody;
  nobody.user = "root";
  ASSERT_EQ(read(nobody, QM_REPORT_RESOURCE | QM_REPORT_AVGTHROUGHPUT, QM_SECTION_USER), 0);
  // The text is compared whole to pin the column widths and the empty line before each title. With
  // nothing selected the resource table still has its TOTAL row, while the throughput table ends
  // after the dashes.
  EXPECT_EQ(engine_.tables(),
            "\nResource usage by user\n"
            "Name                   Jobs  Steps        Job Cpu    Starter Cpu\n"
            "-------------------- ------ ------ -------------- --------------\n"
            "TOTAL                     0      0        0:00:00        0:00:00\n"
            "\nAverage throughput by user\n"
            "Name                  Steps     Queue Time     Wall Clock\n"
            "-------------------- ------ -------------- --------------\n");
}

TEST_F(SummaryTest, KeysOfTheDateSectionsJobsAndMachines) {
  // Wednesday 1 April 2026: its week began on Sunday 29 March.
  EXPECT_EQ(SummaryEngine::week_key(static_cast<int>(local_time(2026, 4, 1))), "03/29/2026");
  // A Thursday just after midnight: its week began in the old year, so the key carries the year of
  // that Sunday.
  EXPECT_EQ(SummaryEngine::week_key(static_cast<int>(local_time(2026, 1, 1, 0, 0, 1))), "12/28/2025");
  // The last second of a Sunday belongs to the week that day begins.
  EXPECT_EQ(SummaryEngine::week_key(static_cast<int>(local_time(2026, 3, 29, 23, 59, 59))), "03/29/2026");
  EXPECT_EQ(SummaryEngine::day_key(static_cast<int>(local_time(2026, 4, 1, 23, 59, 59))), "04/01/2026");
  EXPECT_EQ(SummaryEngine::month_key(static_cast<int>(local_time(2026, 4, 1))), "04/2026");
  // A time of 0 stands for no date and gives an empty key instead of a day in 1970.
  EXPECT_EQ(SummaryEngine::day_key(0), "");

  append(finished_job(7, queued_, {{"A", {"c1", "c2"}, 2, 10, 10}, {"A", {}, 0, -1, 0}}).get());
  ASSERT_EQ(read(SummarySelection(), QM_REPORT_RESOURCE, QM_SECTION_JOBID | QM_SECTION_ALLOCATED | QM_SECTION_DAY), 2);
  std::string tables = engine_.tables();
  EXPECT_EQ(rows(tables, "Resource usage by jobid"),
            (std::vector<std::string>{"sched.example.com.7       1      2        0:00:06        0:00:02",
                                      "TOTAL                     1      2        0:00:06        0:00:02"}));
  // Each machine of a step is a row with that machine's usage; a step without machines is "(none)".
  EXPECT_EQ(rows(tables, "Resource usage by allocated"),
            (std::vector<std::string>{"(none)                    1      1        0:00:00        0:00:00",
                                      "c1                        1      1        0:00:03        0:00:01",
                                      "c2                        1      1        0:00:03        0:00:01",
                                      "TOTAL                     1      2        0:00:06        0:00:02"}));
  // Queue and completion of both steps fall on one day, so the first row holds it; the key takes
  // ten characters.
  EXPECT_EQ(rows(tables, "Resource usage by day").front().substr(0, 10), "03/01/2024");
}

// display_lists writes a table of many keys in pieces of about 64 KiB, never whole.
TEST_F(SummaryTest, ALongTableIsWrittenInPieces) {
  dir_.write("history", "");
  ASSERT_EQ(read(SummarySelection(), QM_REPORT_RESOURCE, QM_SECTION_JOBID), 0);  // the sets of the read
  QM_job job;
  job.owner = "alice";
  job.steps.resize(1);
  job.steps[0].machines.resize(1);
  // A new id per pass makes 3000 separate keys. At 65 bytes or more per row that is at least
  // 195000 bytes, close to three times 64 KiB.
  for (int number = 1; number <= 3000; ++number) {
    job.id = "sched.example.com." + std::to_string(number);
    engine_.add(job, 2, SummarySelection(), false, out_);
  }
  std::vector<size_t> pieces;
  std::string joined;
  engine_.write_tables(QM_REPORT_RESOURCE, QM_SECTION_JOBID, [&](const std::string& piece) {
    pieces.push_back(piece.size());
    joined += piece;
  });
  // The pieces joined must give the same text as the table built in one string, so no row is lost
  // or doubled where two pieces meet.
  EXPECT_EQ(joined, engine_.tables(QM_REPORT_RESOURCE, QM_SECTION_JOBID));
  EXPECT_EQ(rows(joined, "Resource usage by jobid").size(), 3001u);
  ASSERT_GE(pieces.size(), 3u);
  // The 200 bytes above 64 KiB leave room for a piece to run past the mark by the row that crosses
  // it.
  for (size_t size : pieces) EXPECT_LT(size, 64u * 1024 + 200);
}

TEST_F(SummaryTest, TheLongFormPrintsEachSelectedStepAndNoTable) {
  ContextRef<Job> job = finished_job(4, queued_, {{"A", {"c1.example.com", "c2.example.com"}, 2, 10, 10}});
  UiListCursor cursor = nullptr;
  Step* step = job->steps()->first(cursor);
  // A null cursor starts a walk at the first element, so it is reset before it serves another
  // list.
  cursor = nullptr;
  Machine* first = step->getFirstMachine(cursor);
  DispatchUsage* usage = new DispatchUsage;
  // The event has to be recorded before the next line can reach it as events[0].
  usage->update_event(1, "started", queued_ + 10);
  usage->events[0].step.utime_sec = 1;
  usage->update_event(2, "completed", queued_ + 20);
  step->machineStatus(first)->dispatchUsage(usage);
  // The usage is attached before the append, because the record is written from the job as it
  // stands at that moment. The second machine gets no events.
  append(job.get());

  ASSERT_EQ(read(SummarySelection(), QM_REPORT_RESOURCE, 15, true, 2), 1);
  // Searching backwards from position 0 tests for a prefix: nothing may come before the title
  // line.
  EXPECT_EQ(out_.rfind("=============== Job Step sched.example.com.4.0 ===============\n", 0), 0u) << out_;
  // Times are summed over both machines: user 2 x 2.6 is 5.2, system 2 x 0.5 is 1.0 and starter 2
  // x 1 is 2.0.
  for (const char* expected : {"        Job Name: job4\n", "           Owner: alice\n", "      Unix Group: staff\n",
                               "           Class: A\n", " Completion Code: 0\n",
                               " Allocated Hosts: c1.example.com c2.example.com\n",
                               "  Step User Time: 5.200000\n", "Step System Time: 1.000000\n",
                               "Starter User Time: 2.000000\n"}) {
    EXPECT_NE(out_.find(expected), std::string::npos) << expected << out_;
  }
  // The usage of single machines is left out in this mode; the detail mode below prints it.
  EXPECT_EQ(out_.find("maxrss"), std::string::npos);
  EXPECT_EQ(out_.back(), '\n');
  EXPECT_EQ(out_.substr(out_.size() - 2), "\n\n");
  // Steps printed in the long form are not added to the sums, so the tables stay at zero.
  EXPECT_EQ(rows(engine_.tables(), "Resource usage by user"),
            (std::vector<std::string>{"TOTAL                     0      0        0:00:00        0:00:00"}));

  ASSERT_EQ(read(SummarySelection(), QM_REPORT_RESOURCE, 15, true, QM_SUMMARY_DETAIL_MODE), 1);
  EXPECT_NE(out_.find("  c1.example.com:\n    maxrss: 2048\n    ixrss: 0\n"), std::string::npos) << out_;
  // The events come straight after the last usage field of their machine.
  EXPECT_NE(out_.find("    nivcsw: 0\n    event 1 started "), std::string::npos) << out_;
  EXPECT_NE(out_.find(": user 1.000000 system 0.000000\n    event 2 completed "), std::string::npos) << out_;
  EXPECT_NE(out_.find("  c2.example.com:\n    maxrss: 2048\n"), std::string::npos) << out_;
}

TEST_F(SummaryTest, AFileThatCannotBeOpenedIsAnError) {
  path_ = dir_.file("missing");
  EXPECT_EQ(read(), -1);
  EXPECT_EQ(error_, "No such file or directory");
  // A directory instead of a file must give -1 and the system's error text too, not an empty
  // history.
  path_ = dir_.path();
  EXPECT_EQ(read(), -1);
  EXPECT_EQ(error_, "Is a directory");
  int dates[4] = {0, 0, 0, 0};
  // Nothing was appended in this test, so the file does not exist; the command function reports
  // the failure with -1 as well.
  EXPECT_EQ(qmsummary(dir_.file("history").c_str(), &format, 2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, 2, 15, dates, 209, 0),
            -1);
}

TEST(SummaryDates, StartDatesAndTheirConversion) {
  struct Case {
    const char* value;
    const char* preset;
    int rc;
    const char* buffer;
  };
  // The buffer holds month, day, two-digit year, hour, minute and second. A date replaces its
  // first six digits and keeps the preset time: 12/31/99 over 000000235959 gives 123199235959. A
  // refused value leaves the buffer untouched.
  const Case cases[] = {
      {"03/01/2024", "000000000000", 0, "030124000000"},
      {"12/31/99", "000000235959", 0, "123199235959"},
      {"02/30/2024", "000000000000", 0, "023024000000"},  // time_cvt refuses it
      {"3/1/2024", "000000000000", 1, "000000000000"},
      {"03-01-2024", "000000000000", 1, "000000000000"},
      {"", "000000000000", 1, "000000000000"},
      {"yesterday", "000000000000", 1, "000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Twelve digits and the closing null.
    char buffer[13];
    snprintf(buffer, sizeof buffer, "%s", c.preset);
    EXPECT_EQ(get_start_date("date", c.value, buffer) != 0, c.rc != 0);
    EXPECT_STREQ(buffer, c.buffer);
  }
  // Seconds since 1970 fill all twelve with that local time.
  char buffer[13] = "000000000000";
  long moment = local_time(2024, 2, 29, 13, 14, 15);
  ASSERT_EQ(get_start_date("date", std::to_string(moment).c_str(), buffer), 0);
  EXPECT_STREQ(buffer, "022924131415");
  EXPECT_EQ(time_cvt(buffer), moment);

  // Two-digit years fall into two centuries: 99 is read as 1999, 24 as 2024 and 68 as 2068.
  EXPECT_EQ(time_cvt("123199235959"), local_time(1999, 12, 31, 23, 59, 59));
  EXPECT_EQ(time_cvt("022924000000"), local_time(2024, 2, 29, 0, 0, 0));
  EXPECT_EQ(time_cvt("010168000000"), local_time(2068, 1, 1, 0, 0, 0));
  // Dates and times out of range, among them 29 February of a common year, month 0, hour 24 and
  // minute 60, and one with a letter. mktime alone would carry such numbers over, 30 February 2024
  // into 1 March, so time_cvt has to refuse them itself.
  for (const char* impossible : {"022923000000", "023024000000", "130124000000", "000124000000", "030124240000",
                                 "030124006000", "033224000000", "0301240000x0"}) {
    SCOPED_TRACE(impossible);
    EXPECT_EQ(time_cvt(impossible), -1);
  }
}

TEST(SummaryDomain, TheDomainIsTheFullNameAfterItsFirstDotAndALongOneIsKeptWhole) {
  std::string domain(200, 'd');
  // The domain has dots of its own and 206 characters. Splitting at a later dot or copying through
  // a shorter buffer would change it.
  domain = "x." + domain + ".org";
  set_local_host_name(("node7." + domain).c_str());
  char buffer[1024];
  getDomain(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), domain);
  // The -a long form built from it names the machine in full.
  QM_job job;
  QM_step step;
  step.machines.resize(1);
  step.machines[0].name = "node7." + domain;
  SummarySelection selection;
  const std::string long_form = std::string("node7.") + buffer;
  // The wrong domain here makes the match depend on the long form.
  selection.alloc = "node7.elsewhere.org";
  selection.allocLong = long_form.c_str();
  EXPECT_TRUE(selection.selects(job, step));
  // Shares its first 68 characters with the long form and then ends; a common beginning is not
  // enough for a match.
  step.machines[0].name = "node7." + domain.substr(0, 62);
  EXPECT_FALSE(selection.selects(job, step));
  // Eight bytes hold seven characters and the closing null, so the domain is cut to fit and still
  // terminated.
  char small[8];
  getDomain(small, sizeof small);
  EXPECT_STREQ(small, "x.ddddd");
  // A host name without a dot has no domain, and the buffer must be emptied rather than keep the
  // earlier one. The name set here outlasts the call and stays in force for what runs later in the
  // process.
  set_local_host_name("node7");
  getDomain(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "");
}

}  // namespace
