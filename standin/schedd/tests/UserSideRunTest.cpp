// The schedd's user side across processes: submissions (200), the job query (31), the history
// query (201) and the purge (71) from the library-side client, against the real Qmill_schedd and
// the real central manager; the history transfer (202) also with the real qmacctmrg.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "ScheddHistory.h"
#include "ScheddRunWorld.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"
#include "qm/Machine.h"
#include "qm/Node.h"
#include "qm/Status.h"
#include "qm/Step.h"
#include "qm/Task.h"

namespace {

int uid_of(const char* name) {
  struct passwd* user = getpwnam(name);
  return user != nullptr ? static_cast<int>(user->pw_uid) : -1;
}

// The lines of the text that begin with the prefix.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// A job of the schedd as the spool or the history holds it: owner, steps in the state given, each
// step on the machines named.
ContextRef<Job> stored_job(int number, const std::string& owner, Step::state_code state,
                           const std::vector<std::string>& machines) {
  ContextRef<Job> job(new Job, "UserSideRunTest");
  job->setNumber(number);
  job->setScheddHost(schedd_run::full_host().c_str());
  job->submit_host = schedd_run::full_host().c_str();
  job->queue_date = 1760000000;
  job->credential()->user_name = owner.c_str();
  job->credential()->uid = uid_of(owner.c_str());
  job->credential()->gid = 0;
  Step* step = new Step;
  step->setNumber(0);
  step->state = state;
  step->dispatch_time = machines.empty() ? 0 : 1760000100;
  step->stepVars()->job_class = "batch";
  Node* node = new Node;
  node->addTask(new Task);
  step->addNode(node);
  for (const std::string& name : machines) {
    Machine* machine = Machine::get_machine(name.c_str());
    Status* status = step->addMachine(machine);
    status->code = Status::RUNNING;
    node->addMachine(machine);
    machine->rel_ref("UserSideRunTest");
  }
  job->steps()->addStep(step);
  return job;
}

class UserSideRunTest : public ScheddRunWorld {
 protected:
  void SetUp() override {
    ScheddRunWorld::SetUp();
    if (HasFatalFailure()) return;
    keywords_["QMILL_ADMIN"] = "root";
  }

  std::string client(const std::vector<std::string>& arguments) { return schedd_client(arguments); }

  std::string submitted(int number) {
    return "submit rc 0 number " + std::to_string(number) + " host " + schedd_run::full_host();
  }
  std::string job_id(int number) const { return schedd_run::full_host() + "." + std::to_string(number); }

