// Torus steps on a scratch cluster whose central manager reads the simulated control system: a
// step of two base partitions gets a partition defined, booted and given to its owner, runs its
// control-system job there and frees it at its end; steps that cannot be placed stay Idle with
// their reason and define nothing; a failed boot returns the step to the queue; a step naming a
// ready partition of the site runs on it as it stands; with partition reuse on, ended steps'
// partitions stay booted and later steps run in them without new definitions.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ClusterWorld.h"
#include "TorusWorld.h"
#include "Waiting.h"

namespace {

using e2e::Ran;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class TorusSteps : public e2e::TorusWorld {
 protected:
  void SetUp() override {
    extra_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    TorusWorld::SetUp();
  }

  // A torus job of nobody with the request's keywords; its script waits for the gate file when
  // gated. The job id.
  std::string torus_job(const std::string& name, const std::string& request, bool gated = false) {
    if (work_.empty()) work_ = users_directory("jobs", "nobody");
    EXPECT_FALSE(work_.empty());
    std::string body = gated ? "while [ ! -e " + work_ + "/gate ]; do sleep 0.2; done\n" : "true\n";
    std::string file = write_job(name + ".cmd", "#!/bin/sh\n# @ job_type = orbis\n" + request +
                                                    "# @ wall_clock_limit = 00:10:00\n# @ initialdir = " + work_ +
                                                    "\n# @ output = " + name + ".out\n# @ error = " + name +
                                                    ".err\n# @ queue\n" + body);
    Ran ran;
    std::string id = submit(file, ran, "nobody");
    EXPECT_FALSE(id.empty()) << ran.all();
    return id;
  }
  void open_gate() const { std::ofstream(work_ + "/gate").put('\n'); }

  // The lines of the simulator's dump of partitions, and the one of a partition id.
  std::string partitions() const { return obsim({"dump", "partitions"}).out; }
  std::string partition_line(const std::string& id) const {
    std::istringstream lines(partitions());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("partition " + id + " ", 0) == 0) return line;
    }
    return "";
  }
  // The ids of the partitions the simulator named for the scheduler ("QMP<n>").
  std::vector<std::string> named_partitions() const {
    std::vector<std::string> ids;
    std::istringstream lines(partitions());
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> words = e2e::words_of(line);
      if (words.size() > 1 && words[0] == "partition" && words[1].rfind("QMP", 0) == 0) ids.push_back(words[1]);
    }
    return ids;
  }
  std::string journal() const { return obsim({"journal"}).out; }
  // Every starter's log (each starter writes StarterLog.<pid>).
  std::string starter_logs() const {
    std::string text;
    DIR* dir = opendir(path("log").c_str());
    if (dir == nullptr) return text;
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name.rfind("StarterLog", 0) == 0) text += log(name);
    }
    closedir(dir);
    return text;
  }
  bool starter_logged(const std::string& text) const {
    return eventually([&] { return starter_logs().find(text) != std::string::npos; }, std::chrono::seconds(60));
  }

  // The central manager's record of the step: its "step" line, "message" line and "torus" line.
  std::string step_record(const std::string& job) const {
    Ran steps = run({query_program(), "steps"});
    const std::string prefix = "step " + e2e::step_prefix(job);
    size_t at = steps.out.find(prefix);
    if (at == std::string::npos) return "";
    size_t end = steps.out.find("\nstep ", at + 1);
    return steps.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  // The qmq -b line of the job's step.
  std::string brief_line(const std::string& job) const {
    Ran listing = tool("qmq", {"-b"});
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(e2e::step_prefix(job), 0) == 0) return line;
    }
    return "";
  }

  std::string work_;
};

