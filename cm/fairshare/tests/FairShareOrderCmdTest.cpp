// The administrators' fair-share query (154) and order (155) over a socketpair: the checks and
// their codes, the query's forms, the save with its file rules and the refusals of a reset or a
// restore that change nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <float.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "ScratchDir.h"
#include "FairShareCmd.h"
#include "cmFairShare.h"
#include "qm/CmdParms.h"
#include "qm/FairShare.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"

namespace {

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// What the tool side read back: the codes and, for a query with entries, its fields.
struct Answer {
  int code = 1000;
  int read = 0;
  int time = 0, total = 0, interval = 0;
  Vector<string> names{0, 5};
  Vector<int> types{0, 5}, allocated{0, 5}, used{0, 5};
  int ending = -1;
};

class FairShareOrderCmdTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install("SCHEDULER_TYPE = BACKFILL\nQMILL_ADMIN = root admin\n",
                        "[user ann]\nfair_shares = 7\n[group staff]\nfair_shares = 3\n"));
    FairShare::isOn = 1;
    FairShare::fair_share_interval = 1;
    FairShare::fair_share_total_shares = 100;
    cmFairShare::addProcessors(8, string("node1"), nullptr);
  }
  void TearDown() override {
    FairShare::isOn = 0;
    FairShare::fair_share_interval = 0;
    FairShare::fair_share_total_shares = 0;
    cmFairShare::number_of_processors = 0;
    cmFairShare::cpu_per_share = DBL_MAX;
    for (Machine* m : table_machines_) m->rel_ref(nullptr);
    MachineTest::TearDown();
  }

  // One exchange: the tool writes its request (unless write is empty), the command runs on the
  // other end as the user, the tool reads the answer.
  template <class Command>
  Answer exchange(const std::function<int(QmStream&)>& write, const char* user, bool administrator,
                  bool query_reply) {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    QmStream tool(new FileDesc(fds[0]));
    QmStream daemon(new FileDesc(fds[1]));
    PeerIdentity identity;
    identity.known = 1;
    identity.uid = getuid();
    identity.user = user;
    identity.machine = "localhost";
    daemon.setIdentity(identity);
    daemon.setQuarrymillAdministrator(administrator ? 1 : 0);
    if (write) {
      tool.encode();
      EXPECT_TRUE(write(tool) && tool.endofrecord(1));
      daemon.decode();
      EXPECT_TRUE(daemon.skiprecord());
    }
    {
      Command command(daemon, nullptr);
      command.do_command();
    }
    Answer answer;
    tool.decode();
    if (!tool.skiprecord() || !tool.route(answer.code)) return answer;
    answer.read = 1;
    if (!query_reply) return answer;
    if (answer.code >= 0) {
      if (!tool.route(answer.time) || !tool.route(answer.total) || !tool.route(answer.interval) ||
          !answer.names.route(tool) || !answer.types.route(tool) || !answer.allocated.route(tool) ||
          !answer.used.route(tool)) {
        answer.read = 0;
        return answer;
      }
    }
    Element* ending = nullptr;
    if (Element::route_decode(tool, ending) && ending != nullptr) {
      ending->to_int(answer.ending);
      ending->deallocate();
    }
    return answer;
  }

  Answer query(int flags, std::vector<std::string> users, std::vector<std::string> groups, bool administrator = true) {
    auto* parms = new QueryParms(0);
    parms->get_ref("test");
    parms->query_flags = flags;
    for (const std::string& u : users) parms->user_list.insert(string(u.c_str()));
    for (const std::string& g : groups) parms->group_list.insert(string(g.c_str()));
    Answer answer = exchange<QueryFairShareInboundTransaction>(
        [&](QmStream& s) {
          Element* const e = parms;
          return s.route(e);
        },
        administrator ? "admin" : "ann", administrator, true);
    parms->rel_ref("test");
    return answer;
  }

  // An order; with_request false sends nothing (the refusals come before the request is read).
  Answer order(int operation, const std::string& savedir, const std::string& savefile, bool administrator = true,
               bool with_request = true) {
    auto* parms = new QmFairShareParms(0);
    parms->get_ref("test");
    parms->operation = operation;
    parms->savedir = savedir.c_str();
    parms->savefile = savefile.c_str();
    std::function<int(QmStream&)> write;
    if (with_request) {
      write = [&](QmStream& s) {
        Element* const e = parms;
        return s.route(e);
      };
    }
    Answer answer = exchange<FairShareOrderInboundTransaction>(write, administrator ? "admin" : "ann", administrator,
                                                                false);
    parms->rel_ref("test");
    return answer;
  }

  // Merges one record from a schedd into the central table.
  void report(const char* schedd, const char* name, int type, double cpu) {
    FairShareHashtable received("report");
    auto* record = new FairShareData(string(name), cpu, static_cast<int>(time(nullptr)), type, 0);
    received.do_insert(record->record_key(), record, "test");
    central->fair_share_table->receiveNewData(string(schedd), &received, "test");
  }
  Machine* table_machine(const char* name, int schedd_state) {
    Machine* m = Machine::get_machine(name);
    m->set_schedd_state(schedd_state);
    table_machines_.push_back(m);
    return m;
  }

  std::vector<Machine*> table_machines_;
  ScratchDir dir_;
};