  // A spool directory as the schedd makes it, for a test that fills the spool or the history first.
  void make_spool() { ASSERT_EQ(mkdir(dir_.file("spool").c_str(), 0700), 0); }
};

TEST_F(UserSideRunTest, SubmissionsGetNumbersInTurnAndReachTheCentralManager) {
  ASSERT_TRUE(start());
  EXPECT_EQ(client({"--submit", "--steps", "2", "--output", "out.$(jobid).$(stepid)", "--iwd", "/tmp/$(jobid)"}),
            submitted(1));
  EXPECT_TRUE(logged("Job " + job_id(1) + " is to be put in jobpath Btree"));
  EXPECT_EQ(client({"--submit"}), submitted(2));
  EXPECT_TRUE(logged("Job " + job_id(2) + " is to be put in jobpath Btree"));

  std::string listing = client({"--query", "--flags", "1"});
  std::vector<std::string> steps = lines_with(listing, "step " + job_id(1) + ".");
  ASSERT_EQ(steps.size(), 2u) << listing;
  for (int i = 0; i < 2; ++i) {
    const std::string& step = steps[static_cast<size_t>(i)];
    // What the submitter claimed for the step (Running, flags, a key) counts for nothing.
    EXPECT_NE(step.find(" state=0 flags=0x0 dispatch=0 key=-1 machines=0 "), std::string::npos) << step;
    EXPECT_NE(step.find(" output=out.1." + std::to_string(i) + " "), std::string::npos) << step;
    EXPECT_NE(step.find(" iwd=/tmp/1"), std::string::npos) << step;
  }
}

TEST_F(UserSideRunTest, TheOwnerIsTheAuthenticatedUserWhateverTheCredentialSays) {
  ASSERT_TRUE(start());
  EXPECT_EQ(client({"--as-user", "nobody", "--submit", "--credential-user", "root", "--credential-uid", "0"}),
            submitted(1));
  std::string listing = client({"--query", "--flags", "1"});
  std::vector<std::string> jobs = lines_with(listing, "job " + job_id(1) + " ");
  ASSERT_EQ(jobs.size(), 1u) << listing;
  EXPECT_NE(jobs[0].find(" user=nobody uid=" + std::to_string(uid_of("nobody")) + " "), std::string::npos) << jobs[0];
  // The submit host is the authenticated peer, not the record's claim.
  EXPECT_EQ(jobs[0].find("claimed.example"), std::string::npos) << jobs[0];
  EXPECT_NE(jobs[0].find(" queued=1"), std::string::npos) << jobs[0];
}

TEST_F(UserSideRunTest, AUserHoldReachesTheCentralManagerAsTheHoldFlag) {
  ASSERT_TRUE(start());
  ASSERT_EQ(client({"--submit"}), submitted(1));
  ASSERT_EQ(client({"--submit"}), submitted(2));
  ASSERT_EQ(client({"--submit", "--hold", "1", "--flags", "4"}), submitted(3));
  EXPECT_TRUE(logged("Step " + job_id(3) + ".0 enqueued HOLD"));
  std::string listing = client({"--query", "--flags", "4", "--step", job_id(3) + ".0"});
  EXPECT_NE(listing.find("step " + job_id(3) + ".0 state=0 flags=0x10 "), std::string::npos) << listing;
}

TEST_F(UserSideRunTest, BadInputIsRefusedAndTheSchedKeepsServing) {
  ASSERT_TRUE(start());
  EXPECT_EQ(client({"--submit", "--truncated"}), "submit rc -10");
  EXPECT_EQ(client({"--submit", "--zero-steps"}), "submit rc -10");
  EXPECT_EQ(client({"--submit", "--misnumbered", "--steps", "2"}), "submit rc -10");
  EXPECT_EQ(client({"--garbage", "4096"}), "garbage 4096");
  EXPECT_EQ(client({"--garbage", "3"}), "garbage 3");
  // Nothing was stored and no number was used up.
  EXPECT_EQ(client({"--query", "--flags", "1"}), "end 1");
  EXPECT_EQ(client({"--submit"}), submitted(1));
  EXPECT_TRUE(schedd_logged("Refused transaction 200"));
}

TEST_F(UserSideRunTest, ADrainedScheddRefusesNewJobsUntilResumed) {
  ASSERT_TRUE(start());
  EXPECT_EQ(send_to_schedd("", {"--code", "45", "--no-reply"}), "exit 0 ");
  EXPECT_EQ(client({"--submit"}), "submit rc -11");
  EXPECT_EQ(send_to_schedd("", {"--code", "46", "--no-reply"}), "exit 0 ");
  EXPECT_EQ(client({"--submit"}), submitted(1));
}

TEST_F(UserSideRunTest, QueriesSelectJobsAndTellAnAdministrator) {
  ASSERT_TRUE(start());
  ASSERT_EQ(client({"--submit", "--class", "small"}), submitted(1));
  ASSERT_EQ(client({"--as-user", "nobody", "--submit", "--class", "big", "--steps", "2"}), submitted(2));

  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> jobs;  // job ids in the reply
    int steps;                      // step lines in the reply
    std::string end;
  } cases[] = {
      {{"--as-user", "nobody", "--query", "--flags", "1"}, {job_id(1), job_id(2)}, 3, "end 0"},
      {{"--query", "--flags", "1"}, {job_id(1), job_id(2)}, 3, "end 1"},
      {{"--query", "--flags", "8", "--user", "nobody"}, {job_id(2)}, 2, "end 1"},
      {{"--query", "--flags", "0x20", "--class", "small"}, {job_id(1)}, 1, "end 1"},
      {{"--query", "--flags", "4", "--step", job_id(2) + ".1"}, {job_id(2)}, 1, "end 1"},
      {{"--query", "--flags", "2", "--job", job_id(1)}, {job_id(1)}, 1, "end 1"},
      {{"--query", "--flags", "0x40", "--host", "elsewhere.invalid"}, {}, 0, "end 1"},
      // A record that names another user than the sender gets the end alone.
      {{"--as-user", "nobody", "--query", "--flags", "1", "--record-user", "root"}, {}, 0, "end 0"},
  };
  for (const Case& c : cases) {
    std::string listing = client(c.arguments);
    std::string what = c.arguments[c.arguments.size() - 1];
    std::vector<std::string> jobs;
    for (const std::string& line : lines_with(listing, "job ")) jobs.push_back(line.substr(4, line.find(' ', 4) - 4));
    EXPECT_EQ(jobs, c.jobs) << what << "\n" << listing;
    EXPECT_EQ(lines_with(listing, "step ").size(), static_cast<size_t>(c.steps)) << what << "\n" << listing;
    EXPECT_EQ(lines_with(listing, "end ").size(), 1u) << listing;
    EXPECT_NE(listing.find(c.end), std::string::npos) << what << "\n" << listing;
  }
}

