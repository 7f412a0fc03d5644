// qmsummary on a cluster with detailed accounting: jobs of nobody run to the end, the schedd
// writes them into its history, and nobody summarises that history (and the global files
// qmacctmrg makes of it) by user, class, date and job, in tables and in long form.
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "Waiting.h"

namespace {

using e2e::ClusterWorld;
using e2e::Ran;

// The rows of a table (after its dash line) up to the next empty line or the end.
std::vector<std::string> rows(const std::string& text, const std::string& title) {
  std::vector<std::string> found;
  // The title has to fill a whole line, so a longer title that merely contains it does not match,
  // nor does one on the very first line of the text, which has no line break before it.
  size_t at = text.find("\n" + title + "\n");
  if (at == std::string::npos) return found;
  // The search may start on the line break that ends the title, so a dash line directly under the
  // title is found as well as one below column headings.
  at = text.find("\n---", at + 1);
  if (at == std::string::npos) return found;
  at = text.find('\n', at + 1);
  if (at == std::string::npos) return found;
  ++at;
  while (at < text.size() && text[at] != '\n') {
    size_t end = text.find('\n', at);
    // A last row without a line break ends at the end of the text; at then becomes text.size() +
    // 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    found.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return found;
}

// The words of the row whose first word is the name.
std::vector<std::string> row_of(const std::string& text, const std::string& title, const std::string& name) {
  // A row is found by its whole first word, not by a prefix: "A" does not pick "ALL". The words
  // keep their column order, so in the usage tables the tests read word 1 as jobs, word 2 as steps
  // and word 3 as the job CPU time.
  for (const std::string& row : rows(text, title)) {
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = row.find_first_not_of(' ', at)) != std::string::npos) {
      size_t end = row.find(' ', at);
      words.push_back(row.substr(at, end == std::string::npos ? std::string::npos : end - at));
      // After the last word at is npos, and find_first_not_of from there gives npos again, which
      // ends the loop. Runs of padding spaces produce no empty words.
      at = end;
    }
    if (!words.empty() && words[0] == name) return words;
  }
  // A missing table and a missing row both come back as an empty vector, so one check of the size
  // covers either.
  return {};
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  // Starting again one character further on counts overlapping matches too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string day_text(time_t when) {
  // The day is taken in the local time zone and written as MM/DD/YYYY, the form that -s and -e
  // take. It needs ten characters and the terminator.
  struct tm local = {};
  localtime_r(&when, &local);
  char text[16];
  strftime(text, sizeof text, "%m/%d/%Y", &local);
  return text;
}

// A step's program: burns CPU, then writes the CPU time its shell used (in hundredths of a
// second, as the shell's times gives it) to the file of its argument.
const char kBurner[] =
    "#!/bin/sh\n"
    "i=0\n"
    "while [ $i -lt 700000 ]; do i=$((i+1)); done\n"
    "times > \"$1.times\"\n"
    "awk 'NR == 1 { split($1, u, \"m\"); split($2, s, \"m\"); "
    "printf \"%d\\n\", (u[1] * 60 + u[2]) * 100 + (s[1] * 60 + s[2]) * 100 }' \"$1.times\" > \"$1\"\n";

// The settings are made before ClusterWorld::SetUp() because the cluster is brought up with them.
// Steps run as nobody and leave their measurements in work_, where burned() picks them up to
// compare with the accounting.
class SummaryRoad : public ClusterWorld {
 protected:
  void SetUp() override {
    extra_["ACCT"] = "A_ON A_DETAIL";
    extra_["HISTORY"] = path("hist/history");
    // Two initiators of A and one of B, with three starters to match, leave room for a1, a2 and
    // b1. Class C is known to the administration file but gets no initiator, so a step of it stays
    // idle until it is removed.
    classes_ = {"A", "A", "B"};
    starters_ = 3;
    admin_extra_ = "[class A]\n[class B]\n[class C]\n";  // no initiator of C
    ClusterWorld::SetUp();
    // A fatal assertion in the base SetUp() returns from that function alone, so it has to be
    // asked about here before going on.
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
    burner_ = write_job("burn.sh", kBurner);
    // The steps belong to nobody, who needs both read and execute permission to run the script.
    ASSERT_EQ(chmod(burner_.c_str(), 0755), 0);
  }
  ::testing::AssertionResult before_master_starts() override {
    // The history path set in SetUp() lies in hist, so the directory is made before the daemons
    // start. global1 and global2 take the output of the two qmacctmrg runs, one each, so that each
    // holds a single file.
    for (const char* directory : {"hist", "global1", "global2"}) {
      if (mkdir(path(directory).c_str(), 0755) != 0) return ::testing::AssertionFailure() << "no " << directory;
    }
    return ::testing::AssertionSuccess();
  }

