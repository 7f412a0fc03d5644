// The interface's library in the test process: resources and their corrections, the main window's
// widget tree of both builds, the message window, the configuration bridge and the list refresh.
#include <gtest/gtest.h>

#include <Xm/List.h>
#include <Xm/RowColumn.h>
#include <Xm/Text.h>
#include <Xm/TextF.h>
#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Bridge.h"
#include "CmdUtil.h"
#include "Dialogs.h"
#include "GroupDefault.h"
#include "InProcess.h"
#include "ListHeaders.h"
#include "MainWindow.h"
#include "MessageWindow.h"
#include "Messages.h"
#include "TextUtilities.h"

namespace gui_test {
namespace {

// One start-up run with command line arguments and what must come of it. The value is held as a
// pointer because the table is built before start() runs; it is read only afterwards, so it must
// point at storage that lives for the whole process.
struct ResourceCase {
  const char* name;
  std::vector<std::string> arguments;
  int* value;
  int expected;
  const char* message;  // in what start-up printed; "" for none
};

// These accessors give the table references to globals, so that taking an address with & yields
// the live setting and not a copy of it.
int& job_sort() { return JobSortParametersPrimary; }
int& machine_sort() { return MachineSortParametersPrimary; }
int& job_filter() { return app_data.job_filter; }
// The column table's entry is read through an int pointer, so its type must keep the size and
// representation of an int for this and job_dh_len() to read the right number.
int& jobid_len() { return *reinterpret_cast<int*>(&JobColumnLen[JOB_ID]); }
int& job_dh_len() { return *reinterpret_cast<int*>(&JobColumnLen[JOB_DH]); }

// The test parameter is an index into resource_cases(), not the case itself.
class ResourceTest : public InProcess, public ::testing::WithParamInterface<int> {};

const std::vector<ResourceCase>& resource_cases() {
  // Built on the first call and kept, so references into it stay valid. The two column widths show
  // different rules: jobid_len 10 is raised to 24 with a message, while job_dh_len takes 0
  // silently but raises 5 to 11.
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
  // Both streams are joined, so a case need not say which one carries its message. An empty
  // message is found at position 0 of any string, so for those rows this check passes whatever was
  // printed.
  EXPECT_NE((started_out + started_err).find(c.message), std::string::npos) << started_out << started_err;
}

// Range leaves out its end, so this runs indexes 0 to 6, one for each row of the table. A new row
// needs a higher end here or it is not run; an end past the table would index outside the vector.
INSTANTIATE_TEST_SUITE_P(Cases, ResourceTest, ::testing::Range(0, 7));

class MainWindowTest : public InProcess {};

TEST_F(MainWindowTest, ShortHeadingWidthIsReportedAndCutInTheHeader) {
  start({"-xrm", "*job_owner_len: 3"});
  EXPECT_NE(started_err.find("xqmill: The length of label Owner is shortened to 3 (job_owner_len).\n"),
            std::string::npos)
      << started_err;
  // With a width of 3, Owner keeps its first three letters. The blanks around Own show that the
  // column ends there, and the search for Owne catches a cut that comes one letter too late.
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
  // XmTextFieldGetString hands over an allocated copy, which has to go back through XtFree before
  // the pointer is used for the second heading.
  char* heading = XmTextFieldGetString(widget("toppane.job_status.scrheadings.headings"));
  // The first heading is 9 characters and 15 blanks, 24 in all, the same width that jobid_len is
  // reset to in the resource cases. A change to a default column width has to be followed in these
  // exact strings.
  EXPECT_EQ(std::string(heading), "Id | Name" + std::string(15, ' ') + " Owner     " + " Submitted  " + " ST" + " PRI" +
                                      " Class       " + " Running On ");
  XtFree(heading);
  heading = XmTextFieldGetString(widget("toppane.machine_status.scrheadings.headings"));
  EXPECT_EQ(std::string(heading), "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys    ");
  XtFree(heading);
  Widget bar = widget("toppane.job_status.menubar");
  // XmNmenuHelpWidget is the button that Motif sets apart at the end of a menu bar. Merely having
  // a child named Help would not place it there, so the resource itself is compared.
  Widget help = nullptr;
  XtVaGetValues(bar, XmNmenuHelpWidget, &help, nullptr);
  EXPECT_EQ(help, widget("toppane.job_status.menubar.Help"));
  EXPECT_NE(widget("toppane.job_status.menubar.Admin"), nullptr);
  EXPECT_NE(widget("toppane.machine_status.menubar.Actions"), nullptr);
  EXPECT_FALSE(XtIsSensitive(widget("toppane.job_status.menubar.userJob")));
  EXPECT_TRUE(XtIsSensitive(widget("toppane.job_status.menubar.Admin")));  // root is in QMILL_ADMIN
  // The switch is thrown from the job window's point of view but checked on the machine window's
  // menu bar, which shows that it is not limited to one pane.
  tkSensitizeAdmin(false);
  EXPECT_FALSE(XtIsSensitive(widget("toppane.machine_status.menubar.Admin")));
}

// Reads the colour back from the screen instead of asking the widget for its background, so it
// checks what is really painted.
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
    // One pixel, three in from the top left corner, is fetched. XGetImage on a window needs it to
    // be viewable, or the server answers with a BadMatch error, so start() must have mapped the
    // main window by now.
    XImage* image = XGetImage(display, XtWindow(title), 3, 3, 1, 1, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    XColor shown;
    // The pixel value is only an index or bit pattern of the visual. It is copied out before the
    // image is destroyed, and XQueryColor then turns it into red, green and blue.
    shown.pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    XQueryColor(display, colours, &shown);
    XColor wanted;
    ASSERT_TRUE(XParseColor(display, colours, pane.colour, &wanted));
    // X gives 16 bits for each colour part, while the screen may keep fewer. Only the upper 8 bits
    // are compared: a red of 0x4646 counts as 0x46, so rounding in the low byte does not fail the
    // test.
    EXPECT_EQ(shown.red >> 8, wanted.red >> 8) << pane.colour;
    EXPECT_EQ(shown.green >> 8, wanted.green >> 8) << pane.colour;
    EXPECT_EQ(shown.blue >> 8, wanted.blue >> 8) << pane.colour;
  }
}

// The job window keeps its Actions menu in this build; only the machine window loses it. The last
// check also shows that the null results before it are not due to a menu bar that was never made.
TEST_F(MainWindowTest, ReducedBuildHasNoAdminMenusAndNoMachineActions) {
  start({}, GuiBuild::Reduced);
  EXPECT_EQ(widget("toppane.job_status.menubar.Admin"), nullptr);
  EXPECT_EQ(widget("toppane.machine_status.menubar.Admin"), nullptr);
  EXPECT_EQ(widget("toppane.machine_status.menubar.Actions"), nullptr);
  EXPECT_NE(widget("toppane.job_status.menubar.Actions"), nullptr);
}

class MessageWindowTest : public InProcess {};

// There is no start() here, so no message window exists yet. The percent signs show that the text
// is not taken as a format: %s would otherwise ask for an argument that was not passed.
TEST_F(MessageWindowTest, TextBeforeTheWindowGoesToStandardErrorUnchanged) {
  catch_output();
  xmarbek_dprintf("100% of %s\n");
  release_output();
  EXPECT_EQ(started_err, "100% of %s\n");
}

TEST_F(MessageWindowTest, TrimsWholeLinesFromTheTopPastTheMaximum) {
  start({"-messageWindowMax", "100"});
  // A null text empties the window and its count, so what start-up wrote does not enter the sums
  // below.
  tkAddText(&message_area, nullptr, 0);
  std::string line = std::string(39, 'a') + "\n";  // 40 characters
  // A length of -1 stands for the whole string up to its terminating zero.
  tkAddText(&message_area, line.c_str(), -1);
  tkAddText(&message_area, (std::string(39, 'b') + "\n").c_str(), -1);
  tkAddText(&message_area, "short\n", -1);
  EXPECT_EQ(message_area.length, 86);
  // 86 + 40 > 100: everything up to the first line end at or after position 40 goes.
  tkAddText(&message_area, (std::string(39, 'c') + "\n").c_str(), -1);
  // The first line end is at position 39, just short of 40, so the cut runs on to the one at 79
  // and both long lines go: 86 - 80 + 40 = 46 characters remain.
  EXPECT_EQ(window_text(), "short\n" + std::string(39, 'c') + "\n");
  EXPECT_EQ(message_area.length, 46);
  // A last line without a line end past the new text's length stays whole.
  tkAddText(&message_area, nullptr, 0);
  // 95 + 11 = 106 is over the maximum of 100, but there is no line end at or after position 11 to
  // cut at. Nothing is removed and the window holds more than its maximum.
  std::string long_tail(95, 'x');
  tkAddText(&message_area, long_tail.c_str(), -1);
  tkAddText(&message_area, "0123456789\n", -1);
  EXPECT_EQ(window_text(), long_tail + "0123456789\n");
}

TEST_F(MessageWindowTest, UnwritableLogIsReportedPerMessageAndTheWindowStillShowsIt) {
  start({});
  // On Linux /dev/full opens normally but refuses every write with ENOSPC, which is errno 28. The
  // failure therefore shows up when a message is written out, not when the log is opened.
  message_area.log_stream = fopen("/dev/full", "w");
  ASSERT_NE(message_area.log_stream, nullptr);
  message_area.logging = 1;
  // Output is caught only from here, after start(), so the exact comparison below sees the two
  // reports and nothing from start-up.
  catch_output();
  tkAddText(&message_area, "first\n", -1);
  tkAddText(&message_area, "second\n", -1);
  release_output();
  EXPECT_EQ(started_err, "Cannot write log file! errno = 28\nCannot write log file! errno = 28\n");
  EXPECT_NE(window_text().find("first\nsecond\n"), std::string::npos);
  // Logging is switched off before the stream is closed and the pointer cleared, so that later
  // text is not written to a closed stream.
  message_area.logging = 0;
  fclose(message_area.log_stream);
  message_area.log_stream = nullptr;
}

TEST_F(MessageWindowTest, TextRefreshShowsTheLinesJoined) {
  start({});
  // The null entry ends the array, as no count is passed. The lines are put together as they
  // stand: the line break after one is its own, and two gets none.
  char* lines[] = {const_cast<char*>("one\n"), const_cast<char*>("two"), nullptr};
  tkTextRefresh(message_area.text, lines);
  EXPECT_EQ(window_text(), "one\ntwo");
}

class BridgeTest : public InProcess {};

// The include list is looked at first and wins: a user on both lists is allowed. The exclude list
// then refuses, and a user on neither is allowed, even when the include list names others. Names
// are compared with case, so Anna does not rescue anna from the exclude list.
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
  // Looks for the first group that lists a member. gr_mem holds only members named in the group
  // entry, not users who have it as their primary group, so it may well be empty. The names are
  // copied because getgrent reuses its storage.
  for (struct group* entry = getgrent(); entry != nullptr && group.empty(); entry = getgrent()) {
    if (entry->gr_mem[0] != nullptr) {
      group = entry->gr_name;
      member = entry->gr_mem[0];
    }
  }
  endgrent();
  if (group.empty()) GTEST_SKIP() << "no Unix group with members here";
  // The word in the include list admits a member even though the exclude list names that user. In
  // the exclude list alone it admits nobody, and it does not help a user outside the group.
  EXPECT_EQ(xq_userInGroup(member.c_str(), group.c_str(), {"Unix_Group"}, {member}), 1);
  EXPECT_EQ(xq_userInGroup(member.c_str(), group.c_str(), {"someone"}, {member, "Unix_Group"}), 0);
  EXPECT_EQ(xq_userInGroup("nobody-at-all", group.c_str(), {"Unix_Group"}, {"nobody-at-all"}), 0);
}

