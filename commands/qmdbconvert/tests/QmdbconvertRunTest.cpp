// qmdbconvert as a program in a scratch spool of the previous layout (written through JobQueue,
// without the "VERSION" key): the conversion and what the directory holds afterwards, the
// displays, the refusals, a failed rename, a queue the running schedd holds, and the real schedd
// stand-in serving the converted spool.
#include <fcntl.h>
#include <gtest/gtest.h>
extern "C" {  // the header declares the C functions without a linkage of its own
#include <ndbm.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "LmJob.h"
#include "ProgramRun.h"
#include "ScheddRunWorld.h"
#include "TextCount.h"
#include "VersionLine.h"
#include "qm/JobQueue.h"
#include "qm/Node.h"
#include "qm/Step.h"
#include "qm/Task.h"
#include "qm/Version.h"

namespace {

// Counted in standard error to tell how many displays ran: showing the three jobs of kOldJobs
// once, by -d or by -D, gives six of these lines, and a display that is held back gives none.
const std::string kBanner = "---------- print_job        ----------\n";

// The whole closing report as one text, so that a single find() checks both counts and the wording
// around them. For kOldJobs it is summary(3, 5), the steps being 2 + 2 + 1.
std::string summary(unsigned jobs, unsigned steps) {
  return "qmdbconvert: SUMMARY:\nNumber of jobs in converted job_queue     : " + std::to_string(jobs) +
         "\nNumber of job steps in converted job_queue: " + std::to_string(steps) +
         "\n\nThe files:\njob_queue.dir and job_queue.pag\nhave been renamed to\njob_queue_in.dir and "
         "job_queue_in.pag\n\nYou may now bring up Quarrymill " +
         QM_RELEASE + "\n";
}

// A stored job of the previous layout: its number, identity word, 64-bit word and one
// requirement per step.
struct OldJob {
  int number;
  int identity;
  long long word;
  std::vector<std::string> requirements;
};

// Each requirement is a case of its own: job 3 has two comparisons that get rewritten, job 7 a
// longer name ending in OpSys and a value without quotes, job 12 the bare name. Job 7 also carries
// the identity -1 and a word of 2^32 + 1, which would come back as 1 if it were cut to 32 bits.
const std::vector<OldJob> kOldJobs = {
    {3, 5, 0, {"(Arch == \"x86_64\") && (OpSys == \"OldOS\")", "OpSys != \"OldOS\""}},
    {7, -1, 4294967297LL, {"MyOpSys == \"OldOS\"", "OpSys == OldOS"}},
    {12, 9, 0, {"(Memory > 64) && OpSys"}},
};

class QmdbconvertRunTest : public ScheddRunWorld {
 protected:
  void SetUp() override {
    ScheddRunWorld::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function only, so without this check
    // the rest would go on with a half-built world.
    if (HasFatalFailure()) return;
    // Names under .invalid never resolve, so the configured central manager is no host that can be
    // reached. The keyword must be set before write_config() runs.
    keywords_["CENTRAL_MANAGER_LIST"] = "otherhost.invalid";
    write_config();
    ASSERT_EQ(0, mkdir(spool_.c_str(), 0700));
  }

  // The spool of the previous layout: the jobs, CLUSTER, a history file, and no VERSION.
  void write_previous_layout(const std::vector<OldJob>& jobs, int cluster) {
    {
      // The queue has a block of its own so that it is destroyed before dbm_open() opens the same
      // pair of files below.
      JobQueue queue(spool_file("job_queue").c_str(), O_RDWR | O_CREAT, 0600);
      for (const OldJob& old : jobs) {
        ContextRef<Job> job(allocateLmJob(), "test");
        job->setNumber(old.number);
        job->setName(string("job") + string(old.number));
        job->setScheddHost(schedd_run::full_host().c_str());
        job->submit_host = schedd_run::full_host().c_str();
        job->queue_date = 1760000000;
        job->identity = old.identity;
        // Not zero, for example 1003 for job 3, so that the conversion's reset to 0 can be seen in
        // the converted record.
        job->queue_key = 1000 + old.number;
        job->credential()->user_name = "root";
        // The cast holds because the job came from allocateLmJob(); a plain Job has no such
        // member.
        static_cast<LmJob*>(job.get())->previous_word = old.word;
        int number = 0;
        for (const std::string& requirement : old.requirements) {
          Step* step = new Step;
          step->setNumber(number++);
          step->state = Step::IDLE;
          step->stepVars()->job_class = "batch";
          Node* node = new Node;
          node->requirements = requirement.c_str();
          // The same in each step, so that even the steps whose requirements must stay as they are
          // have one expression that changes.
          node->preferences = "OpSys == \"OldOS\"";
          node->addTask(new Task);
          step->addNode(node);
          job->steps()->addStep(step);
        }
        ASSERT_EQ(0, queue.store(job.get(), 1));
      }
      ASSERT_EQ(0, queue.setCluster(cluster));
    }
    // ndbm adds .dir and .pag to the name itself, so it is given the bare job_queue.
    DBM* db = dbm_open(const_cast<char*>(spool_file("job_queue").c_str()), O_RDWR, 0600);
    ASSERT_NE(nullptr, db);
    // ndbm keys are counted bytes: 7 is the length of the name without its terminating null. The
    // delete gives 0 only when it removed such a key, so the assertion also proves that JobQueue
    // had written one.
    datum key{const_cast<char*>("VERSION"), 7};
    ASSERT_EQ(0, dbm_delete(db, key));
    dbm_close(db);
    dir_.write("spool/history", "the old history\n");
  }

  ProgramRun convert(const std::vector<std::string>& arguments) {
    // env -C makes the spool the working directory, because the program gets no directory argument
    // and works on job_queue and history as relative names.
    std::vector<std::string> argv = {"/usr/bin/env", "-C", spool_, QM_QMDBCONVERT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(dir_, argv);
  }

  // F_OK asks for existence alone, so a directory of that name counts as present too.
  bool present(const std::string& name) const { return access(spool_file(name).c_str(), F_OK) == 0; }

  // The spool's names among those a conversion touches.
  std::string listing() const {
    std::string names;
    // The order is fixed and each name is followed by a blank, so expected strings end in one. The
    // job_queue_out pair is in the list to show a converted queue that was left behind.
    for (const char* name : {"job_queue.dir", "job_queue.pag", "job_queue_in.dir", "job_queue_in.pag",
                             "job_queue_out.dir", "job_queue_out.pag", "history", "history_in"}) {
      if (present(name)) names += std::string(name) + " ";
    }
    return names;
  }

  std::string spool_ = dir_.file("spool");
};

// The "job <id> ..." lines of the schedd client's listing.
int listed_jobs(const std::string& printed) {
  // The newline put in front lets a job on the very first line count, while "job " inside a line
  // does not.
  return count_of("\n" + printed, "\njob ");
}

TEST_F(QmdbconvertRunTest, ConvertsThePreviousLayoutAndTheScheddServesItWithTheNumberingKept) {
  write_previous_layout(kOldJobs, 40);
  ProgramRun ran = convert({"-o", "Linux"});
  ASSERT_EQ(0, ran.code) << ran.all();
  EXPECT_NE(std::string::npos, ran.out.find(summary(3, 5))) << ran.all();
  EXPECT_NE(std::string::npos, ran.out.find("qmdbconvert: history has been renamed to history_in\n")) << ran.all();
  EXPECT_EQ(3, count_of(ran.out, "qmdbconvert: Job ")) << ran.all();
  EXPECT_EQ("", ran.err);
  EXPECT_EQ("job_queue.dir job_queue.pag job_queue_in.dir job_queue_in.pag history_in ", listing());

  const std::map<int, std::vector<std::string>> converted = {
      {3, {"(Arch == \"x86_64\") && (OpSys == \"Linux\")", "OpSys != \"Linux\""}},
      {7, {"MyOpSys == \"OldOS\"", "OpSys == OldOS"}},
      {12, {"(Memory > 64) && OpSys"}},
  };
  // Only the identity -1 is replaced, by the job's own number: job 7 gets 7, jobs 3 and 12 keep 5
  // and 9.
  const std::map<int, int> identity = {{3, 5}, {7, 7}, {12, 9}};
  {
    JobQueue queue(spool_file("job_queue").c_str(), O_RDONLY, 0600);
    EXPECT_EQ(JobQueue::kLayoutVersion, queue.version());
    EXPECT_EQ(40, queue.getCluster());
    // The scan builds its jobs through this static hook, and the cast to LmJob in the callback
    // depends on it. It is set back to null afterwards, since it is shared by the whole process.
    Job::_allocFcn = allocateLmJob;
    int seen = queue.scan([&](Job* job) {
      SCOPED_TRACE(job->number());
      EXPECT_EQ(identity.at(job->number()), job->identity);
      EXPECT_EQ(0, job->queue_key);
      EXPECT_EQ(job->number() == 7 ? 4294967297LL : 0, static_cast<LmJob*>(job)->previous_word);
      std::vector<std::string> requirements;
      UiListCursor steps = nullptr;
      for (Step* step = job->steps()->first(steps); step != nullptr; step = job->steps()->next(steps)) {
        UiListCursor nodes = nullptr;
        // A null cursor starts the walk, so this one call gives the first node, the only one
        // written per step.
        Node* node = step->nodes().next(nodes);
        requirements.push_back(node->requirements.chars());
        EXPECT_STREQ("OpSys == \"Linux\"", node->preferences.chars());
      }
      EXPECT_EQ(converted.at(job->number()), requirements);
    });
    Job::_allocFcn = nullptr;
    // Without this count, a scan that visited nothing would pass all the checks inside the
    // callback.
    EXPECT_EQ(3, seen);
  }
  {
    JobQueue old(spool_file("job_queue_in").c_str(), O_RDONLY, 0600);
    EXPECT_EQ(0, old.version()) << "the old queue is kept as it was";
  }

  ASSERT_TRUE(start_schedd_alone());
  EXPECT_TRUE(schedd_logged("holds 3 jobs; the last job number given out is 40."));
  std::string listed = schedd_client({"--query", "--flags", "1"}, "listed");
  EXPECT_EQ(3, listed_jobs(listed)) << listed;
  std::string submitted = schedd_client({"--submit"}, "submitted");
  // The next number follows the stored 40, not the highest job: numbering from job 12 would have
  // given 13.
  EXPECT_NE(std::string::npos, submitted.find("submit rc 0 number 41 ")) << submitted;
}

TEST_F(QmdbconvertRunTest, DisplayOnlyRenamesNothingAndDisplayAfterConvertingShowsTheNewQueue) {
  write_previous_layout(kOldJobs, 40);
  const std::string before = listing();
  // The display-only run has to come first, since the -D run below converts the same spool for
  // good.
  ProgramRun shown = convert({"-d"});
  EXPECT_EQ(0, shown.code) << shown.all();
  EXPECT_EQ(6, count_of(shown.err, kBanner)) << shown.all();
  EXPECT_EQ("", shown.out);
  EXPECT_EQ(before, listing());

  ProgramRun both = convert({"-D"});
  EXPECT_EQ(0, both.code) << both.all();
  EXPECT_EQ(6, count_of(both.err, kBanner)) << both.all();
  EXPECT_NE(std::string::npos, both.out.find(summary(3, 5))) << both.all();
  EXPECT_EQ("job_queue.dir job_queue.pag job_queue_in.dir job_queue_in.pag history_in ", listing());
}

TEST_F(QmdbconvertRunTest, AnEmptyQueueReportsNothingConvertedAndIsStillRenamed) {
  write_previous_layout({}, 0);
  ProgramRun ran = convert({});
  EXPECT_EQ(0, ran.code) << ran.all();
  EXPECT_NE(std::string::npos, ran.out.find(summary(0, 0))) << ran.all();
  EXPECT_EQ("job_queue.dir job_queue.pag job_queue_in.dir job_queue_in.pag history_in ", listing());
}

TEST_F(QmdbconvertRunTest, OptionsUsageAndRefusals) {
  write_previous_layout(kOldJobs, 40);
  const std::string before = listing();
  const std::string usage = "Usage: qmdbconvert [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]\n";
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string printed;
  } cases[] = {
      {{"job_queue"}, 255, usage},
      {{"-d", "extra"}, 255, usage},
      {{"-x"}, 255, usage},
      {{"-o"}, 255, usage},
      {{"-o", "Li\"nux"}, 255, usage},
      {{"-o", "Linux\\"}, 255, usage},
      {{"-?"}, 0, usage},
      {{"-H"}, 0, "job_queue_in"},
      {{"-H"}, 0, "history_in"},
      {{"-v"}, 0, "qmdbconvert: \t\t " + std::string(QM_RELEASE) + "  " + QM_SERVICE_LEVEL},
  };
  // The cases share one spool, so each of them must leave the listing as it was for the next one
  // to mean anything. -H stands twice because each row looks for one text.
  for (const auto& c : cases) {
    ProgramRun ran = convert(c.arguments);
    SCOPED_TRACE(ran.all());
    EXPECT_EQ(c.code, ran.code);
    EXPECT_NE(std::string::npos, ran.out.find(c.printed));
    EXPECT_EQ(std::string::npos, ran.out.find("SUMMARY"));
    EXPECT_EQ(before, listing());
  }
}

TEST_F(QmdbconvertRunTest, WithoutAQueueNothingIsMadeOrRenamed) {
  dir_.write("spool/history", "the old history\n");
  ProgramRun ran = convert({"-o", "Linux"});
  EXPECT_EQ(255, ran.code) << ran.all();
  EXPECT_NE(std::string::npos, ran.out.find("Unable to open the job queue files job_queue.dir and job_queue.pag"))
      << ran.all();
  // The history file keeps its name as well: it is not set aside when the queue cannot be opened.
  EXPECT_EQ("history ", listing());
}

// The old queue cannot be set aside (a directory stands where its .pag would go): the .dir goes
// back, the converted queue does not replace the old one, and -D shows nothing.
TEST_F(QmdbconvertRunTest, AFailedPagRenameIsUndoneAndTheOldQueueStays) {
  write_previous_layout(kOldJobs, 40);
  ASSERT_EQ(0, mkdir(spool_file("job_queue_in.pag").c_str(), 0700));
  // The file inside keeps the directory from being empty.
  dir_.write("spool/job_queue_in.pag/in_the_way", "x");
  ProgramRun ran = convert({"-D"});
  // The failed rename is reported by its message only; the exit status stays 0.
  EXPECT_EQ(0, ran.code) << ran.all();
  EXPECT_NE(std::string::npos,
            ran.out.find("qmdbconvert: Cannot rename file name job_queue to file name job_queue_in.  Error (21) "
                         "was: Is a directory\n"))
      << ran.all();
  EXPECT_EQ(0, count_of(ran.err, kBanner)) << ran.all();
  // The job_queue_in.pag listed here is the directory in the way. The converted pair stays under
  // job_queue_out, and history has been renamed all the same.
  EXPECT_EQ("job_queue.dir job_queue.pag job_queue_in.pag job_queue_out.dir job_queue_out.pag history_in ", listing());
  JobQueue old(spool_file("job_queue").c_str(), O_RDONLY, 0600);
  EXPECT_EQ(0, old.version()) << "the old queue is still in place";
}

TEST_F(QmdbconvertRunTest, AQueueTheRunningScheddHoldsIsNotTouched) {
  write_previous_layout(kOldJobs, 40);
  // The schedd must be up before the conversion starts, since it is its hold on the queue that
  // causes the refusal.
  ASSERT_TRUE(start_schedd_alone());
  ProgramRun ran = convert({"-o", "Linux"});
  EXPECT_EQ(255, ran.code) << ran.all();
  EXPECT_NE(std::string::npos, ran.out.find("another process is using them")) << ran.all();
  EXPECT_EQ("job_queue.dir job_queue.pag history ", listing());
}

}  // namespace