  std::string step(const std::string& name, const std::string& job_class) const {
    // The text ends in a queue directive, which closes one step; joining several of these texts
    // makes a job of several steps. The .cpu argument is an absolute path that burned() reads
    // again by step name, while the output and error files are relative to initialdir.
    return "# @ step_name = " + name + "\n# @ class = " + job_class + "\n# @ executable = " + burner_ +
           "\n# @ arguments = " + work_ + "/" + name + ".cpu\n# @ initialdir = " + work_ + "\n# @ output = " + name +
           ".out\n# @ error = " + name + ".err\n# @ queue\n";
  }

  // Submits the job of nobody with the steps and waits until the schedd has retired it: its id.
  std::string run_job(const std::string& name, const std::string& steps) {
    Ran ran;
    std::string id = submit(write_job(name + ".cmd", "#!/bin/sh\n# @ job_name = " + name + "\n" + steps), ran, "nobody");
    // The function returns a value, and the fatal ASSERT macros work only in functions returning
    // void. Hence the non-fatal checks, and an empty id for the caller to assert on. When the wait
    // fails the id is still returned, with the failure recorded.
    EXPECT_FALSE(id.empty()) << ran.all();
    if (id.empty()) return id;
    EXPECT_TRUE(wait_job_gone(id)) << log("SchedLog");
    return id;
  }

  // The CPU seconds the steps measured themselves, summed and truncated.
  long burned(const std::vector<std::string>& steps) const {
    long hundredths = 0;
    // Hundredths are added up before the division, so fractions of several steps count together:
    // 60 and 70 give 130 and thus 1 second, where truncating each step first would give 0.
    for (const std::string& name : steps) hundredths += std::atol(ScratchDir::read(work_ + "/" + name + ".cpu").c_str());
    return hundredths / 100;
  }

  Ran summary(const std::vector<std::string>& arguments) const { return tool("qmsummary", arguments, "nobody"); }

  std::string work_;
  std::string burner_;
};