TEST_F(BridgeTest, ConfigurationRecordAndUserRights) {
  std::string host = this_host();
  keywords_["MACHINE_LIST_ORDER"] = "";
  keywords_.erase("MACHINE_LIST_ORDER");
  // The administration text must be complete before start(), which reads it. The machines differ
  // in what they run: m2 is a schedd host that runs no schedd, and m3 runs neither daemon.
  admin_ = "[machine " + host + "]\ncentral_manager = true\nschedd_host = true\n" +
           "[machine m2.example]\nschedd_host = true\nSCHEDD_RUNS_HERE = false\n" +
           "[machine m3.example]\nSCHEDD_RUNS_HERE = false\nSTARTD_RUNS_HERE = false\n" +
           "[class open]\n" + "[class mine]\nadmin = root\ninclude_users = someone\nexclude_users = root\n" +
           "[group staff]\nadmin = root\n";
  start({});
  ASSERT_NE(config_info.cm_first, nullptr);
  EXPECT_EQ(std::string(config_info.cm_first), host);
  EXPECT_EQ(config_info.is_admin, 1);
  // m3 is left out because it runs neither a schedd nor a startd. m2 still counts as a machine,
  // but SCHEDD_RUNS_HERE = false outweighs its schedd_host = true, so the schedd list below has
  // one entry.
  ASSERT_EQ(config_info.machine_count, 2);
  EXPECT_EQ(std::string(config_info.machines[0]), host);
  EXPECT_EQ(std::string(config_info.machines[1]), "m2.example");
  ASSERT_EQ(config_info.schedd_count, 1);
  EXPECT_EQ(std::string(config_info.schedd_hosts[0]), host);
  EXPECT_EQ(config_info.resource_use, 1);
  EXPECT_EQ(this_user.class_admin, 1);
  std::vector<std::string> classes(this_user.classes, this_user.classes + this_user.class_count);
  // Class open has no user lists and so is open to root. Class mine excludes root from use, yet
  // naming root as its admin still puts it among the classes root administers: the two rights are
  // worked out separately.
  EXPECT_NE(std::find(classes.begin(), classes.end(), "open"), classes.end());
  EXPECT_EQ(std::find(classes.begin(), classes.end(), "mine"), classes.end());
  std::vector<std::string> admin_classes(this_user.admin_classes, this_user.admin_classes + this_user.admin_class_count);
  EXPECT_EQ(admin_classes, std::vector<std::string>{"mine"});
  EXPECT_EQ(this_user.group_admin, 1);
}