TEST_F(UserSideRunTest, HistoryShowsTheRequestersJobsAndAllToAnAdministrator) {
  make_spool();
  const std::string history = dir_.file("spool/history");
  for (auto [number, owner] : {std::pair<int, const char*>{1, "root"}, {2, "nobody"}, {3, "root"}}) {
    ContextRef<Job> job = stored_job(number, owner, Step::COMPLETED, {});
    ASSERT_EQ(ScheddHistory::append(history.c_str(), job.get()), 0);
  }
  ASSERT_TRUE(start());
  std::string mine = client({"--as-user", "nobody", "--query", "--code", "201"});
  std::vector<std::string> jobs = lines_with(mine, "job ");
  ASSERT_EQ(jobs.size(), 1u) << mine;
  EXPECT_EQ(jobs[0].rfind("job " + job_id(2) + " user=nobody", 0), 0u) << mine;
  EXPECT_NE(mine.find("step " + job_id(2) + ".0 state=8 "), std::string::npos) << mine;
  EXPECT_NE(mine.find("end 0"), std::string::npos) << mine;

  std::string every = client({"--query", "--code", "201"});
  EXPECT_EQ(lines_with(every, "job ").size(), 3u) << every;
  EXPECT_NE(every.find("end 1"), std::string::npos) << every;
}