// The road of a step of two base partitions: defined, booted, given to nobody, run, freed.
TEST_F(TorusSteps, AStepOfTwoBasePartitionsRunsInAPartitionMadeForItThatIsFreedAtItsEnd) {
  ASSERT_TRUE(wait_ready());
  const std::string job = torus_job("big", "# @ ob_size = 1024\n", true);
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<std::string> ids = named_partitions();
        if (ids.size() != 1) return false;
        id = ids[0];
        return partition_line(id).find("state ready") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << partitions() << "\n" << step_record(job) << "\n" << log("NegotiatorLog").substr(0, 0);
  const std::string line = partition_line(id);
  EXPECT_NE(line.find("owner root"), std::string::npos) << line;
  EXPECT_NE(line.find("users nobody"), std::string::npos) << line;
  EXPECT_NE(line.find("\"Quarrymill Partition\""), std::string::npos) << line;
  std::string made = journal();
  for (const char* operation : {"partition_define", "partition_boot", "partition_user_add id=" }) {
    EXPECT_NE(made.find(operation), std::string::npos) << operation << "\n" << made;
  }
  ASSERT_TRUE(starter_logged("Orbis job ")) << starter_logs();
  ASSERT_TRUE(eventually([&] { return brief_line(job).find(" R ") != std::string::npos; })) << brief_line(job);
  std::string brief = brief_line(job);
  EXPECT_NE(brief.find(id), std::string::npos) << brief;
  EXPECT_NE(brief.find("1024"), std::string::npos) << brief;
  std::string starter = starter_logs();
  size_t at = starter.find("Orbis job ");
  ASSERT_NE(at, std::string::npos);
  std::vector<std::string> words = e2e::words_of(starter.substr(at, starter.find('\n', at) - at));
  ASSERT_GE(words.size(), 7u);
  EXPECT_EQ(words[6], id);
  const std::string number = words[2];
  Ran listing;
  ASSERT_TRUE(eventually([&] {
    listing = tool("qmq", {"-l", e2e::step_prefix(job) + "0"});
    return listing.out.find("Orbis Job Id: " + number + "\n") != std::string::npos;
  })) << listing.all();
  EXPECT_NE(listing.out.find("Partition Allocated: " + id + "\n"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("Size Allocated: 1024\n"), std::string::npos) << listing.out;

  open_gate();
  ASSERT_TRUE(wait_job_gone(job));
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: Partition " + id + " has been destroyed."));
  EXPECT_TRUE(eventually([&] { return partition_line(id).find("state free") != std::string::npos; })) << partitions();
  Ran jobs = obsim({"dump", "jobs"});
  EXPECT_NE(jobs.out.find("job " + number + " "), std::string::npos) << jobs.all();
  EXPECT_NE(jobs.out.find("terminated"), std::string::npos) << jobs.all();
}

// Steps of 32 and 100 c-nodes run on small partitions made for them: one node card, and one
// quarter's four node cards, of one base partition.
TEST_F(TorusSteps, SmallStepsRunOnNodeCardsOfOneBasePartition) {
  ASSERT_TRUE(wait_ready());
  struct Case {
    const char* request;
    size_t cards;
    const char* size;
  } cases[] = {{"# @ ob_size = 32\n", 1, "32"}, {"# @ ob_size = 100\n", 4, "128"}};
  for (const Case& c : cases) {
    const std::string job = torus_job("small" + std::string(c.size), c.request, true);
    std::string id, line;
    ASSERT_TRUE(eventually(
        [&] {
          for (const std::string& named : named_partitions()) {
            line = partition_line(named);
            if (line.find("state ready") != std::string::npos && line.find("users nobody") != std::string::npos) {
              id = named;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(120)))
        << c.request << partitions() << "\n" << step_record(job);
    std::vector<std::string> words = e2e::words_of(line);
    auto value = [&](const std::string& key) {
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == key) return words[i + 1];
      }
      return std::string();
    };
    EXPECT_EQ(value("small"), "1") << line;
    std::string cards = value("nodecards");
    EXPECT_EQ(static_cast<size_t>(std::count(cards.begin(), cards.end(), ',')) + 1, c.cards) << line;
    EXPECT_EQ(value("bps").find(','), std::string::npos) << line;  // one base partition
    EXPECT_EQ(line.find("settings"), std::string::npos) << line;
    ASSERT_TRUE(eventually([&] { return brief_line(job).find(" R ") != std::string::npos; })) << brief_line(job);
    std::vector<std::string> brief = e2e::words_of(brief_line(job));
    EXPECT_NE(std::find(brief.begin(), brief.end(), c.size), brief.end()) << brief_line(job);
    open_gate();
    ASSERT_TRUE(wait_job_gone(job));
    ASSERT_EQ(unlink((work_ + "/gate").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return partition_line(id).find("state free") != std::string::npos; })) << partitions();
  }
}

// The site's partitions FOR1 (nobody's) and FOR2 (root's), and R000 on the drain list.
class TorusStepsOfTheSite : public TorusSteps {
 protected:
  void SetUp() override {
    fixture_ = "torus-2x2x2-sites";
    TorusSteps::SetUp();
  }
  ::testing::AssertionResult before_master_starts() override {
    FILE* out = fopen(path("drain").c_str(), "w");
    if (out == nullptr) return ::testing::AssertionFailure() << "cannot write the drain file";
    fputs("R000\n", out);
    fclose(out);
    environment_["QM_BP_DRAIN_FILE"] = path("drain");
    return TorusSteps::before_master_starts();
  }
};

TEST_F(TorusStepsOfTheSite, StepsThatCannotBePlacedStayIdleWithTheirReasonAndDefineNothing) {
  ASSERT_TRUE(wait_ready());
  struct Case {
    const char* request;
    const char* reason;
  } cases[] = {
      {"# @ ob_size = 8192\n", "request more c-nodes than this machine physically contains (step req 8192, ob has 4096)."},
      {"# @ ob_shape = 12x1x1\n# @ ob_rotate = false\n",
       "Shape 12x1x1 does not fit maximal supported configuration (side<=11)."},
      {"# @ ob_shape = 3x1x1\n# @ ob_rotate = false\n", "shape 3x1x1 does not fit machine 2x2x2."},
      {"# @ ob_partition = nosuch\n", "Requested partition nosuch not in Stordex"},
      {"# @ ob_partition = FOR2\n", "User not allowed to use requested partition FOR2."},
      {"# @ ob_shape = 2x2x2\n", "BP \"R000\" is on drain list."},
      {"# @ ob_size = 32\n# @ ob_connection = torus\n", "ob_connection=TORUS not supported for small partitions."},
  };
  std::vector<std::string> jobs;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    jobs.push_back(torus_job("idle" + std::to_string(i), cases[i].request));
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::string record;
    EXPECT_TRUE(eventually([&] {
      record = step_record(jobs[i]);
      return record.find(cases[i].reason) != std::string::npos;
    }, std::chrono::seconds(90)))
        << cases[i].request << "\n" << record;
    EXPECT_NE(record.find(" state Idle "), std::string::npos) << record;
  }
  EXPECT_EQ(occurrences(journal(), "partition_define"), 0u) << journal();
  EXPECT_TRUE(named_partitions().empty()) << partitions();
}