// A multicluster: the local cluster's name, and every cluster's with the local one first.
TEST_F(BridgeTest, TheMulticlusterNamesTheLocalClusterFirst) {
  // The local cluster stands second here, so its place at the front of the result comes from local
  // = true and not from the order of the sections. The other two keep their order.
  admin_ += "[cluster west]\ninbound_schedds = w1\n[cluster east]\nlocal = true\n[cluster north]\n";
  start({});
  ASSERT_NE(config_info.local_cluster, nullptr);
  EXPECT_STREQ(config_info.local_cluster, "east");
  std::vector<std::string> clusters(config_info.clusters, config_info.clusters + config_info.cluster_count);
  EXPECT_EQ(clusters, (std::vector<std::string>{"east", "west", "north"}));
}

TEST_F(BridgeTest, LocalMachineArchitectureAndSystemComeFromTheMachine) {
  start({});
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  // Both calls return strings that the caller must free. That holds for an unknown machine as
  // well, which gives an empty string and not null.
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
  // The administrator list names someone else, so is_admin can only come from the security
  // mechanism. The next test uses the same list without HCSEC and gets 0.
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
  // In the full build the Admin menu is still created for a user without the right; it is only
  // made insensitive.
  EXPECT_FALSE(XtIsSensitive(widget("toppane.job_status.menubar.Admin")));
}