TEST_F(FairShareOrderCmdTest, QueryGivesEveryEntryOrTheListedOnesToAnAdministrator) {
  // 10.3 and 2.3 shares of 96 s: the used shares decay from the report's second to the query's,
  // and a whole number of them would read one less once a second has passed between the two.
  report("nodea", "ann", 0, 988.8);
  report("nodea", "staff", 1, 220.8);
  LogCapture log(D_FAIRSHARE | D_ALWAYS);
  Answer all = query(QUERY_ALL | QUERY_USER, {"bob"}, {});
  ASSERT_TRUE(all.read);
  EXPECT_EQ(all.code, 2);
  EXPECT_EQ(all.total, 100);
  EXPECT_EQ(all.interval, 1);
  EXPECT_LE(all.time, time(nullptr));
  EXPECT_EQ(all.names.size(), 2);
  EXPECT_GE(all.ending, 0);  // the ending integer closes the answer
  for (int i = 0; i < all.names.size(); ++i) {
    bool user = all.names[i] == "ann";
    EXPECT_EQ(all.types[i], user ? 0 : 1);
    EXPECT_EQ(all.allocated[i], user ? 7 : 3);
    EXPECT_EQ(all.used[i], user ? 10 : 2);
  }
  EXPECT_EQ(log.count_containing("FAIRSHARE: QueryFairShareCmd: QUERY_ALL"), 1);
  EXPECT_EQ(log.count_containing("users are on the list"), 0);
  EXPECT_EQ(log.count_containing("FAIRSHARE: QueryFairShareCmd: requestor=admin, isQMadmin=true, securityId=admin"),
            1);

  // The listing form, also without a flag: the listed names, unknown ones with 0 used shares.
  Answer listed = query(QUERY_USER | QUERY_GROUP, {"ann", "bob"}, {"staff"});
  ASSERT_TRUE(listed.read);
  ASSERT_EQ(listed.code, 3);
  EXPECT_TRUE(listed.names[0] == "ann" && listed.names[1] == "bob" && listed.names[2] == "staff");
  EXPECT_EQ(listed.used[1], 0);
  EXPECT_EQ(listed.types[2], 1);
  EXPECT_EQ(log.count_containing("QUERY_USER: 2 users are on the list"), 1);
  EXPECT_EQ(log.count_containing("QUERY_GROUP: 1 groups are on the list"), 1);
  Answer none = query(0, {}, {"staff"});
  ASSERT_TRUE(none.read);
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.names[0] == "staff");
}