TEST_F(UserSideRunTest, PurgeByAnAdministratorEndsTheStepsOfTheListedMachines) {
  // Job 1 runs on this machine (the start daemon peer answers for it), job 2 waits.
  make_spool();
  {
    JobQueue spool(dir_.file("spool/job_queue").c_str(), O_RDWR | O_CREAT, 0600);
    ContextRef<Job> running = stored_job(1, "root", Step::RUNNING, {schedd_run::full_host()});
    ContextRef<Job> idle = stored_job(2, "root", Step::IDLE, {});
    ASSERT_EQ(spool.store(running.get(), 1), 0);
    ASSERT_EQ(spool.store(idle.get(), 1), 0);
    ASSERT_EQ(spool.setCluster(2), 0);
  }
  keywords_["ACCT"] = "A_ON";
  ASSERT_TRUE(start());

  EXPECT_EQ(client({"--as-user", "nobody", "--purge", schedd_run::full_host()}), "control rc -1");
  EXPECT_EQ(client({"--control-code", "4", "--purge", schedd_run::full_host()}), "control rc -1");
  EXPECT_EQ(lines_with(client({"--query", "--flags", "1"}), "job ").size(), 2u);

  EXPECT_EQ(client({"--purge", "elsewhere.invalid", "--purge", schedd_run::full_host()}), "control rc 0");
  // The step is Removed, the central manager acknowledges the 8 and the job retires into the
  // history; the waiting job stays.
  EXPECT_TRUE(eventually([&] { return client({"--query", "--code", "201"}).find("job " + job_id(1)) != std::string::npos; }))
      << schedd_everything();
  std::string history = client({"--query", "--code", "201"});
  EXPECT_NE(history.find("step " + job_id(1) + ".0 state=10 "), std::string::npos) << history;
  std::string listing = client({"--query", "--flags", "1"});
  std::vector<std::string> jobs = lines_with(listing, "job ");
  ASSERT_EQ(jobs.size(), 1u) << listing;
  EXPECT_EQ(jobs[0].rfind("job " + job_id(2) + " ", 0), 0u) << listing;
  // The machine was not asked to end the step.
  EXPECT_EQ(count_of(ScratchDir::read(record("startd")), "code 53 "), 0) << ScratchDir::read(record("startd"));
}

}  // namespace

// --- The accounting merge (202 with the real qmacctmrg) ------------------------------------------

class AccountingMergeRunTest : public UserSideRunTest {
 protected:
  struct Merged {
    int code = -1;
    std::string out;
  };

  void SetUp() override {
    UserSideRunTest::SetUp();
    if (HasFatalFailure()) return;
    // qmacctmrg runs as nobody too: the configuration must be readable to it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    global_ = dir_.file("global");
    ASSERT_EQ(mkdir(global_.c_str(), 0755), 0);
    keywords_["GLOBAL_HISTORY"] = global_;
  }

  // qmacctmrg with the arguments, as root or as the user (runuser).
  Merged merge(const std::vector<std::string>& arguments, const std::string& user = "") {
    std::vector<std::string> argv;
    if (!user.empty()) argv = {"/usr/sbin/runuser", "-u", user, "--"};
    argv.push_back(QM_QMACCTMRG);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string why;
    int status = run_tool(argv, "qmacctmrg", why);
    return {schedd_run::exit_code(status), why + ScratchDir::read(dir_.file("qmacctmrg.out"))};
  }

  // The history of jobs 1..count (every second one nobody's) in the spool: its size.
  long long job_history(int count = 3) {
    make_spool();
    for (int number = 1; number <= count; ++number) {
      ContextRef<Job> job = stored_job(number, number % 2 == 0 ? "nobody" : "root", Step::COMPLETED, {});
      EXPECT_EQ(ScheddHistory::append(history_.c_str(), job.get()), 0);
    }
    return size_of(history_);
  }