// The default group of a user's section: a named group, the primary Unix group for "Unix_Group"
// in any case, none for a user whose section (and the default one) names none.
TEST_F(BridgeTest, DefaultGroupOfTheUsersSection) {
  // The lower-case spelling checks that the word is recognised in any case. If it were taken as a
  // plain group name, root would get unix_group back instead of the name of its primary group.
  admin_ += "[user root]\ndefault_group = unix_group\n[user nobody]\ndefault_group = dev\n";
  start({});
  struct passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  struct group* primary = getgrgid(root->pw_gid);
  ASSERT_NE(primary, nullptr);
  const std::pair<const char*, const char*> cases[] = {
      {"root", primary->gr_name}, {"nobody", "dev"}, {"daemon", nullptr}, {"no_such_user_here", nullptr}};
  for (const auto& [user, expected] : cases) {
    char* group = cmdGetGroupDefault(user);
    if (expected == nullptr) {
      EXPECT_EQ(group, nullptr) << user;
    } else {
      EXPECT_STREQ(group, expected) << user;
    }
    // free accepts null, so this one call serves both branches.
    free(group);
  }
  EXPECT_EQ(get_pwd_groupname("no_such_user_here"), nullptr);
}

class HelpViewerTest : public InProcess {
 protected:
  // A user's catalogue holding help topic 1, found through NLSPATH.
  void write_catalogue() {
    // The doubled backslashes leave \t and \n as escapes in the message source, and gencat turns
    // them into a tab and a line break. The text thus starts with blanks that the viewer must drop
    // from its title.
    std::string source = dir_.write("qmill.msg", "$set 35\n1 \\t  Jobs window\\nThe jobs window lists the steps.\n");
    std::string catalogue = dir_.file("qmill.cat");
    ASSERT_EQ(system(("gencat " + catalogue + " " + source).c_str()), 0);
    // catopen puts the catalogue's name in place of %N, so the search ends in the test's own
    // directory. This has to be set before the program opens its catalogue, hence before start().
    setenv("NLSPATH", dir_.file("%N").c_str(), 1);
  }
  // The title that XtVaGetValues returns belongs to the shell and is not freed here, unlike the
  // copy that XmTextGetString makes in shown().
  static std::string title() {
    char* text = nullptr;
    XtVaGetValues(help_window, XmNtitle, &text, nullptr);
    return text != nullptr ? text : "";
  }
  static std::string shown() {
    char* text = XmTextGetString(help_text);
    std::string copy = text;
    XtFree(text);
    return copy;
  }
};