TEST_F(SummaryRoad, NobodySummarisesTheLocalHistoryInTablesAndInLongForm) {
  // Two jobs with three steps: job1 has the two steps of class A, job2 the one of class B. The
  // counts expected below all follow from this.
  const std::string job1 = run_job("first", step("a1", "A") + step("a2", "A"));
  const std::string job2 = run_job("second", step("b1", "B"));
  ASSERT_FALSE(job1.empty());
  ASSERT_FALSE(job2.empty());
  const std::string today = day_text(time(nullptr));
  const std::string yesterday = day_text(time(nullptr) - 86400);

  Ran whole = summary({});
  ASSERT_EQ(whole.code(), 0) << whole.all();
  for (const char* title : {"Resource usage by user", "Resource usage by group", "Resource usage by class",
                            "Resource usage by account"}) {
    EXPECT_NE(whole.out.find(std::string("\n") + title + "\n"), std::string::npos) << title << whole.all();
    // Five words make a full row: the name, the jobs, the steps and two more columns.
    EXPECT_EQ(row_of(whole.out, title, "TOTAL").size(), 5u) << title << whole.out;
  }
  EXPECT_EQ(whole.out.find("throughput"), std::string::npos);
  std::vector<std::string> nobody = row_of(whole.out, "Resource usage by user", "nobody");
  ASSERT_EQ(nobody.size(), 5u) << whole.out;
  // nobody owns both jobs, a1 and a2 in the first and b1 in the second.
  EXPECT_EQ(nobody[1], "2");
  EXPECT_EQ(nobody[2], "3");
  EXPECT_EQ(row_of(whole.out, "Resource usage by class", "A")[2], "2") << whole.out;
  EXPECT_EQ(row_of(whole.out, "Resource usage by class", "B")[2], "1") << whole.out;

  // Job Cpu at least what the steps measured of themselves.
  Ran numeric = summary({"-r", "numeric", "-r", "resource", "-d", "class"});
  // With numeric the CPU time is a plain number that atol can read whole; a form with colons would
  // be cut at the first one.
  ASSERT_EQ(numeric.code(), 0) << numeric.all();
  std::vector<std::string> class_a = row_of(numeric.out, "Resource usage by class", "A");
  ASSERT_EQ(class_a.size(), 5u) << numeric.out;
  // The bound is a lower one: the script takes its times before it runs awk, and the line it
  // evaluates covers the shell itself without its children, so the accounted time may be larger.
  EXPECT_GE(std::atol(class_a[3].c_str()), burned({"a1", "a2"})) << numeric.out;
  EXPECT_GE(std::atol(row_of(numeric.out, "Resource usage by class", "TOTAL")[3].c_str()), burned({"a1", "a2", "b1"}));
  // With nothing burned the comparisons above would hold for an accounting of zero as well.
  EXPECT_GE(burned({"a1", "a2", "b1"}), 1) << "the steps burned too little to show";
  EXPECT_EQ(class_a[3].find(':'), std::string::npos);

  Ran throughput = summary({"-r", "throughput"});
  EXPECT_EQ(throughput.code(), 0);
  for (const char* title : {"Average throughput by user", "Maximum throughput by user", "Minimum throughput by user"}) {
    EXPECT_EQ(row_of(throughput.out, title, "nobody").size(), 4u) << title << throughput.all();
  }
  EXPECT_EQ(throughput.out.find("Resource usage"), std::string::npos);

  Ran days = summary({"-d", "day", "-d", "user"});
  // Repeated -d options add up to two tables. They come out in the program's own order, user
  // before day, although day was asked for first.
  EXPECT_EQ(count_of(days.out, "Resource usage by "), 2) << days.out;
  EXPECT_EQ(row_of(days.out, "Resource usage by day", today)[2], "3") << days.out;
  EXPECT_LT(days.out.find("by user"), days.out.find("by day"));

  struct Selection {
    std::vector<std::string> arguments;
    const char* steps;  // in the TOTAL row
  };
  // Each selection is checked by the step count left in the TOTAL row: root owns none of the three
  // steps, class A has two, job2 has one. A single -s date is an open range from today on, while
  // the range up to yesterday ends before the jobs were submitted.
  const Selection selections[] = {
      {{"-u", "root"}, "0"},
      {{"-c", "A"}, "2"},
      {{"-j", job2}, "1"},
      {{"-s", today}, "3"},
      {{"-s", "all", "to", yesterday}, "0"},
      {{"-e", today, "to", today}, "3"},
      {{"-a", host()}, "3"},
  };
  for (const Selection& selection : selections) {
    Ran selected = summary(selection.arguments);
    SCOPED_TRACE(selected.all());
    EXPECT_EQ(selected.code(), 0);
    std::vector<std::string> total = row_of(selected.out, "Resource usage by user", "TOTAL");
    // Fatal, since the next line reads word 2 of the row.
    ASSERT_EQ(total.size(), 5u);
    EXPECT_EQ(total[2], selection.steps);
    // With nothing selected the table is still printed, and TOTAL is its one remaining row.
    if (std::string(selection.steps) == "0") {
      EXPECT_EQ(rows(selected.out, "Resource usage by user").size(), 1u);
    }
  }

  Ran long_form = summary({"-l"});
  EXPECT_EQ(long_form.code(), 0) << long_form.all();
  EXPECT_EQ(count_of(long_form.out, "=============== Job Step "), 3) << long_form.out;
  // Steps are numbered from 0, so .1 is a2, the second step of the first job.
  EXPECT_NE(long_form.out.find("=============== Job Step " + job1 + ".1 ===============\n"), std::string::npos);
  EXPECT_NE(long_form.out.find("           Owner: nobody\n"), std::string::npos);
  EXPECT_NE(long_form.out.find("        Job Name: second\n"), std::string::npos);
  EXPECT_EQ(long_form.out.find("Resource usage"), std::string::npos);
  EXPECT_EQ(long_form.out.find("maxrss"), std::string::npos);

  Ran detail = summary({"-l", "-x"});
  EXPECT_EQ(detail.code(), 0) << detail.all();
  // The resource details appear once per step, and only when -x joins -l: the plain long form
  // above has no maxrss.
  EXPECT_EQ(count_of(detail.out, "    maxrss: "), 3) << detail.out;
  EXPECT_EQ(count_of(detail.out, " started "), 3) << detail.out;
  EXPECT_EQ(count_of(detail.out, " completed "), 3) << detail.out;
}