  static long long size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  // The files of a directory by name.
  static std::vector<std::string> files_in(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(directory.c_str())) {
      while (struct dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<int> job_numbers(const std::string& path) {
    std::vector<int> numbers;
    ScheddHistory::read(path.c_str(), [&](Job* job) { numbers.push_back(job->number()); });
    return numbers;
  }

  std::string line(const std::string& text) { return "qmacctmrg: " + text + "\n"; }

  std::string global_;
  std::string history_ = dir_.file("spool/history");
};

TEST_F(AccountingMergeRunTest, EachRecordMovesOnceIntoTheGlobalFileAndAFailedHostGivesExitOne) {
  // More than one opaque's worth of bytes.
  long long size = job_history(70);
  ASSERT_GT(size, 2 * 65536);
  std::vector<int> all(70);
  for (int i = 0; i < 70; ++i) all[i] = i + 1;
  ASSERT_TRUE(start());
  const std::string host = schedd_run::full_host();

  Merged first = merge({"-h", host});
  EXPECT_EQ(first.code, 0) << first.out;
  EXPECT_EQ(first.out,
            line("History transferred successfully from " + host + " (" + std::to_string(size) + " bytes)"));
  std::vector<std::string> files = files_in(global_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].size(), std::string("globalhist.YYYYMMDDHHmm").size()) << files[0];
  EXPECT_EQ(files[0].rfind("globalhist.2", 0), 0u) << files[0];
  const std::string global_file = global_ + "/" + files[0];
  EXPECT_EQ(job_numbers(global_file), all);
  EXPECT_EQ(size_of(history_), 0);
  EXPECT_TRUE(lines_with(client({"--query", "--code", "201"}), "job ").empty());

  // Nothing more to collect; a machine without a reservation history; a machine without a schedd
  // is reported, the next is still asked, and the collection did not succeed.
  Merged second = merge({"-h", host});
  EXPECT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(second.out, line("History file has a length of 0 on host " + host + "."));
  EXPECT_EQ(size_of(global_file), size);
  Merged reservations = merge({"-R", "-h", host});
  EXPECT_EQ(reservations.code, 0) << reservations.out;
  EXPECT_EQ(reservations.out, line("No history file is available on host " + host + "."));
  Merged unreachable = merge({"-h", "nohost.invalid", host});
  EXPECT_EQ(unreachable.code, 1) << unreachable.out;
  EXPECT_EQ(unreachable.out, line("4071-021 Cannot connect to Qmill_schedd on host nohost.invalid.") +
                                 line("History file has a length of 0 on host " + host + "."));
  EXPECT_EQ(files_in(global_).size(), 1u);
  EXPECT_EQ(size_of(global_file), size);
}

TEST_F(AccountingMergeRunTest, TheHistoryGoesOnlyToAnAdministratorAndToOneTransferAtATime) {
  long long size = job_history();
  ASSERT_TRUE(start());

  Merged refused = merge({"-h", schedd_run::full_host()}, "nobody");
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_EQ(refused.out, line("4071-025 Only the Quarrymill administrator is permitted to issue this command."));
  // The schedd itself refuses a non-administrator, whatever a tool checked before.
  EXPECT_EQ(client({"--as-user", "nobody", "--transfer", "0"}), "transfer rc -6");

  // A transfer that holds the bytes without storing them: a second one of the file is refused
  // meanwhile, and the file stays whole once the first goes away without its 1.
  TestProcess holder;
  std::string why;
  ASSERT_EQ(holder.start({QM_SCHEDD_TEST_CLIENT, "--munge-socket", munge_.socket(), "--port",
                          keywords_["SCHEDD_STREAM_PORT"], "--transfer", "0", "--keep-ms", "4000"},
                         dir_.file("holder.out"), dir_.file("holder.err"), why),
            0)
      << why;
  ASSERT_TRUE(eventually([&] { return ScratchDir::read(dir_.file("holder.out")).find("bytes ") != std::string::npos; }))
      << ScratchDir::read(dir_.file("holder.err"));
  EXPECT_EQ(ScratchDir::read(dir_.file("holder.out")), "transfer rc 1\nbytes " + std::to_string(size) + "\n");
  EXPECT_EQ(client({"--transfer", "0"}), "transfer rc -1");
  holder.wait(20000);
  EXPECT_TRUE(schedd_logged("it stays whole"));
  EXPECT_EQ(size_of(history_), size);
  EXPECT_EQ(job_numbers(history_), (std::vector<int>{1, 2, 3}));

  // Once the transfer is over, the next one gets the bytes and removes them on the 1.
  EXPECT_EQ(client({"--transfer", "0"}), "transfer rc 1\nbytes " + std::to_string(size) + "\nremoved 0");
  EXPECT_EQ(size_of(history_), 0);
  EXPECT_EQ(client({"--transfer", "0"}), "transfer rc -3");
}

TEST_F(AccountingMergeRunTest, TooLittleSpaceForTheHistoryLeavesItWithTheSchedd) {
  long long size = job_history();
  ASSERT_TRUE(start());
  const std::string host = schedd_run::full_host();
  // A directory on a tmpfs of one page, filled, in a mount namespace of the tool's own.
  const std::string small = dir_.file("small");
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  std::string script = "mount -t tmpfs -o size=4k tmpfs " + small + " || exit 99\nhead -c 8192 /dev/zero > " + small +
                       "/fill 2>/dev/null\nexec " + QM_QMACCTMRG + " -h " + host + " -d " + small + "\n";
  std::string why;
  int status = run_tool({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, "qmacctmrg",
                        why);
  std::string out = ScratchDir::read(dir_.file("qmacctmrg.out"));
  if (schedd_run::exit_code(status) == 99) GTEST_SKIP() << "no tmpfs mount here: " << why;
  EXPECT_EQ(schedd_run::exit_code(status), 1) << out << ScratchDir::read(dir_.file("qmacctmrg.err"));
  const std::string prefix = "qmacctmrg: 4071-150 Not enough available filesystem space for " + small + "/globalhist.";
  EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
  EXPECT_NE(out.find(". Transfer from " + host + " aborted.\n"), std::string::npos) << out;
  EXPECT_TRUE(schedd_logged("it stays whole"));
  EXPECT_EQ(size_of(history_), size);
  EXPECT_EQ(lines_with(client({"--query", "--code", "201"}), "job ").size(), 3u);
}

// A stand-in on the schedd's port for one request: it sends the reply's bytes in one fragment whose
// mark is the given one, then closes.
void serve_once(int listener, const std::vector<unsigned char>& reply, unsigned int mark_value) {
  int connection = accept(listener, nullptr, nullptr);
  if (connection < 0) return;
  // The request: records up to one whose fragment is the last.
  for (;;) {
    unsigned char mark[4];
    if (recv(connection, mark, 4, MSG_WAITALL) != 4) break;
    unsigned int value = (unsigned(mark[0]) << 24) | (unsigned(mark[1]) << 16) | (unsigned(mark[2]) << 8) | mark[3];
    std::vector<char> body(value & 0x7fffffffu);
    if (!body.empty() && recv(connection, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) {
      break;
    }
    if (value & 0x80000000u) break;
  }
  unsigned char mark[4] = {static_cast<unsigned char>(mark_value >> 24), static_cast<unsigned char>(mark_value >> 16),
                           static_cast<unsigned char>(mark_value >> 8), static_cast<unsigned char>(mark_value)};
  send(connection, mark, 4, MSG_NOSIGNAL);
  send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
  close(connection);
}

// A listening socket on the schedd's port, or -1.
int listen_on(int port_number) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) return -1;
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port_number));
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