TEST_F(HelpViewerTest, ShowsTheTopicTitledByItsFirstLineAndCloses) {
  write_catalogue();
  start({});
  EXPECT_EQ(help_window, nullptr);
  // The help of a title label (topic 1) reaches the viewer.
  XtCallCallbacks(widget("toppane.job_status.title"), XmNhelpCallback, nullptr);
  pump();
  ASSERT_NE(help_window, nullptr);
  EXPECT_TRUE(viewable(help_window));
  // The tab and blanks before the first line are dropped for the title only; the text below keeps
  // them.
  EXPECT_EQ(title(), "xqmill Help: Jobs window");
  EXPECT_EQ(shown(), "\t  Jobs window\nThe jobs window lists the steps.");
  // The insertion position is at the start, so a long topic is shown from its top and not from its
  // end.
  EXPECT_EQ(XmTextGetInsertionPosition(help_text), 0);
  EXPECT_EQ(XtNameToWidget(help_window, "pane.work_area.textSW.text"), help_text);

  // A topic in neither catalogue shows the default; the same window is used again.
  Widget shell = help_window;
  tkHelp(toplevel, 77);
  pump();
  EXPECT_EQ(help_window, shell);
  EXPECT_EQ(title(), "xqmill Help: The help panel is not available.");
  EXPECT_EQ(shown(), "The help panel is not available.");

  // Close pops the viewer down; the next help pops it up again.
  Widget close = XtNameToWidget(help_window, "pane.action_area.Close");
  ASSERT_NE(close, nullptr);
  press(close);
  // The window is unmapped by the X server some time after the button is pressed, so the test
  // handles events and looks again until it is gone.
  EXPECT_TRUE(eventually([&] {
    pump();
    return !viewable(help_window);
  }));
  XtCallCallbacks(help_text, XmNhelpCallback, nullptr);
  pump();
  EXPECT_TRUE(viewable(help_window));
}