// A step removed before it ran (class C has no initiator here) is final with its completion
// date: the -e range of today selects it.
TEST_F(SummaryRoad, AStepRemovedBeforeItRanHasItsCompletionDate) {
  Ran ran;
  const std::string id = submit(write_job("idle.cmd", "#!/bin/sh\n" + step("c1", "C")), ran, "nobody");
  ASSERT_FALSE(id.empty()) << ran.all();
  // The central manager decides the cancel: it must know the job first.
  const std::string listed = e2e::step_prefix(id) + "0";
  ASSERT_TRUE(eventually([&] {
    for (const e2e::ListedStep& step : listed_steps()) {
      if (step.id == listed) return true;
    }
    return false;
  })) << listed;
  Ran canceled = tool("qmcancel", {id}, "nobody");
  EXPECT_EQ(canceled.code(), 0) << canceled.all();
  // Once the job has left the queue its record can be expected in the history that the summary
  // reads.
  ASSERT_TRUE(wait_job_gone(id)) << log("SchedLog");
  const std::string today = day_text(time(nullptr));
  Ran selected = summary({"-e", today, "to", today, "-c", "C"});
  EXPECT_EQ(selected.code(), 0) << selected.all();
  EXPECT_EQ(row_of(selected.out, "Resource usage by user", "TOTAL")[2], "1") << selected.all();
  Ran long_form = summary({"-l"});
  EXPECT_NE(long_form.out.find(" Completion Date: " ), std::string::npos) << long_form.out;
  // The previous check finds the label; this one makes sure that a date follows it. The dispatch
  // date below must be blank instead, as the step never started. The history holds this one step,
  // so the lines can belong to no other.
  EXPECT_EQ(long_form.out.find(" Completion Date: \n"), std::string::npos) << long_form.out;
  EXPECT_NE(long_form.out.find("   Dispatch Date: \n"), std::string::npos) << long_form.out;
}

// qmacctmrg twice with a job between: two global files, summed by one qmsummary call.
TEST_F(SummaryRoad, TheGlobalFilesOfTwoMergesAreSummedAndAMissingFileStopsAtOnce) {
  const std::string job1 = run_job("first", step("a1", "A") + step("a2", "A"));
  ASSERT_FALSE(job1.empty());
  // The first merge must come before the second job is run: global1 then holds a1 and a2 alone,
  // and b1 goes to global2.
  Ran merged = tool("qmacctmrg", {"-d", path("global1"), "-h", host()});
  ASSERT_EQ(merged.code(), 0) << merged.all();
  const std::string job2 = run_job("second", step("b1", "B"));
  ASSERT_FALSE(job2.empty());
  merged = tool("qmacctmrg", {"-d", path("global2"), "-h", host()});
  ASSERT_EQ(merged.code(), 0) << merged.all();
  auto only_file = [&](const std::string& directory) {
    std::string found;
    if (DIR* listing = opendir(path(directory).c_str())) {
      while (struct dirent* entry = readdir(listing)) {
        // The name of the file is qmacctmrg's choice, so the directory is searched for it. The
        // test on the dot passes over "." and ".." too; an empty directory gives an empty string,
        // which the assertions below catch.
        if (entry->d_name[0] != '.') found = path(directory + "/" + entry->d_name);
      }
      closedir(listing);
    }
    return found;
  };
  const std::string file1 = only_file("global1"), file2 = only_file("global2");
  ASSERT_FALSE(file1.empty());
  ASSERT_FALSE(file2.empty());

  Ran both = summary({"-d", "jobid", file1, file2});
  ASSERT_EQ(both.code(), 0) << both.all();
  EXPECT_EQ(row_of(both.out, "Resource usage by jobid", job1)[2], "2") << both.out;
  EXPECT_EQ(row_of(both.out, "Resource usage by jobid", job2)[2], "1") << both.out;
  // Jobs and steps are summed across the files: 1 + 1 jobs and 2 + 1 steps.
  EXPECT_EQ(row_of(both.out, "Resource usage by jobid", "TOTAL")[1], "2") << both.out;
  EXPECT_EQ(row_of(both.out, "Resource usage by jobid", "TOTAL")[2], "3") << both.out;
  // The local history was emptied by the merges.
  EXPECT_EQ(row_of(summary({}).out, "Resource usage by user", "TOTAL")[2], "0");

  // The missing file stands between two readable ones, which shows that no table is printed for
  // the file already read.
  Ran missing = summary({file1, path("global1/none"), file2});
  EXPECT_EQ(missing.code(), 1) << missing.all();
  EXPECT_NE(missing.out.find("qmsummary: Unable to read the history file " + path("global1/none") +
                             ": No such file or directory\n"),
            std::string::npos)
      << missing.all();
  EXPECT_EQ(missing.out.find("Resource usage"), std::string::npos);
}