TEST_F(TorusStepsOfTheSite, AStepNamingAReadyPartitionOfTheSiteRunsOnItAsItStands) {
  ASSERT_TRUE(wait_ready());
  const std::string before = journal();
  const std::string job = torus_job("named", "# @ ob_partition = FOR1\n");
  ASSERT_TRUE(wait_job_gone(job)) << step_record(job);
  EXPECT_TRUE(starter_logged("started on partition FOR1")) << starter_logs();
  std::string after = journal().substr(before.size());
  for (const char* operation : {"partition_define", "partition_boot", "partition_user", "partition_free",
                                "partition_remove"}) {
    EXPECT_EQ(after.find(operation), std::string::npos) << operation << "\n" << after;
  }
  EXPECT_NE(after.find("job_start name=" ), std::string::npos) << after;
  EXPECT_NE(after.find("partition=FOR1 user=nobody"), std::string::npos) << after;
  EXPECT_NE(partition_line("FOR1").find("state ready"), std::string::npos) << partitions();
}

// A boot that fails once: the step goes back to the queue with the reason, the definition goes,
// and a later pass runs the step.
TEST_F(TorusSteps, AFailedBootReturnsTheStepToTheQueueAndALaterPassRunsIt) {
  ASSERT_TRUE(wait_ready());
  ASSERT_EQ(obsim({"fail", "pm_create_partition", "count", "1", "rc", "7"}).code(), 0);
  const std::string job = torus_job("boot", "# @ ob_size = 1024\n");
  std::string record;
  // The message stands until the next pass looks at the step again.
  ASSERT_TRUE(eventually([&] {
    record = step_record(job);
    return record.find("Error booting partition QMP") != std::string::npos;
  }, std::chrono::seconds(90))) << record;
  EXPECT_TRUE(wait_log("NegotiatorLog", "OB: ERROR booting partition. Step returned back to idle queue"));
  std::string negotiator = log("NegotiatorLog");
  size_t at = negotiator.find("OB: ERROR - pm_create_partition failed for partition QMP");
  ASSERT_NE(at, std::string::npos) << negotiator.substr(negotiator.size() > 20000 ? negotiator.size() - 20000 : 0);
  const size_t id_at = at + std::string("OB: ERROR - pm_create_partition failed for partition ").size();
  const std::string failed = negotiator.substr(id_at, negotiator.find(',', id_at) - id_at);
  EXPECT_NE(negotiator.find("OB: ERROR - pm_create_partition failed for partition " + failed + ", rc=7"),
            std::string::npos);
  EXPECT_NE(record.find("Error booting partition " + failed + ". Step returned to idle."), std::string::npos) << record;
  ASSERT_TRUE(wait_job_gone(job)) << step_record(job);
  EXPECT_EQ(partition_line(failed), "") << partitions();
}