TEST_F(HelpViewerTest, ActionAreaButtonsShareTheWidthAndAnEntryWithoutCallbackCloses) {
  start({});
  // A lambda converts to the plain function pointer of an Xt callback only if it captures nothing,
  // so the flag has to be static to be reached from it.
  static bool pressed = false;
  const ActionAreaItem items[] = {
      {"Apply", 0, [](Widget, XtPointer, XtPointer) { pressed = true; }, nullptr, 0},
      {"Cancel", 0, nullptr, nullptr, 0},
  };
  Widget work_area = tkCreate_Custom_Dialogue(toplevel, "custom", items, 2, true);
  // The function returns the innermost widget; the pane and the shell are reached through its
  // parents. Neither is on the screen until the caller has managed the work area and the pane and
  // popped the shell up.
  Widget pane = XtParent(work_area);
  Widget shell = XtParent(pane);
  XtManageChild(work_area);
  XtManageChild(pane);
  XtPopup(shell, XtGrabNone);
  pump();
  Widget form = XtNameToWidget(pane, "action_area");
  ASSERT_NE(form, nullptr);
  int base = 0;
  Widget default_button = nullptr;
  XtVaGetValues(form, XmNfractionBase, &base, XmNdefaultButton, &default_button, nullptr);
  EXPECT_EQ(base, 39);
  EXPECT_EQ(default_button, XtNameToWidget(form, "Apply"));
  // An entry with its own callback does not close the dialogue by itself, so the shell must still
  // be viewable here. Cancel has a null callback and gets the closing action instead.
  press(XtNameToWidget(form, "Apply"));
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(viewable(shell));
  press(XtNameToWidget(form, "Cancel"));
  EXPECT_TRUE(eventually([&] {
    pump();
    return !viewable(shell);
  }));
}

