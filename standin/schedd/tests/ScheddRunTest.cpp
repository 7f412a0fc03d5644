// The real Qmill_schedd as a process of its own: its command line, its start and its end, the
// spool it makes and scans again after a SIGKILL, its reconfiguration and its port under bad
// input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "JobRecords.h"
#include "ScheddRunWorld.h"
#include "qm/JobQueue.h"

namespace {

using schedd_run::exit_code;

// The numbers of the "submit rc 0 number <n> host <h>" lines of a client's output.
std::set<int> acknowledged_numbers(const std::string& printed) {
  std::set<int> numbers;
  std::istringstream lines(printed);
  for (std::string line; std::getline(lines, line);) {
    const std::string opening = "submit rc 0 number ";
    if (line.rfind(opening, 0) == 0) numbers.insert(std::atoi(line.c_str() + opening.size()));
  }
  return numbers;
}

int mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class ScheddRunTest : public ScheddRunWorld {};

TEST_F(ScheddRunTest, CommandLineVersionAndUsage) {
  write_config();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    const char* printed;  // on standard output, or on standard error for a refusal
  };
  const Case cases[] = {
      {{"-v"}, 0, "Qmill_schedd"},
      {{"-f", "-v"}, 0, "131"},
      {{"-x"}, 1, "Usage: Qmill_schedd [-f] [-v] [-c directory] [-C directory] [-d]"},
      {{"-f", "-c"}, 1, "Usage:"},
      {{"extra"}, 1, "Usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    std::vector<std::string> argv = {QM_SCHEDD_PROGRAM};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::string why;
    int status = run_tool(argv, "schedd_cli", why);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(exit_code(status), c.status);
    std::string printed = ScratchDir::read(dir_.file(c.status == 0 ? "schedd_cli.out" : "schedd_cli.err"));
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
  }
  // None of them started a daemon or made a spool.
  EXPECT_EQ(mode_of(spool_file("")), -1);
}

TEST_F(ScheddRunTest, StartsAloneWithAPrivateSpoolRereadsOnSighupAndEndsOnSigterm) {
  ASSERT_TRUE(start_schedd_alone());
  EXPECT_TRUE(schedd_logged("QMILL_SCHEDD STARTING UP"));
  EXPECT_TRUE(schedd_logged("holds 0 jobs; the last job number given out is 0."));
  EXPECT_EQ(mode_of(spool_file("")), 0700);
  EXPECT_EQ(mode_of(spool_file("job_queue.dir")), 0600);
  EXPECT_EQ(mode_of(spool_file("job_queue.pag")), 0600);

  keywords_["MACHINE_UPDATE_INTERVAL"] = "20";
  write_config();
  ASSERT_EQ(schedd_daemon_.signal(SIGHUP), 0);
  EXPECT_TRUE(schedd_logged("MACHINE_UPDATE_INTERVAL = 20"));

  int status = stop_schedd(SIGTERM);
  EXPECT_EQ(exit_code(status), 0) << schedd_everything();
  EXPECT_EQ(schedd_count("Shutdown completed. Exiting now."), 1);
}

TEST_F(ScheddRunTest, ASpoolItCannotUseEndsTheDaemon) {
  dir_.write("spool", "a file where the spool should be");
  write_config();
  std::string why;
  int status = run_tool({QM_SCHEDD_PROGRAM, "-f", "-c", dir_.file("comm")}, "schedd_bad_spool", why);
  ASSERT_TRUE(why.empty()) << why;
  EXPECT_EQ(exit_code(status), 1);
  // The log has not opened yet: the waiting lines go to standard error.
  std::string printed = ScratchDir::read(dir_.file("schedd_bad_spool.err"));
  EXPECT_NE(printed.find("cannot be used; the schedd ends."), std::string::npos) << printed;
}

// Jobs the schedd held before it was killed are in its table after the restart, and the numbering
// goes on after the stored last number.
TEST_F(ScheddRunTest, TheSpoolIsScannedAgainAfterASigkill) {
  ASSERT_EQ(mkdir(spool_file("").c_str(), 0700), 0);
  {
    JobQueue queue(spool_file("job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    for (int number : {1, 2}) {
      ContextRef<Job> job(job_test::make_job(), "test");
      job->setNumber(number);
      ASSERT_EQ(queue.store(job.get(), 1), 0);
    }
    ASSERT_EQ(queue.setCluster(5), 0);
  }
  ASSERT_TRUE(start_schedd_alone());
  EXPECT_TRUE(schedd_logged("holds 2 jobs; the last job number given out is 5."));
  ASSERT_TRUE(restart_schedd());
  EXPECT_TRUE(schedd_logged("holds 2 jobs; the last job number given out is 5.", 2));
}

// Submissions that arrive together share one flush of the spool; a schedd killed with SIGKILL
// while eight submitters send still holds, after its restart, every job it answered "submitted".
TEST_F(ScheddRunTest, EveryAnsweredSubmissionSurvivesASigkillAmongConcurrentSubmitters) {
  ASSERT_TRUE(start_schedd_alone());
  constexpr int kSubmitters = 8;
  std::vector<TestProcess> submitters(kSubmitters);
  for (int i = 0; i < kSubmitters; ++i) {
    std::string why;
    std::vector<std::string> argv = {QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                                     keywords_["SCHEDD_STREAM_PORT"], "--submit", "--repeat", "400"};
    ASSERT_EQ(submitters[i].start(argv, dir_.file("submitter" + std::to_string(i) + ".out"),
                                  dir_.file("submitter" + std::to_string(i) + ".err"), why),
              0)
        << why;
  }
  auto answered = [&] {
    std::set<int> all;
    for (int i = 0; i < kSubmitters; ++i) {
      std::set<int> numbers = acknowledged_numbers(ScratchDir::read(dir_.file("submitter" + std::to_string(i) + ".out")));
      all.insert(numbers.begin(), numbers.end());
    }
    return all;
  };
  ASSERT_TRUE(eventually([&] { return answered().size() >= 100; })) << schedd_everything();
  kill_schedd();
  for (TestProcess& submitter : submitters) submitter.wait(30000);
  const std::set<int> acknowledged = answered();
  ASSERT_GE(acknowledged.size(), 100u);

  ASSERT_TRUE(start_schedd());
  std::string listed = schedd_client({"--query", "--flags", "1"}, "after_restart");
  std::set<int> held;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("job ", 0) != 0) continue;
    std::string id = line.substr(4, line.find(' ', 4) - 4);
    held.insert(std::atoi(id.c_str() + id.rfind('.') + 1));
  }
  std::vector<int> lost;
  for (int number : acknowledged) {
    if (held.count(number) == 0) lost.push_back(number);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acknowledged.size() << " answered jobs are lost, the first "
                            << (lost.empty() ? 0 : lost.front()) << "; the listing begins \""
                            << listed.substr(0, 400) << "\"; " << schedd_everything();
}

TEST_F(ScheddRunTest, RandomBytesOnThePortLeaveItServing) {
  ASSERT_TRUE(start_schedd_alone());
  for (int round = 0; round < 3; ++round) {
    int fd = test_sockets::connect_tcp(port("SCHEDD_STREAM_PORT"));
    ASSERT_GE(fd, 0);
    const unsigned char noise[] = {0x80, 0, 0, 12, 0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 0xff, 0xff};
    (void)!write(fd, noise, sizeof noise - round * 4);
    close(fd);
  }
  EXPECT_TRUE(eventually([&] { return test_sockets::connects_tcp(port("SCHEDD_STREAM_PORT")); }));
  EXPECT_TRUE(schedd_daemon_.running());
  EXPECT_EQ(schedd_daemon_.wait(0), -1) << schedd_everything();
}

}  // namespace
