// The interface's library in the test process: resources and their corrections, the main window's
// widget tree of both builds, the message window, the configuration bridge and the list refresh.
#include <gtest/gtest.h>

#include <Xm/List.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <grp.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Bridge.h"
#include "InProcess.h"
#include "ListHeaders.h"
#include "MainWindow.h"
#include "MessageWindow.h"
#include "Messages.h"

namespace gui_test {
namespace {

struct ResourceCase {
  const char* name;
  std::vector<std::string> arguments;
  int* value;
  int expected;
  const char* message;  // in what start-up printed; "" for none
};

int& job_sort() { return JobSortParametersPrimary; }
int& machine_sort() { return MachineSortParametersPrimary; }
int& job_filter() { return app_data.job_filter; }
int& jobid_len() { return *reinterpret_cast<int*>(&JobColumnLen[JOB_ID]); }
int& job_dh_len() { return *reinterpret_cast<int*>(&JobColumnLen[JOB_DH]); }

class ResourceTest : public InProcess, public ::testing::WithParamInterface<int> {};

const std::vector<ResourceCase>& resource_cases() {
  static const std::vector<ResourceCase> cases = {
      {"job_sort state", {"-job_sort", "state"}, &job_sort(), 8, ""},
      {"machine_sort startd", {"-machine_sort", "startd"}, &machine_sort(), 8, ""},
      {"machine_sort bogus", {"-machine_sort", "bogus"}, &machine_sort(), 0,
       "xqmill: The sort specification bogus is not valid so the default, name, is used.\n"},
      {"job_filter nope", {"-job_filter", "nope"}, &job_filter(), 9,
       "xqmill: The job filter nope is not valid so the default, all jobs, is used.\n"},
      {"jobid_len 10", {"-xrm", "*jobid_len: 10"}, &jobid_len(), 24,
       "xqmill: 4076-038 value of jobid_len is not valid, resetting from 10 to 24.\n"},
      {"job_dh_len 0", {"-xrm", "*job_dh_len: 0"}, &job_dh_len(), 0, ""},
      {"job_dh_len 5", {"-xrm", "*job_dh_len: 5"}, &job_dh_len(), 11,
       "xqmill: 4076-038 value of job_dh_len is not valid, resetting from 5 to 11.\n"},
  };
  return cases;
}

TEST_P(ResourceTest, ConvertsAndCorrects) {
  const ResourceCase& c = resource_cases()[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(c.name);
  start(c.arguments);
  EXPECT_EQ(*c.value, c.expected);
  EXPECT_NE((started_out + started_err).find(c.message), std::string::npos) << started_out << started_err;
}

INSTANTIATE_TEST_SUITE_P(Cases, ResourceTest, ::testing::Range(0, 7));

class MainWindowTest : public InProcess {};

TEST_F(MainWindowTest, ShortHeadingWidthIsReportedAndCutInTheHeader) {
  start({"-xrm", "*job_owner_len: 3"});
  EXPECT_NE(started_err.find("xqmill: The length of label Owner is shortened to 3 (job_owner_len).\n"),
            std::string::npos)
      << started_err;
  std::string header = job_header_line();
  EXPECT_NE(header.find(" Own "), std::string::npos) << header;
  EXPECT_EQ(header.find("Owne"), std::string::npos) << header;
}

TEST_F(MainWindowTest, FullBuildHasTheWindowsHeadingsAndMenus) {
  start({});
  for (const char* path : {"toppane.job_status", "toppane.machine_status", "toppane.message_area",
                           "toppane.job_status.title", "toppane.job_status.menubar",
                           "toppane.job_status.scrheadings.headings", "toppane.message_area.menubar"}) {
    EXPECT_NE(widget(path), nullptr) << path;
  }
  char* heading = XmTextFieldGetString(widget("toppane.job_status.scrheadings.headings"));
  EXPECT_EQ(std::string(heading), "Id | Name" + std::string(15, ' ') + " Owner     " + " Submitted  " + " ST" + " PRI" +
                                      " Class       " + " Running On ");
  XtFree(heading);
  heading = XmTextFieldGetString(widget("toppane.machine_status.scrheadings.headings"));
  EXPECT_EQ(std::string(heading), "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys    ");
  XtFree(heading);
  Widget bar = widget("toppane.job_status.menubar");
  Widget help = nullptr;
  XtVaGetValues(bar, XmNmenuHelpWidget, &help, nullptr);
  EXPECT_EQ(help, widget("toppane.job_status.menubar.Help"));
  EXPECT_NE(widget("toppane.job_status.menubar.Admin"), nullptr);
  EXPECT_NE(widget("toppane.machine_status.menubar.Actions"), nullptr);
  EXPECT_FALSE(XtIsSensitive(widget("toppane.job_status.menubar.userJob")));
  EXPECT_TRUE(XtIsSensitive(widget("toppane.job_status.menubar.Admin")));  // root is in QMILL_ADMIN
  tkSensitizeAdmin(false);
  EXPECT_FALSE(XtIsSensitive(widget("toppane.machine_status.menubar.Admin")));
}

TEST_F(MainWindowTest, TitleAreasHaveTheirPaneColours) {
  start({});
  Display* display = XtDisplay(toplevel);
  struct Pane {
    const char* title;
    const char* colour;
  } panes[] = {{"toppane.job_status.title", "steelblue"},
               {"toppane.machine_status.title", "cadetblue"},
               {"toppane.message_area.title", "dodgerblue"}};
  Colormap colours = DefaultColormap(display, DefaultScreen(display));
  for (const Pane& pane : panes) {
    Widget title = widget(pane.title);
    ASSERT_NE(title, nullptr) << pane.title;
    XImage* image = XGetImage(display, XtWindow(title), 3, 3, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    XColor shown;
    shown.pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    XQueryColor(display, colours, &shown);
    XColor wanted;
    ASSERT_TRUE(XParseColor(display, colours, pane.colour, &wanted));
    EXPECT_EQ(shown.red >> 8, wanted.red >> 8) << pane.colour;
    EXPECT_EQ(shown.green >> 8, wanted.green >> 8) << pane.colour;
    EXPECT_EQ(shown.blue >> 8, wanted.blue >> 8) << pane.colour;
  }
}

TEST_F(MainWindowTest, ReducedBuildHasNoAdminMenusAndNoMachineActions) {
  start({}, GuiBuild::Reduced);
  EXPECT_EQ(widget("toppane.job_status.menubar.Admin"), nullptr);
  EXPECT_EQ(widget("toppane.machine_status.menubar.Admin"), nullptr);
  EXPECT_EQ(widget("toppane.machine_status.menubar.Actions"), nullptr);
  EXPECT_NE(widget("toppane.job_status.menubar.Actions"), nullptr);
}

class MessageWindowTest : public InProcess {
 protected:
  static std::string window_text() {
    char* text = XmTextGetString(message_area.text);
    std::string copy = text;
    XtFree(text);
    return copy;
  }
};

TEST_F(MessageWindowTest, TextBeforeTheWindowGoesToStandardErrorUnchanged) {
  catch_output();
  xmarbek_dprintf("100% of %s\n");
  release_output();
  EXPECT_EQ(started_err, "100% of %s\n");
}

TEST_F(MessageWindowTest, TrimsWholeLinesFromTheTopPastTheMaximum) {
  start({"-messageWindowMax", "100"});
  tkAddText(&message_area, nullptr, 0);
  std::string line = std::string(39, 'a') + "\n";  // 40 characters
  tkAddText(&message_area, line.c_str(), -1);
  tkAddText(&message_area, (std::string(39, 'b') + "\n").c_str(), -1);
  tkAddText(&message_area, "short\n", -1);
  EXPECT_EQ(message_area.length, 86);
  // 86 + 40 > 100: everything up to the first line end at or after position 40 goes.
  tkAddText(&message_area, (std::string(39, 'c') + "\n").c_str(), -1);
  EXPECT_EQ(window_text(), "short\n" + std::string(39, 'c') + "\n");
  EXPECT_EQ(message_area.length, 46);
  // A last line without a line end past the new text's length stays whole.
  tkAddText(&message_area, nullptr, 0);
  std::string long_tail(95, 'x');
  tkAddText(&message_area, long_tail.c_str(), -1);
  tkAddText(&message_area, "0123456789\n", -1);
  EXPECT_EQ(window_text(), long_tail + "0123456789\n");
}

TEST_F(MessageWindowTest, UnwritableLogIsReportedPerMessageAndTheWindowStillShowsIt) {
  start({});
  message_area.log_stream = fopen("/dev/full", "w");
  ASSERT_NE(message_area.log_stream, nullptr);
  message_area.logging = 1;
  catch_output();
  tkAddText(&message_area, "first\n", -1);
  tkAddText(&message_area, "second\n", -1);
  release_output();
  EXPECT_EQ(started_err, "Cannot write log file! errno = 28\nCannot write log file! errno = 28\n");
  EXPECT_NE(window_text().find("first\nsecond\n"), std::string::npos);
  message_area.logging = 0;
  fclose(message_area.log_stream);
  message_area.log_stream = nullptr;
}

class BridgeTest : public InProcess {};

TEST_F(BridgeTest, UserInListCases) {
  struct Case {
    std::vector<std::string> include, exclude;
    const char* user;
    int allowed;
  } cases[] = {
      {{}, {}, "anna", 1},         {{"anna"}, {}, "anna", 1},      {{"bert"}, {}, "anna", 1},
      {{}, {"anna"}, "anna", 0},   {{"anna"}, {"anna"}, "anna", 1}, {{"bert"}, {"anna"}, "anna", 0},
      {{"Anna"}, {"anna"}, "anna", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xq_userInList(c.user, c.include, c.exclude), c.allowed) << c.user;
  }
}

TEST_F(BridgeTest, UnixGroupWordAdmitsTheGroupsMembers) {
  std::string group, member;
  setgrent();
  for (struct group* entry = getgrent(); entry != nullptr && group.empty(); entry = getgrent()) {
    if (entry->gr_mem[0] != nullptr) {
      group = entry->gr_name;
      member = entry->gr_mem[0];
    }
  }
  endgrent();
  if (group.empty()) GTEST_SKIP() << "no Unix group with members here";
  EXPECT_EQ(xq_userInGroup(member.c_str(), group.c_str(), {"Unix_Group"}, {member}), 1);
  EXPECT_EQ(xq_userInGroup(member.c_str(), group.c_str(), {"someone"}, {member, "Unix_Group"}), 0);
  EXPECT_EQ(xq_userInGroup("nobody-at-all", group.c_str(), {"Unix_Group"}, {"nobody-at-all"}), 0);
}

TEST_F(BridgeTest, ConfigurationRecordAndUserRights) {
  std::string host = this_host();
  keywords_["MACHINE_LIST_ORDER"] = "";
  keywords_.erase("MACHINE_LIST_ORDER");
  admin_ = "[machine " + host + "]\ncentral_manager = true\nschedd_host = true\n" +
           "[machine m2.example]\nschedd_host = true\nSCHEDD_RUNS_HERE = false\n" +
           "[machine m3.example]\nSCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = false\n" +
           "[class open]\n" + "[class mine]\nadmin = root\ninclude_users = someone\nexclude_users = root\n" +
           "[group staff]\nadmin = root\n";
  start({});
  ASSERT_NE(config_info.cm_first, nullptr);
  EXPECT_EQ(std::string(config_info.cm_first), host);
  EXPECT_EQ(config_info.is_admin, 1);
  ASSERT_EQ(config_info.machine_count, 2);
  EXPECT_EQ(std::string(config_info.machines[0]), host);
  EXPECT_EQ(std::string(config_info.machines[1]), "m2.example");
  ASSERT_EQ(config_info.schedd_count, 1);
  EXPECT_EQ(std::string(config_info.schedd_hosts[0]), host);
  EXPECT_EQ(config_info.resource_use, 1);
  EXPECT_EQ(this_user.class_admin, 1);
  std::vector<std::string> classes(this_user.classes, this_user.classes + this_user.class_count);
  EXPECT_NE(std::find(classes.begin(), classes.end(), "open"), classes.end());
  EXPECT_EQ(std::find(classes.begin(), classes.end(), "mine"), classes.end());
  std::vector<std::string> admin_classes(this_user.admin_classes, this_user.admin_classes + this_user.admin_class_count);
  EXPECT_EQ(admin_classes, std::vector<std::string>{"mine"});
  EXPECT_EQ(this_user.group_admin, 1);
}

TEST_F(BridgeTest, LocalMachineArchitectureAndSystemComeFromTheMachine) {
  start({});
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  char* arch = xq_get_arch(this_host().c_str());
  char* opsys = xq_get_opsys(this_host().c_str());
  EXPECT_STREQ(arch, names.machine);
  EXPECT_STRNE(opsys, "");
  free(arch);
  free(opsys);
  char* unknown = xq_get_arch("no-such-machine.invalid");
  EXPECT_STREQ(unknown, "");
  free(unknown);
}

TEST_F(BridgeTest, HcsecMakesEveryUserAnAdministrator) {
  keywords_["QMILL_ADMIN"] = "somebody_else";
  keywords_["SECURITY_MECHANISM"] = "HCSEC";
  keywords_["SEC_ADMIN_GROUP"] = "secadm";
  keywords_["SEC_SERVICES_GROUP"] = "secsvc";
  start({});
  EXPECT_EQ(config_info.is_admin, 1);
}

TEST_F(BridgeTest, NoAdministratorWithoutTheAdminList) {
  keywords_["QMILL_ADMIN"] = "somebody_else";
  start({});
  EXPECT_EQ(config_info.is_admin, 0);
  EXPECT_FALSE(XtIsSensitive(widget("toppane.job_status.menubar.Admin")));
}

class ListRefreshTest : public InProcess {
 protected:
  static std::vector<int> selected_positions(Widget list) {
    int* positions = nullptr;
    int count = 0;
    std::vector<int> result;
    if (XmListGetSelectedPos(list, &positions, &count)) {
      result.assign(positions, positions + count);
      XtFree(reinterpret_cast<char*>(positions));
    }
    return result;
  }
};

TEST_F(ListRefreshTest, EqualFirstWordsKeepTheirOwnSelections) {
  start({});
  char* lines[] = {const_cast<char*>("host.1.preproces- R"), const_cast<char*>("host.1.preproces- I"), nullptr};
  char* keys[] = {const_cast<char*>("host.1.preprocess_a"), const_cast<char*>("host.1.preprocess_b"), nullptr};
  tkListRefresh(job_status, lines, 2, keys);
  XmListSelectPos(job_status, 2, False);
  tkGetSelectedItems(job_status, lines);
  ASSERT_EQ(cmd_N_SelectedItems, 1);
  EXPECT_EQ(cmd_SelectedItems[0], 1);
  // The second step moves to the top: its own line stays selected, not the first equal one.
  char* moved[] = {lines[1], lines[0], nullptr};
  char* moved_keys[] = {keys[1], keys[0], nullptr};
  tkListRefresh(job_status, moved, 2, moved_keys);
  EXPECT_EQ(selected_positions(job_status), std::vector<int>{1});
  // A vanished line is no longer selected.
  char* rest[] = {lines[0], nullptr};
  char* rest_keys[] = {keys[0], nullptr};
  tkListRefresh(job_status, rest, 1, rest_keys);
  EXPECT_TRUE(selected_positions(job_status).empty());
}

TEST_F(ListRefreshTest, ShrunkListBelowTheOldTopShowsItsLastPage) {
  start({});
  std::vector<std::string> texts;
  for (int i = 0; i < 60; i++) texts.push_back("machine" + std::to_string(i) + ".example Avail");
  std::vector<char*> lines;
  for (std::string& text : texts) lines.push_back(text.data());
  lines.push_back(nullptr);
  tkListRefresh(machine_status, lines.data(), 60);
  XmListSetPos(machine_status, 50);
  int visible = 0;
  XtVaGetValues(machine_status, XmNvisibleItemCount, &visible, nullptr);
  tkListRefresh(machine_status, lines.data(), 20);
  int top = 0;
  XtVaGetValues(machine_status, XmNtopItemPosition, &top, nullptr);
  EXPECT_EQ(top, std::max(1, 20 - visible + 1));
  // A position past the lines ends the selection table with 4076-001.
  XmListSelectPos(machine_status, 20, False);
  lines[10] = nullptr;
  tkGetSelectedItems(machine_status, lines.data());
  EXPECT_EQ(cmd_N_SelectedItems, 0);
  char* shown = XmTextGetString(message_area.text);
  EXPECT_NE(std::string(shown).find("4076-001 Cannot not find the selected items\n"), std::string::npos) << shown;
  XtFree(shown);
}

}  // namespace
}  // namespace gui_test