TEST_F(FairShareOrderCmdTest, QueryRefusalsAreFollowedByTheEndingIntegerAtOnce) {
  report("nodea", "ann", 0, 960.0);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool administrator;
    int code;
  };
  const Case cases[] = {
      {"not an administrator", [] {}, false, -41},
      {"fair share off", [] { FairShare::isOn = 0; }, true, -40},
  };
  for (const Case& c : cases) {
    c.arrange();
    Answer answer = query(QUERY_ALL, {}, {}, c.administrator);
    ASSERT_TRUE(answer.read) << c.what;
    EXPECT_EQ(answer.code, c.code) << c.what;
    EXPECT_GE(answer.ending, 0) << c.what;  // right after the code
  }
  FairShare::isOn = 1;
  // A request that does not decode: -6, no entries.
  Answer broken = exchange<QueryFairShareInboundTransaction>([](QmStream& s) { int junk = 99999; return s.route(junk); },
                                                              "admin", true, true);
  ASSERT_TRUE(broken.read);
  EXPECT_EQ(broken.code, -6);
}

TEST_F(FairShareOrderCmdTest, OrderRefusalsComeBeforeTheRequestIsRead) {
  report("nodea", "ann", 0, 960.0);
  LogCapture log(D_ALWAYS);
  Answer refused = order(QmFairShareParms::RESET, "", "", false, false);
  ASSERT_TRUE(refused.read);
  EXPECT_EQ(refused.code, -41);
  EXPECT_EQ(log.count_containing("FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: ann is not a Quarrymill "
                                 "administrator."),
            1);
  FairShare::isOn = 0;
  EXPECT_EQ(order(QmFairShareParms::RESET, "", "", true, false).code, -40);
  FairShare::isOn = 1;
  EXPECT_EQ(central->fair_share_table->recordCount(), 1u);
  // An operation the command does not know.
  EXPECT_EQ(order(7, "", "").code, -6);
}