// The command line alone, without a running cluster.
class SummaryOptions : public ClusterWorld {
 protected:
  void SetUp() override {
    // This has to be set before the base SetUp(), which acts on it.
    start_master_ = false;
    ClusterWorld::SetUp();
  }
};

TEST_F(SummaryOptions, KeywordsDatesAndTheirErrors) {
  const std::string usage_line = "qmsummary: Usage: qmsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>]";
  const std::string history = path("hist");
  ASSERT_EQ(mkdir(history.c_str(), 0755), 0);
  // An empty history is a valid one: the tables come out with their titles and TOTAL, so the
  // option cases need no jobs.
  dir_.write("hist/history", "");
  const std::string file = path("hist/history");
  // A history the caller may not read: its permissions decide, qmsummary checks nothing more.
  dir_.write("hist/private", "");
  // With mode 0600 the file is closed to nobody, as whom the cases below are run.
  ASSERT_EQ(chmod(path("hist/private").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::vector<std::string> shown;      // texts in the output
    std::vector<std::string> not_shown;  // texts not in it
  };
  // Keywords are accepted in any case (ALL, All). A range that ends before it starts is refused,
  // and so is a day that does not exist: 02/30/2024 shows up in the message as 023024 followed by
  // six zeros for the time. A -? prints the usage and exits with 0 even after a wrong -r keyword,
  // whose message must then not appear.
  const Case cases[] = {
      {{"-r", "numeric", "-r", "avgthroughput", file},
       0,
       {"\nAverage throughput by user\n", "\nAverage throughput by account\n"},
       {"Resource usage", "Maximum"}},
      {{"-d", "week", "-d", "user", file},
       0,
       {"\nResource usage by user\n", "\nResource usage by week\n"},
       {"by group", "by class"}},
      {{"-r", "ALL", "-d", "All", file}, 0, {"\nMinimum throughput by allocated\n"}, {}},
      {{"-s", "all", "to", "all", file}, 0, {"TOTAL  "}, {}},
      {{"-d", "bogus"},
       1,
       {"qmsummary: 4071-318 bogus is not a valid option for the -d flag.\nValid options are: all, user, group, class, "
        "account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n"},
       {}},
      {{"-r", "bogus"},
       1,
       {"qmsummary: 4071-311 bogus is not a valid option for the -r flag.\nValid options are: all, resource, "
        "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n"},
       {}},
      {{"-e", "03/02/2024", "to", "03/01/2024", file},
       1,
       {"qmsummary: 4071-313 The date range specified is not valid.\n", usage_line},
       {"TOTAL"}},
      {{"-s", "03/01/2024", "to"}, 1, {"qmsummary: 4071-312 Missing date for -s or -e flag\n", usage_line}, {}},
      {{"-s", "02/30/2024"},
       1,
       {"qmsummary: 4071-125 Unable to convert \"date = 023024000000\" to a valid date/time format.\n", usage_line},
       {}},
      {{"-s", "yesterday", file}, 1, {usage_line, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n"}, {"TOTAL"}},
      {{"-u", "nobody", "-r", "bogus", "-?"}, 0, {usage_line}, {"4071-311"}},
      {{"-H"}, 0, {usage_line, "\n\nOptions:\n", "ACCT = A_ON A_DETAIL", "matters\n     only with -l"}, {}},
      {{"-v"}, 0, {"qmsummary ", " 131\n"}, {"Usage"}},
      {{"-u"}, 1, {usage_line}, {}},
      {{"-q", file}, 1, {usage_line}, {"TOTAL"}},
      {{file, path("hist/private")},
       1,
       {"qmsummary: Unable to read the history file " + path("hist/private") + ": Permission denied\n"},
       {"TOTAL"}},
  };
  for (const Case& c : cases) {
    Ran ran = tool("qmsummary", c.arguments, "nobody");
    // The trace adds the command's whole output to a failure, which also tells which case it was.
    SCOPED_TRACE(ran.all());
    EXPECT_EQ(ran.code(), c.code);
    for (const std::string& text : c.shown) EXPECT_NE(ran.out.find(text), std::string::npos) << text;
    for (const std::string& text : c.not_shown) EXPECT_EQ(ran.out.find(text), std::string::npos) << text;
  }
}

}  // namespace
