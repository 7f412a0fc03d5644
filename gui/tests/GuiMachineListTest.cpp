// The machine list in the test process, over prepared central-manager replies: the lines of the
// column table, the short states, the placeholders of configured machines that did not report,
// the sorts, the reconfiguration after failed query creations and the administrator flag of the
// cluster-technology security.
#include <gtest/gtest.h>

#include <Xm/List.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Bridge.h"
#include "InProcess.h"
#include "JobList.h"
#include "MachineActions.h"
#include "MachineList.h"
#include "Menus.h"
#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/Query.h"

namespace gui_test {
namespace {

// One machine of a prepared reply.
struct Reported {
  std::string name;
  std::string startd_state = "Idle";
  int startd_running = 0;
  int schedd_state = 0;
  int queued = 0, active = 0;
  double load = 0.5;
  int idle = 30;
  std::string arch = "x86_64", opsys = "Linux";
};

class MachineListTest : public InProcess {
 protected:
  // The reply's machines, in the order given, and the reply's ending integer.
  static std::string reply(const std::vector<Reported>& machines, int administrator = 0) {
    std::vector<ContextRef<Machine>> held;
    std::vector<Machine*> raw;
    for (const Reported& r : machines) {
      held.emplace_back(new Machine, "test");
      Machine* machine = held.back().get();
      machine->init(string(r.name.c_str()));
      machine->set_startd_state(string(r.startd_state.c_str()));
      machine->set_startd_running(r.startd_running);
      machine->set_schedd_state(r.schedd_state);
      machine->set_schedd_job_counts(r.queued, 0, r.active);
      machine->set_load_average(r.load);
      machine->set_keyboard_idle(r.idle);
      machine->set_architecture(string(r.arch.c_str()));
      machine->set_opsys(string(r.opsys.c_str()));
      raw.push_back(machine);
    }
    std::string bytes;
    EXPECT_EQ(encode_machine_reply(raw.data(), static_cast<int>(raw.size()), bytes, administrator), 1);
    return bytes;
  }
  // Lists the prepared reply through the refresh the menu runs.
  static void list(const std::vector<Reported>& machines, int administrator = 0) {
    xq_prepare_reply(reply(machines, administrator));
    HostRefresh();
  }
  // The line of the default columns: name 25, Schedd 6, InQ 4, Act 3, Startd 6, Run 3, LdAvg 5,
  // Idle 4, Arch 9, OpSys 9.
  static std::string expected_line(const std::string& name, const char* schedd, int queued, int active,
                                   const char* startd, int running, double load, int idle, const std::string& arch,
                                   const std::string& opsys) {
    char text[512];
    snprintf(text, sizeof text, "%-25.25s %-6.6s %4d %3d %-6.6s %3d %5.2f %4d %-9.9s %-9.9s", name.c_str(), schedd,
             queued, active, startd, running, load, idle, arch.c_str(), opsys.c_str());
    return text;
  }
};

TEST(MachineStates, ShortForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"Avail", "Avail"},   {"Running", "Run"}, {"Busy", "Busy"},         {"Suspend", "Suspnd"}, {"Killed", "Kill"},
      {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},      {"None", "None"},      {"Flush", "Flush"},
      {"Drained", "Drned"}, {"Draining", "Drning"}, {"Reserved", "Resrvd"}, {"dRaInEd", "Drned"}, {"Drain", "(?\?\?)"},
      {"", "(?\?\?)"}};
  for (const auto& [state, shown] : cases) EXPECT_STREQ(status_shorten(state), shown) << state;
  EXPECT_STREQ(status_shorten(nullptr), "(?\?\?)");
  const std::pair<int, const char*> schedd[] = {{0, "Avail"},   {1, "Drained"}, {2, "Draining"}, {3, "Flushed"},
                                                {4, "Flushing"}, {7, "Down"},   {5, "Unknown"},  {-1, "Unknown"}};
  for (const auto& [code, text] : schedd) {
    char* shown = xq_ScheddStateToChar(code);
    EXPECT_STREQ(shown, text) << code;
    free(shown);
  }
}