TEST_F(FairShareOrderCmdTest, ASaveWritesANewPrivateFileDirectlyInAnAbsoluteDirectory) {
  report("nodea", "ann", 0, 960.0);
  std::string dir = dir_.path();
  std::string file = dir + "/fair_share.1";
  LogCapture log(D_FAIRSHARE | D_ALWAYS);
  Answer saved = order(QmFairShareParms::SAVE, dir, file);
  ASSERT_TRUE(saved.read);
  EXPECT_EQ(saved.code, 0);
  struct stat info;
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(log.count_containing("FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file " + file), 1);
  // The file restores what was saved.
  FILE* back = fopen(file.c_str(), "r");
  string name("x");
  FairShareHashtable* table = central->fair_share_table->restoreFromFile(back, name);
  fclose(back);
  ASSERT_NE(table, nullptr);
  EXPECT_NE(table->do_find(string("USER_ann")), nullptr);
  delete table;

  // Each of these is refused with -43 and writes nothing.
  ASSERT_EQ(mkdir((dir + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir + "/real").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/dangling").c_str()), 0);
  struct Case {
    std::string savedir, savefile;
  };
  const Case cases[] = {
      {"", file + "x"},                                // no directory, though a file is named
      {dir, ""},                                       // no file
      {dir + "/link", dir + "/link/fair_share.2"},     // a symbolic link as the directory
      {"relative", "relative/fair_share.3"},           // a relative directory
      {dir, dir + "/../fair_share.4"},                 // out of the directory
      {dir, dir + "/real/fair_share.5"},               // not directly in it
      {dir, dir + "/dangling"},                        // a symbolic link as the file
      {dir, file},                                     // an existing file is not overwritten
      {dir + "/none", dir + "/none/fair_share.6"},     // no such directory
  };
  off_t size_before = info.st_size;
  for (const Case& c : cases) {
    Answer answer = order(QmFairShareParms::SAVE, c.savedir, c.savefile);
    ASSERT_TRUE(answer.read) << c.savefile;
    EXPECT_EQ(answer.code, -43) << c.savedir << " " << c.savefile;
  }
  EXPECT_NE(access((dir + "/real/fair_share.5").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/elsewhere").c_str(), F_OK), 0);
  EXPECT_NE(access((dir + "/link/fair_share.2").c_str(), F_OK), 0);
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, size_before);
  EXPECT_EQ(log.count_containing("API_CANT_WRITE_FILE: savedir is not specified."), 1);
  EXPECT_EQ(log.count_containing("API_CANT_WRITE_FILE: savefile is not generated."), 1);
}

// A save the file system cannot hold leaves no file and answers -43: a full tmpfs of a private
// mount namespace, in a child so that the mount goes with it.
TEST_F(FairShareOrderCmdTest, ASaveThatCannotBeWrittenLeavesNoFile) {
  for (int i = 0; i < 400; ++i) report("nodea", ("user" + std::to_string(i)).c_str(), 0, 1.0 + i);
  std::string dir = dir_.file("full");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ChildResult child = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=8k") != 0) {
      _exit(77);
    }
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    char block[512] = {0};
    while (write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    std::string file = dir + "/fair_share.1";
    Answer answer = order(QmFairShareParms::SAVE, dir, file);
    if (!answer.read || answer.code != -43) _exit(1);
    if (access(file.c_str(), F_OK) == 0) _exit(2);
    _exit(0);
  });
  if (child.status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(child.status, 0) << child.error;
}

TEST_F(FairShareOrderCmdTest, AResetOrRestoreThatCannotGoAheadChangesNothing) {
  table_machine("nodea", 0);
  table_machine("nodeb", 0);
  table_machine("nodec", 3);  // its schedd is down
  report("nodea", "ann", 0, 960.0);
  report("nodeb", "ann", 0, 96.0);
  report("nodec", "staff", 1, 96.0);
  LogCapture log(D_ALWAYS | D_FAIRSHARE);
  Answer down = order(QmFairShareParms::RESET, "", "");
  ASSERT_TRUE(down.read);
  EXPECT_EQ(down.code, -38);
  EXPECT_EQ(log.count_containing("FAIRSHARE_WARNING: FairShareOrderCmd: 1 Schedd machines known to the CM is down. The "
                                 "request can't be processed."),
            1);
  EXPECT_EQ(central->fair_share_table->recordCount(), 2u);
  EXPECT_EQ(log.count_containing("order has been sent"), 0);

  // The down schedd back up: restores that cannot be read are refused with -42 before anything
  // is cleared or queued.
  Machine* c = table_machines_.back();
  c->set_schedd_state(0);
  std::string garbage = dir_.file("garbage");
  write_file(garbage, "not a saved table\n");
  std::string others = dir_.file("others");
  write_file(others, "x\n");
  ASSERT_EQ(chown(others.c_str(), 4321, 4321), 0);
  std::string link = dir_.file("link");
  ASSERT_EQ(symlink(garbage.c_str(), link.c_str()), 0);
  // A saved table whose usage is no number.
  std::string not_a_number = dir_.file("nan");
  std::string saved;
  for (const std::string& line : {std::to_string(static_cast<long long>(time(nullptr)) - 60), std::string("ann 0 nan")}) {
    saved += std::string(::string(line.c_str()).plus(FairShare::kSaveFileShift).chars()) + "\n";
  }
  write_file(not_a_number, saved);
  for (const std::string& file : {dir_.file("missing"), garbage, others, link, dir_.path(), not_a_number}) {
    Answer answer = order(QmFairShareParms::RESET, "", file);
    ASSERT_TRUE(answer.read) << file;
    EXPECT_EQ(answer.code, -42) << file;
  }
  EXPECT_EQ(central->fair_share_table->recordCount(), 2u);
  EXPECT_EQ(log.count_containing("order has been sent"), 0);
  EXPECT_EQ(log.count_containing("is not a regular file of root, of the central manager's user or of admin."), 2);
}

TEST_F(FairShareOrderCmdTest, NoKnownScheddIsRefusedToo) {
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(order(QmFairShareParms::RESET, "", "").code, -38);
  EXPECT_EQ(log.count_containing("FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right "
                                 "now. The request can't be processed."),
            1);
}

}  // namespace