// With partition reuse on: the partitions of ended steps stay booted and later equal steps run in
// them as they stand.
class TorusStepsReusing : public TorusSteps {
 protected:
  void SetUp() override {
    extra_["ORBIS_REUSE_PARTITIONS"] = "true";
    TorusSteps::SetUp();
  }
  // The negotiator's line for the step of the job taking the reusable partition, or "".
  std::string reuse_line(const std::string& job, const std::string& id) const {
    const std::string negotiator = log("NegotiatorLog");
    const std::string tail = " can use reusable partition \"" + id + "\"";
    for (size_t at = negotiator.find(tail); at != std::string::npos; at = negotiator.find(tail, at + 1)) {
      size_t begin = negotiator.rfind('\n', at) + 1;
      std::string line = negotiator.substr(begin, negotiator.find('\n', at) - begin);
      if (line.find("OB: schedule_orbis_by_reusable_partition: step ") != std::string::npos &&
          line.find(step_id(job) + tail) != std::string::npos) {
        return line;
      }
    }
    return "";
  }
  // The step's id as the central manager writes it: its job number and step number.
  static std::string step_id(const std::string& job) { return job.substr(job.rfind('.')) + ".0"; }
  size_t definitions() const { return occurrences(journal(), "partition_define"); }
};

TEST_F(TorusStepsReusing, AnEndedStepsPartitionStaysReadyAndAnEqualStepRunsInItAsItStands) {
  ASSERT_TRUE(wait_ready());
  const std::string first = torus_job("first", "# @ ob_size = 1024\n");
  ASSERT_TRUE(wait_job_gone(first)) << step_record(first);
  std::vector<std::string> ids = named_partitions();
  ASSERT_EQ(ids.size(), 1u) << partitions();
  const std::string id = ids[0];
  EXPECT_NE(partition_line(id).find("state ready"), std::string::npos) << partitions();
  const size_t defined = definitions();
  ASSERT_EQ(defined, 1u) << journal();

  const std::string second = torus_job("second", "# @ ob_size = 1024\n");
  ASSERT_TRUE(wait_job_gone(second)) << step_record(second);
  EXPECT_NE(reuse_line(second, id), "") << log("NegotiatorLog").substr(0, 0);
  EXPECT_EQ(definitions(), defined) << journal();
  EXPECT_EQ(named_partitions(), ids) << partitions();
  EXPECT_NE(partition_line(id).find("state ready"), std::string::npos) << partitions();
  EXPECT_EQ(log("NegotiatorLog").find("has been destroyed"), std::string::npos);
}