TEST_F(AccountingMergeRunTest, AStreamThatBreaksOffLeavesTheGlobalFileAsBefore) {
  write_config();
  int listener = listen_on(port("SCHEDD_STREAM_PORT"));
  ASSERT_GE(listener, 0) << strerror(errno);
  // The global files this minute or the next may be named: both hold records already.
  std::vector<std::string> names;
  for (time_t when : {time(nullptr), time(nullptr) + 60}) {
    char stamp[32];
    struct tm local;
    localtime_r(&when, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &local);
    names.push_back(std::string("globalhist.") + stamp);
    dir_.write("global/" + names.back(), "earlier records");
  }
  // int 1, hyper 4000, an opaque of 4000 bytes of which 2000 come: more is promised than comes.
  std::vector<unsigned char> reply = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x0f, 0xa0, 0, 0, 0x0f, 0xa0};
  reply.resize(reply.size() + 2000, 'x');
  std::thread server(serve_once, listener, reply, static_cast<unsigned int>(reply.size()) + 2000);
  Merged broken = merge({"-h", schedd_run::full_host()});
  server.join();
  close(listener);
  EXPECT_EQ(broken.code, 1) << broken.out;
  EXPECT_EQ(broken.out, line("Error receiving history file from " + schedd_run::full_host() + "."));
  for (const std::string& name : names) EXPECT_EQ(ScratchDir::read(global_ + "/" + name), "earlier records");
  EXPECT_EQ(files_in(global_), names);

  // A global file the broken transfer made is not left behind.
  for (const std::string& name : names) unlink((global_ + "/" + name).c_str());
  listener = listen_on(port("SCHEDD_STREAM_PORT"));
  ASSERT_GE(listener, 0) << strerror(errno);
  std::thread again(serve_once, listener, reply, static_cast<unsigned int>(reply.size()) + 2000);
  Merged second = merge({"-h", schedd_run::full_host()});
  again.join();
  close(listener);
  EXPECT_EQ(second.code, 1) << second.out;
  EXPECT_TRUE(files_in(global_).empty());
}