TEST_F(HelpViewerTest, ShellsPopUpCloseCentreAndDestroy) {
  start({});
  const ActionAreaItem items[] = {{"Close", 0, tkClose, nullptr, 0}};
  Widget work_area = tkCreate_Custom_Dialogue(toplevel, "custom", items, 1, true);
  Widget field = XtVaCreateManagedWidget("field", xmTextWidgetClass, work_area, XmNtopAttachment, XmATTACH_FORM,
                                         nullptr);
  Widget beside = XtVaCreateManagedWidget("beside", xmTextWidgetClass, work_area, nullptr);
  Widget pane = XtParent(work_area);
  Widget shell = XtParent(pane);
  XtManageChild(work_area);
  XtManageChild(pane);
  pump();
  tkRaise(nullptr, shell);
  pump();
  EXPECT_TRUE(viewable(shell));
  // The form attachments in one call: -1 leaves a side alone.
  tkSetAttachment(field, -1, 0, XmATTACH_POSITION, 50, XmATTACH_FORM, 0, XmATTACH_WIDGET,
                  reinterpret_cast<XtArgVal>(beside));
  // Xt writes as many bytes as the resource has to the address it is given. Attachments are
  // unsigned char in Motif, so these variables must have exactly that type; the same goes for
  // Position and Dimension further down.
  unsigned char top = 0, right = 0, bottom = 0, left = 0;
  int right_position = 0;
  Widget left_widget = nullptr;
  XtVaGetValues(field, XmNtopAttachment, &top, XmNrightAttachment, &right, XmNrightPosition, &right_position,
                XmNbottomAttachment, &bottom, XmNleftAttachment, &left, XmNleftWidget, &left_widget, nullptr);
  // The top is still XmATTACH_FORM from the creation of the field, which shows that -1 did not
  // touch it. The other pairs were passed in the order right, bottom, left.
  EXPECT_EQ(top, XmATTACH_FORM);
  EXPECT_EQ(right, XmATTACH_POSITION);
  EXPECT_EQ(right_position, 50);
  EXPECT_EQ(bottom, XmATTACH_FORM);
  EXPECT_EQ(left, XmATTACH_WIDGET);
  EXPECT_EQ(left_widget, beside);
  // Centred over the main window.
  center_me(toplevel, shell);
  Position main_x = 0, main_y = 0, x = 0, y = 0;
  XtTranslateCoords(toplevel, 0, 0, &main_x, &main_y);
  Dimension main_width = 0, main_height = 0, width = 0, height = 0;
  XtVaGetValues(toplevel, XmNwidth, &main_width, XmNheight, &main_height, nullptr);
  XtVaGetValues(shell, XmNx, &x, XmNy, &y, XmNwidth, &width, XmNheight, &height, nullptr);
  // With the main window at 100 and 800 wide, a shell 300 wide goes to 100 + 500 / 2 = 350. The
  // subtraction is done in int, so a shell wider than the main window gives a negative offset and
  // not a huge one.
  EXPECT_EQ(x, main_x + (main_width - width) / 2);
  EXPECT_EQ(y, main_y + (main_height - height) / 2);
  // The Close action pops the shell above the button down.
  press(XtNameToWidget(pane, "action_area.Close"));
  EXPECT_TRUE(eventually([&] {
    pump();
    return !viewable(shell);
  }));
  // Only a field inside the dialogue is passed, yet the whole custom shell is gone afterwards.
  tkDestroy(field, nullptr);
  pump();
  EXPECT_EQ(XtNameToWidget(toplevel, "custom"), nullptr);
}