// Two reusable partitions and two waiting steps released in one go: the pre-scheduling weighs
// the partition the first step claims 4 and the other 3, and each step runs in one of them.
TEST_F(TorusStepsReusing, TwoReleasedStepsClaimTheTwoReusablePartitionsAndRunInThem) {
  ASSERT_TRUE(wait_ready());
  const std::string a = torus_job("a", "# @ ob_size = 1024\n", true);
  const std::string b = torus_job("b", "# @ ob_size = 1024\n", true);
  ASSERT_TRUE(eventually([&] {
    return brief_line(a).find(" R ") != std::string::npos && brief_line(b).find(" R ") != std::string::npos;
  }, std::chrono::seconds(120))) << step_record(a) << "\n" << step_record(b);
  open_gate();
  ASSERT_TRUE(wait_job_gone(a));
  ASSERT_TRUE(wait_job_gone(b));
  std::vector<std::string> ids = named_partitions();
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), 2u) << partitions();
  for (const std::string& id : ids) EXPECT_NE(partition_line(id).find("state ready"), std::string::npos) << partitions();
  const size_t defined = definitions();
  ASSERT_EQ(defined, 2u) << journal();

  const std::string c = torus_job("c", "# @ ob_size = 1024\n# @ hold = user\n");
  const std::string d = torus_job("d", "# @ ob_size = 1024\n# @ hold = user\n");
  Ran release = tool("qmhold", {"-r", c, d}, "nobody");
  ASSERT_EQ(release.code(), 0) << release.all();
  ASSERT_TRUE(wait_job_gone(c)) << step_record(c);
  ASSERT_TRUE(wait_job_gone(d)) << step_record(d);
  const std::string negotiator = log("NegotiatorLog");
  std::vector<std::string> used;
  for (const std::string& job : {c, d}) {
    for (const std::string& id : ids) {
      if (reuse_line(job, id) != "") used.push_back(id);
    }
  }
  std::sort(used.begin(), used.end());
  EXPECT_EQ(used, ids) << negotiator.substr(negotiator.size() > 20000 ? negotiator.size() - 20000 : 0);
  // The pass of the release: the first claim weighs 4, the second 3.
  bool weighed = false;
  for (size_t first = 0; first < 2 && !weighed; ++first) {
    weighed = negotiator.find("OB: [0] reuseWeight of partition " + ids[first] + " is 4\n") != std::string::npos &&
              negotiator.find("OB: [1] reuseWeight of partition " + ids[1 - first] + " is 3\n") != std::string::npos;
  }
  EXPECT_TRUE(weighed) << negotiator.substr(negotiator.size() > 20000 ? negotiator.size() - 20000 : 0);
  EXPECT_EQ(definitions(), defined) << journal();
}