// Lines of the column table; a draining start daemon with running jobs, one without, the idle
// time held at 9999; a configured machine that did not report is a Down line, the machine's own
// section is not.
TEST_F(MachineListTest, LinesPlaceholdersAndStates) {
  admin_ += "[machine ghost]\n";
  start({});
  const std::string self = this_host();
  list({{self, "Drain", 2, 0, 3, 2, 1.5, 12345},
        {"node1.example.org", "Drain", 0, 7, 0, 0, 0.25, 7, "ppc64", "Tarnix"},
        {"node2.example.org", "Busy", 1, 0, 1, 1, 2, 0}});
  std::vector<std::string> expected = {
      expected_line("ghost", "Down", 0, 0, "Down", 0, 0, 0, "(Unknown)", "(Unknown)"),
      expected_line("node1.example.org", "Down", 0, 0, "Drned", 0, 0.25, 7, "ppc64", "Tarnix"),
      expected_line("node2.example.org", "Avail", 1, 1, "Busy", 1, 2, 0, "x86_64", "Linux"),
      expected_line(self, "Avail", 3, 2, "Drning", 2, 1.5, 9999, "x86_64", "Linux"),
  };
  // Sorted by name (the default kind), the placeholder among them.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  EXPECT_EQ(cmd_StatusStrings, expected);
  EXPECT_EQ(cmd_Nmachines, 4);
  EXPECT_EQ(cmd_NallMachines, 4);
  EXPECT_EQ(all_machine_names.size(), 4u);
  EXPECT_EQ(HostSelectionParameters, 8);
  XmStringTable items = nullptr;
  int count = 0;
  XtVaGetValues(widget("*machine_status*list"), XmNitems, &items, XmNitemCount, &count, nullptr);
  EXPECT_EQ(count, 4);

  // With no machine reported, the first central manager's Down line is the only one.
  // Its architecture and system are the configuration's (for this machine, its own).
  list({});
  char* arch = xq_get_arch(self.c_str());
  char* opsys = xq_get_opsys(self.c_str());
  EXPECT_EQ(cmd_StatusStrings, (std::vector<std::string>{expected_line(self, "Down", 0, 0, "Down", 0, 0, 0, arch, opsys)}));
  free(arch);
  free(opsys);
  // The filter of machines not down shows no placeholder.
  HostSelectionParameters = 2;
  list({{"node2.example.org", "Busy", 1}});
  EXPECT_EQ(cmd_Nmachines, 1);
  EXPECT_EQ(cmd_NallMachines, 3);
}

TEST_F(MachineListTest, SortKindsAndTheUnknownOnes) {
  start({});
  HostSelectionParameters = 2;
  list({{"b", "Idle", 3, 0, 2, 1, 0.5, 10, "ppc64", "Tarnix"},
        {"a", "Busy", 1, 0, 9, 3, 2.5, 20, "x86_64", "Linux"},
        {"c", "Busy", 2, 0, 1, 2, 1.5, 5, "arm", "Linux"}});
  struct Case {
    int primary, secondary;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {0, -1, {"a", "b", "c"}},  {6, -1, {"a", "c", "b"}},  {7, -1, {"b", "c", "a"}},
      {8, 0, {"a", "c", "b"}},   {8, 10, {"c", "a", "b"}},  {9, -1, {"b", "c", "a"}},
      {10, -1, {"c", "b", "a"}}, {11, -1, {"c", "b", "a"}}, {12, 0, {"a", "c", "b"}},
      {14, -1, {"c", "b", "a"}}, {15, 0, {"a", "b", "c"}},  {16, -1, {"c", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.primary) + "/" + std::to_string(c.secondary));
    cmdResortMachineList(0, -1);
    cmdResortMachineList(16, 16);
    // Kind 16 keeps the order before it: the name order here, reversed by hand.
    std::reverse(cmd_StatusList.begin(), cmd_StatusList.end());
    cmdResortMachineList(c.primary, c.secondary);
    std::vector<std::string> names;
    for (const StatusLine* line : cmd_StatusList) names.push_back(line->name);
    EXPECT_EQ(names, c.order);
    ASSERT_EQ(cmd_StatusStrings.size(), 3u);
    EXPECT_EQ(cmd_StatusStrings[0].substr(0, 1), names[0]);
  }
  size_t before = window_text().size();
  cmdResortMachineList(18, -1);
  EXPECT_NE(window_text().find("4076-074 Unrecognized primary machine sort request: 18.\n", before), std::string::npos);
  EXPECT_EQ(cmd_StatusStrings.size(), 3u);
  cmdResortMachineList(0, 13);
  EXPECT_NE(window_text().find("4076-075 Unrecognized secondary machine sort request: 13.\n", before),
            std::string::npos);
}