// An empty unit means that the size has none, while null means that something follows the number
// which is not a unit. The unit must be a whole word, so mbx is refused, but words after it are
// ignored. Leading blanks give an empty number, although the unit is still found.
TEST(TextUtilitiesTest, UnitAndNumberOfASize) {
  struct Case {
    const char* text;
    const char* unit;  // null: no valid unit
    const char* number;
  } cases[] = {
      {"100", "", "100"},           {"100 mb", "mb", "100"},  {"100 mb and more", "mb", "100"},
      {"100xb", nullptr, "100"},    {"  5 w", "w", ""},    {"5kw", "kw", "5"},
      {"5 zb", nullptr, "5"},       {"5 mbx", nullptr, "5"},  {"7 b", "b", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char* unit = get_unit_value(c.text);
    if (c.unit == nullptr) {
      EXPECT_EQ(unit, nullptr);
    } else {
      ASSERT_NE(unit, nullptr);
      EXPECT_STREQ(unit, c.unit);
    }
    free(unit);
    char* number = get_int_value(c.text);
    EXPECT_STREQ(number, c.number);
    free(number);
  }
  // An array and not a pointer to a literal, because gsub changes the text in place. Each
  // underscore becomes one blank, so two in a row give two.
  char text[] = "a_b__c";
  gsub(text, '_', ' ');
  EXPECT_STREQ(text, "a b  c");
}

TEST(TextUtilitiesTest, GrowableListKeepsAZeroedSpareSlot) {
  int capacity = 0;
  auto* list = static_cast<char**>(gui_list_realloc(nullptr, 0, &capacity, 4, sizeof(char*)));
  // The first allocation makes room for one entry, not for the step of 4. Later calls add the
  // step: 1 + 3 = 4, then 4 + 2 = 6. The array has one slot more than the capacity, so list[1] may
  // be read here.
  EXPECT_EQ(capacity, 1);
  EXPECT_EQ(list[0], nullptr);
  EXPECT_EQ(list[1], nullptr);
  list[0] = strdup("first");
  list = static_cast<char**>(gui_list_realloc(list, 1, &capacity, 3, sizeof(char*)));
  EXPECT_EQ(capacity, 4);
  EXPECT_STREQ(list[0], "first");
  // The loop includes the index equal to the capacity, the spare slot, which keeps the list ended
  // by a null even when it is full.
  for (int i = 1; i <= capacity; i++) EXPECT_EQ(list[i], nullptr) << i;
  list[1] = strdup("second");
  // Grown with fewer entries used than its capacity: everything after them is zeroed, up to the
  // new spare slot.
  list = static_cast<char**>(gui_list_realloc(list, 2, &capacity, 2, sizeof(char*)));
  EXPECT_EQ(capacity, 6);
  EXPECT_STREQ(list[1], "second");
  for (int i = 2; i <= capacity; i++) EXPECT_EQ(list[i], nullptr) << i;
  // No count is passed, so the null after the last string is what marks the end of the list.
  free_strings(list);
  free_strings(nullptr);
}

class ListRefreshTest : public InProcess {
 protected:
  static std::vector<int> selected_positions(Widget list) {
    int* positions = nullptr;
    int count = 0;
    std::vector<int> result;
    // Motif allocates the array of positions only when it returns True, so it is freed only in
    // that case. Positions count from 1.
    if (XmListGetSelectedPos(list, &positions, &count)) {
      result.assign(positions, positions + count);
      XtFree(reinterpret_cast<char*>(positions));
    }
    return result;
  }
};

TEST_F(ListRefreshTest, EqualFirstWordsKeepTheirOwnSelections) {
  start({});
  // Both lines begin with the same shortened name, so the text cannot tell the steps apart. The
  // keys carry the full names for that.
  char* lines[] = {const_cast<char*>("host.1.preproces- R"), const_cast<char*>("host.1.preproces- I"), nullptr};
  char* keys[] = {const_cast<char*>("host.1.preprocess_a"), const_cast<char*>("host.1.preprocess_b"), nullptr};
  tkListRefresh(job_status, lines, 2, keys);
  // False keeps Motif from calling the selection callback, so the selection table is filled by the
  // direct call that follows.
  XmListSelectPos(job_status, 2, False);
  tkGetSelectedItems(job_status, lines);
  ASSERT_EQ(cmd_N_SelectedItems, 1);
  // The table holds indexes from 0 where the list counts from 1: position 2 is stored as 1.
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
  // The pointers are taken only after texts is complete, because a growing vector may move its
  // strings and leave earlier pointers dangling.
  for (std::string& text : texts) lines.push_back(text.data());
  lines.push_back(nullptr);
  tkListRefresh(machine_status, lines.data(), 60);
  XmListSetPos(machine_status, 50);
  int visible = 0;
  XtVaGetValues(machine_status, XmNvisibleItemCount, &visible, nullptr);
  // The count decides here and not the terminating null: the array still holds 60 lines, but the
  // list is cut to 20.
  tkListRefresh(machine_status, lines.data(), 20);
  int top = 0;
  XtVaGetValues(machine_status, XmNtopItemPosition, &top, nullptr);
  // With 8 visible lines the top becomes 20 - 8 + 1 = 13, so that 13 to 20 are shown. When the
  // window has room for more than 20, the sum drops below 1 and the first line is the top.
  EXPECT_EQ(top, std::max(1, 20 - visible + 1));
  // A position past the lines ends the selection table with 4076-001.
  XmListSelectPos(machine_status, 20, False);
  // The null now ends the array after ten lines while the list still has position 20 selected, so
  // the two no longer agree. The selection table must come out empty, without reading on past the
  // null.
  lines[10] = nullptr;
  tkGetSelectedItems(machine_status, lines.data());
  EXPECT_EQ(cmd_N_SelectedItems, 0);
  char* shown = XmTextGetString(message_area.text);
  EXPECT_NE(std::string(shown).find("4076-001 Cannot not find the selected items\n"), std::string::npos) << shown;
  XtFree(shown);
}

}  // namespace
}  // namespace gui_test