// The schedd's refusal of a requester who is no administrator there: under HCSEC it names the
// group, under any other mechanism it is a failed transmission; both fail the collection.
TEST_F(AccountingMergeRunTest, TheScheddsRefusalByMechanism) {
  const std::string host = schedd_run::full_host();
  struct Case {
    std::string mechanism;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"HCSEC", line("Error receiving history file from " + host + ".") +
                    line("4071-193 HCSEC is enabled for this Quarrymill cluster. Only members of the HCSEC group "
                         "qmadmins are permitted to issue this command.")},
      {"", line("4071-017 Command transmission to Qmill_schedd on host " + host + " failed.")},
  };
  for (const Case& c : cases) {
    keywords_["SECURITY_MECHANISM"] = c.mechanism;
    keywords_["SEC_ADMIN_GROUP"] = "qmadmins";
    write_config();
    int listener = listen_on(port("SCHEDD_STREAM_PORT"));
    ASSERT_GE(listener, 0) << strerror(errno);
    std::thread server(serve_once, listener, std::vector<unsigned char>{0xff, 0xff, 0xff, 0xfa}, 0x80000004u);
    Merged refused = merge({"-h", host});
    server.join();
    close(listener);
    EXPECT_EQ(refused.code, 1) << c.mechanism << "\n" << refused.out;
    EXPECT_EQ(refused.out, c.out) << c.mechanism;
  }
}

TEST_F(AccountingMergeRunTest, TheCommandLineAndTheOutputDirectory) {
  write_config();
  struct Case {
    std::vector<std::string> arguments;
    int code;
    std::string starts;
  };
  const std::string usage = "qmacctmrg: Usage: qmacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
  const std::vector<Case> cases = {
      {{"-R", "nodeA"}, 1, usage},
      {{"-?"}, 0, usage},
      {{"-x"}, 1, usage},
      {{"-h", "nodeA", "extra", "-v"}, 0, "qmacctmrg"},
      {{"-H"}, 0, "qmacctmrg: Usage: qmacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n"},
  };
  for (const Case& c : cases) {
    Merged ran = merge(c.arguments);
    EXPECT_EQ(ran.code, c.code) << c.arguments[0] << "\n" << ran.out;
    EXPECT_EQ(ran.out.rfind(c.starts, 0), 0u) << c.arguments[0] << "\n" << ran.out;
  }
  EXPECT_NE(merge({"-v"}).out, usage);
  // Without GLOBAL_HISTORY and -d nothing is asked.
  keywords_.erase("GLOBAL_HISTORY");
  write_config();
  Merged nowhere = merge({"-h", "nohost.invalid"});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.out, "qmacctmrg: 4071-152 GLOBAL_HISTORY is not specified in config file\n"
                         "and user did not specify output directory.\n");
}