// Wide and hidden columns: the line is cut at 255 characters; the header right-aligns the
// numeric headings.
TEST_F(MachineListTest, WideColumnsAreCutAndHeadingsAligned) {
  start({"-xrm", "*mach_name_len: 200", "-xrm", "*mach_arch_len: 200", "-xrm", "*mach_cpu_len: 6"});
  HostSelectionParameters = 2;
  list({{std::string(300, 'n'), "Idle"}});
  ASSERT_EQ(cmd_StatusStrings.size(), 1u);
  EXPECT_EQ(cmd_StatusStrings[0].size(), kMachineLineMax);
  std::string header = format_status_gui(nullptr);
  EXPECT_LE(header.size(), kMachineLineMax);
  EXPECT_NE(header.find("   CPUs Schedd  InQ Act Startd"), std::string::npos) << header;
}

// No central manager listening: the start-up's listings fail with 4076-046 and 4076-058 and the
// machine list holds the first central manager's Down line.
TEST_F(MachineListTest, NoCentralManagerListening) {
  start({});
  EXPECT_NE(window_text().find("4076-046 Error receiving job data.\n"), std::string::npos) << window_text();
  EXPECT_EQ(cmd_Nprocs, 0);
  EXPECT_NE(window_text().find("4076-058 Error receiving machine data.\n"), std::string::npos) << window_text();
  ASSERT_EQ(cmd_StatusList.size(), 1u);
  EXPECT_EQ(cmd_StatusList[0]->name, config_info.cm_first);
  EXPECT_EQ(cmd_StatusList[0]->startd_state, "Down");
  EXPECT_EQ(cmd_StatusList[0]->schedd_state, "Down");
}

// Failed query creations: the first reconfigures and retries after 5 s, the next only reports; a
// listing that got a query lets the next failure reconfigure again.
TEST_F(MachineListTest, FailedQueriesReconfigureOnceAndRetry) {
  start({});
  const std::string self = this_host();
  const std::string again = "4076-049 Could not connect to the central manager on " + self +
                            ". Will reconfig xqmill and retry.\n";
  const std::string later = "4076-050 Could not connect to the central manager on " + self + ". Will retry later.\n";
  auto count = [](const std::string& piece) {
    std::string text = window_text();
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
    return n;
  };
  xq_fail_next_queries(2);
  HostRefresh();
  EXPECT_EQ(count(again), 1);
  EXPECT_EQ(count("4076-058 Error receiving machine data.\n") >= 1, true);
  EXPECT_EQ(cmd_StatusStrings.size(), 1u);  // the first central manager's Down line
  // The retry 5 s later fails too and only reports.
  ASSERT_TRUE(pump_until([&] { return count(later) == 1; }));
  EXPECT_EQ(count(again), 1);
  list({{self}});
  xq_fail_next_queries(1);
  HostRefresh();
  EXPECT_EQ(count(again), 2);
  EXPECT_EQ(count(later), 1);
}

// With the cluster-technology security the reply's administrator flag decides: the first listing
// whose flag is 0 greys both Admin cascades, one whose flag is 1 makes them sensitive again.
TEST_F(MachineListTest, AdministratorFlagOfTheReplyUnderHcsec) {
  keywords_["SECURITY_MECHANISM"] = "HCSEC";
  keywords_["SEC_ADMIN_GROUP"] = "secadm";
  keywords_["SEC_SERVICES_GROUP"] = "secsvc";
  start({});
  Widget jobs_admin = widget("toppane.job_status.menubar.Admin");
  Widget machines_admin = widget("toppane.machine_status.menubar.Admin");
  ASSERT_NE(jobs_admin, nullptr);
  EXPECT_EQ(config_info.is_admin, 1);
  list({{this_host()}}, 0);
  EXPECT_FALSE(XtIsSensitive(jobs_admin));
  EXPECT_FALSE(XtIsSensitive(machines_admin));
  EXPECT_EQ(Is_Marbek_Administrator, 0);
  list({{this_host()}}, 1);
  EXPECT_TRUE(XtIsSensitive(jobs_admin));
  EXPECT_TRUE(XtIsSensitive(machines_admin));
  EXPECT_EQ(this_user.administrator, 1);
}

}  // namespace
}  // namespace gui_test