// The machine status command's torus listings while a step of two base partitions runs beside
// the site's ready partition FOR1 (nobody's, over R000 and R100).
class TorusStatus : public TorusSteps {
 protected:
  void SetUp() override {
    fixture_ = "torus-2x2x2-status";
    TorusSteps::SetUp();
  }
  Ran qmstatus(const std::vector<std::string>& words) const { return tool("qmstatus", words); }
  static std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

TEST_F(TorusStatus, ListingsShowTheMachineItsPartsAndPartitionsAndAFailedQueryOnlyItsLine) {
  ASSERT_TRUE(wait_ready());
  const std::string job = torus_job("big", "# @ ob_size = 1024\n", true);
  std::string qmp;
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<std::string> ids = named_partitions();
        if (ids.size() != 1) return false;
        qmp = ids[0];
        return partition_line(qmp).find("state ready") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << partitions() << "\n" << step_record(job);
  ASSERT_TRUE(starter_logged("Orbis job ")) << starter_logs();
  Ran block;
  EXPECT_TRUE(eventually([&] {
    block = qmstatus({"-b"});
    return block.out.find("= 0 queued, 1 running\n") != std::string::npos;
  })) << block.all();

  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> present;                  // texts standard output holds
    std::vector<std::pair<std::string, size_t>> lines;  // lines starting so, and how many
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {{"-b"},
       {"Machine ID          = OBSIM\n", "Machine Size        = 2x2x2 base partitions\n",
        "Base Partition Size = 8x8x8 c-nodes\n", "Base Partitions     = 8 (8 UP)\n",
        "Torus Steps         = 0 queued, 1 running\n", "Last Update         = "},
       {{"BP ", 0}},
       {}},
      {{"-b", "-l"},
       {"Machine ID          = OBSIM\n", "BP R000 state UP location 0x0x0 partition FOR1 READY ",
        "BP R100 state UP location 1x0x0 partition FOR1 READY "},
       {{"BP ", 8}, {"Switch ", 24}, {"Wire ", 72}, {"  NodeCard ", 0}},
       {}},
      {{"-B", "R000", "R011"},
       {"BP R000 ", "BP R011 "},
       {{"BP ", 2}, {"  NodeCard ", 32}},
       {"Machine ID"}},
      {{"-B", "all"}, {"BP R111 "}, {{"BP ", 8}, {"  NodeCard ", 128}}, {}},
      {{"-P", "all"},
       {"Partition FOR1 state READY owner nobody users nobody connection MESH mode MODE0 size 0 shape 0x0x0 small 0 "
        "base partitions R000,R100 description \"site\"\n",
        "Partition " + qmp + " state READY owner root users nobody "},
       {{"Partition ", 2}},
       {}},
      {{"-P", "FOR1", "nosuch"}, {"Partition FOR1 state READY owner nobody "}, {{"Partition ", 1}}, {"nosuch"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& word : c.words) label += word + " ";
    Ran ran = qmstatus(c.words);
    EXPECT_EQ(ran.code(), 0) << label << "\n" << ran.all();
    EXPECT_EQ(ran.err, "") << label;
    for (const std::string& text : c.present) EXPECT_NE(ran.out.find(text), std::string::npos) << label << ": " << text << "\n" << ran.out;
    for (const auto& [prefix, count] : c.lines) {
      EXPECT_EQ(lines_starting(ran.out, prefix).size(), count) << label << ": " << prefix << "\n" << ran.out;
    }
    for (const std::string& text : c.absent) EXPECT_EQ(ran.out.find(text), std::string::npos) << label << ": " << text;
  }
  // -b's "1 running" torus step: on a base partition pair other than FOR1's.
  EXPECT_EQ(lines_starting(qmstatus({"-b", "-l"}).out, "BP R000 state UP location 0x0x0 partition " + qmp).size(), 0u);

  // Every load of the control system fails from now on (the machine goes inactive and stays so):
  // each option prints only its line.
  ASSERT_EQ(obsim({"fail", "rm_get_OBX", "count", "0"}).code(), 0);
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"-b"}, {"-b", "-l"}, {"-B", "all"}, {"-P", "all"}}) {
    Ran ran = qmstatus(words);
    EXPECT_EQ(ran.code(), 1) << words[0] << ran.all();
    EXPECT_EQ(ran.out, "") << words[0];
    EXPECT_EQ(ran.err.rfind("Orbis is not enabled or is not active on ", 0), 0u) << ran.all();
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.all();
    EXPECT_EQ(ran.err.substr(ran.err.size() < 2 ? 0 : ran.err.size() - 2), ".\n") << ran.all();
  }
  ASSERT_EQ(obsim({"fail", "clear"}).code(), 0);
  open_gate();
  EXPECT_TRUE(wait_job_gone(job)) << step_record(job);
}

}  // namespace
