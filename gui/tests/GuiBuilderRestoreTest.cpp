// The job builder's reader and its step commands in the test process under the private X server:
// restoring job command files (one file per case, with the messages of what the builder cannot
// show), the skeleton file of the defaults, the moves through the steps, View and the script
// window.
// The library before the X headers, whose macros would clash with it.
#include "qm/ClientText.h"
#include "CmdUtil.h"

#include "InProcess.h"

#include <Xm/FileSB.h>
#include <Xm/Text.h>
#include <Xm/ToggleBG.h>

#include <functional>

#include "Bridge.h"
#include "Builder.h"
#include "BuilderRestore.h"
#include "BuilderSteps.h"
#include "BuilderSubmitWindow.h"
#include "BuilderSubWindows.h"
#include "BuilderWindow.h"
#include "Runner.h"

namespace {

using gui_test::RecordingInProcess;

// The fixture for the tests in which BuildJob() runs inside the test process. It keeps the
// dialogues the builder reports, so a test can read their texts and answer one by calling its
// confirm().
class Restore : public RecordingInProcess {
 protected:
  // The configuration is only put together here. start() runs later, in open_builder(), because
  // the tests need different arguments, such as -skelfile.
  void SetUp() override {
    RecordingInProcess::SetUp();
    keywords_["SCHEDULER_TYPE"] = "BACKFILL";
    admin_ = "[machine " + gui_test::this_host() +
             "]\ncentral_manager = true\nschedd_host = true\n"
             "[class small]\n[class big]\n[adapter css0]\nnetwork_type = switch\n";
  }
  void open_builder(const std::vector<std::string>& arguments = {}) {
    start(arguments);
    // The observer is in place before BuildJob() runs, so dialogues raised while the window is
    // being built are recorded too.
    builder_dialogue_observer = [this](const BuilderDialogue& dialogue) { dialogues_.push_back(dialogue); };
    BuildJob(nullptr, nullptr, nullptr);
    pump();
    ASSERT_NE(job_build_window, nullptr);
  }
  void TearDown() override {
    // The observer holds a pointer to this fixture, so it has to go before the fixture does.
    builder_dialogue_observer = nullptr;
    if (saved_scheduler_ != nullptr) {
      // At this point the field holds a strdup() copy made by use_scheduler(). It is freed before
      // the original pointer goes back, so that the base teardown finds the configuration as it
      // was.
      free(config_info.scheduler_type);
      config_info.scheduler_type = saved_scheduler_;
    }
    RecordingInProcess::TearDown();
  }
  void use_scheduler(const char* type) {
    // The first call keeps the original pointer without freeing it; later calls free the copy made
    // by the call before. With BACKFILL and then QM_DEFAULT, the second call frees the BACKFILL
    // copy and the original stays saved.
    if (saved_scheduler_ == nullptr) saved_scheduler_ = config_info.scheduler_type;
    else free(config_info.scheduler_type);
    config_info.scheduler_type = strdup(type);
  }
  // Restores the text as a file of its own; what the message area gained.
  std::string restore(const std::string& name, const std::string& text) {
    std::string path = dir_.write(name, text);
    // The message area gathers the texts of all files read so far. Its length before the read
    // marks where this file's messages begin, which holds as long as the area only grows.
    size_t before = window_text().size();
    read_input_file(path.c_str());
    pump();
    return window_text().substr(before);
  }
  static std::string text(Widget field) {
    char* value = XmTextGetString(field);
    // XmTextGetString() hands over memory of its own, so the text is copied before XtFree()
    // releases it.
    std::string copy = value;
    XtFree(value);
    return copy;
  }
  // The placeholder makes a comparison fail with a readable text when no dialogue came, where
  // back() on an empty vector would be undefined.
  std::string last_dialogue() const { return dialogues_.empty() ? "<none>" : dialogues_.back().message; }
  // Whole records are kept, not just messages, since the tests also look at kind and name and call
  // confirm().
  std::vector<BuilderDialogue> dialogues_;
  // Null until use_scheduler() is first called; TearDown() takes null to mean that there is
  // nothing to put back.
  char* saved_scheduler_ = nullptr;
};

// An unset field and one holding an empty text are different states of the record. This spelling
// keeps them apart in a failure message, while empty() below treats them alike.
std::string value(const BuilderText& text) { return text ? *text : "<unset>"; }
bool empty(const BuilderText& text) { return !text || text->empty(); }
// The requirements the writer composes from the step's parts.
std::string composed() {
  // requirements is put together from the req parts by this call, so it has to come before the
  // field is read.
  set_proc(0);
  return value(BuilderProcs->requirements);
}

// All cases are read into the one open builder, one after the other. A check therefore also shows
// that nothing from the file before, such as its class or geometry, gets in the way.
TEST_F(Restore, EachKeywordIsTakenOrReported) {
  open_builder();
  // logged is a part of the expected messages; when it is empty, the file must cause no message
  // with the 4076- prefix. check looks at the record afterwards and may be null.
  struct Case {
    const char* name;
    const char* scheduler;
    std::string text;
    std::string logged;  // "%s" stands for the file's path
    std::function<void()> check;
  };
  const Case cases[] = {
      {"unknown", "BACKFILL", "# @ colour = blue\n# @ class = small\n# @ queue\n",
       "4076-143 The \"colour\" keyword in %s is not supported by the job builder.",
       [] { EXPECT_EQ(value(BuilderProcs->class_name), "small"); }},
      {"partition", "BACKFILL", "# @ partition = p1\n# @ queue\n",
       "4076-143 The \"partition\" keyword in %s is not supported by the job builder.", nullptr},
      {"ckpt", "BACKFILL", "# @ checkpoint = user_initiated\n# @ queue\n",
       "checkpoint = user_initiated is translated to yes.", [] { EXPECT_EQ(BuilderProcs->checkpoint, 1); }},
      {"notify", "BACKFILL", "# @ notification = sometimes\n# @ queue\n",
       "4076-132  sometimes is not a valid notification option. It is ignored.",
       [] {
         // The refused word does not leave the notification open: the record holds 1, and the
         // window shows that as the Notify_Complete toggle being on.
         EXPECT_EQ(BuilderProcs->notification, 1);
         Widget complete = XtNameToWidget(job_build_window, "*Notify_Complete");
         ASSERT_NE(complete, nullptr);
         EXPECT_TRUE(XmToggleButtonGadgetGetState(complete));
       }},
      {"node_backfill", "BACKFILL", "# @ job_type = parallel\n# @ node = 2,4\n# @ queue\n", "",
       [] {
         EXPECT_EQ(BuilderProcs->min_nodes, 2);
         EXPECT_EQ(BuilderProcs->max_nodes, 4);
         // The same node statement gives model 1 here and model 0 under QM_DEFAULT in the next
         // case, while the minimum 2 and maximum 4 are read alike under both.
         EXPECT_EQ(BuilderProcs->node_model, 1);
       }},
      {"node_default", "QM_DEFAULT", "# @ job_type = parallel\n# @ node = 2,4\n# @ queue\n", "",
       [] {
         EXPECT_EQ(BuilderProcs->min_nodes, 2);
         EXPECT_EQ(BuilderProcs->max_nodes, 4);
         EXPECT_EQ(BuilderProcs->node_model, 0);
       }},
      {"tasks_default", "QM_DEFAULT", "# @ job_type = parallel\n# @ tasks_per_node = 2\n# @ queue\n",
       "4076-155  The tasks_per_node keyword from your input file is not supported by the QM_DEFAULT scheduler.  It "
       "is ignored.",
       [] { EXPECT_FALSE(BuilderProcs->tasks_per_node); }},
      {"task_per_node", "QM_DEFAULT", "# @ job_type = parallel\n# @ task_per_node = 2\n# @ queue\n",
       "4076-155  The tasks_per_node keyword from your input file", nullptr},
      {"blocking", "BACKFILL", "# @ job_type = parallel\n# @ total_tasks = 4\n# @ blocking = 2\n# @ queue\n", "",
       [] {
         // blocking is a number and blocking_integer a text, two fields of their own that both
         // show 2 here. Together with total_tasks they put the step on node model 3.
         EXPECT_EQ(BuilderProcs->blocking, 2);
         EXPECT_EQ(value(BuilderProcs->blocking_integer), "2");
         EXPECT_EQ(value(BuilderProcs->total_tasks), "4");
         EXPECT_EQ(BuilderProcs->node_model, 3);
       }},
      {"geometry", "BACKFILL", "# @ job_type = parallel\n# @ task_geometry = {(0,1)(2)}\n# @ queue\n", "",
       [] {
         EXPECT_EQ(value(BuilderProcs->task_geometry), "{(0,1)(2)}");
         // A geometry selects model 4 by itself, without any node statement in the file.
         EXPECT_EQ(BuilderProcs->node_model, 4);
       }},
      {"bad_geometry", "BACKFILL", "# @ job_type = parallel\n# @ task_geometry = {(0)(0)}\n# @ queue\n",
       "4076-179  task_geometry, {(0)(0)}, is not valid.  It is ignored.",
       [] { EXPECT_FALSE(BuilderProcs->task_geometry); }},
      {"simple", "BACKFILL", "# @ requirements = (Arch == \"x\") && (Memory >= 64)\n# @ queue\n", "",
       [] {
         // The terms joined by && are taken apart into the rows of the requirements window. The
         // blank after x and the two blanks after && in the composed text are part of the exact
         // comparison.
         EXPECT_EQ(value(BuilderProcs->req[PART_ARCH]), "x ");
         EXPECT_EQ(value(BuilderProcs->req[PART_MEMORY]), "64");
         EXPECT_TRUE(empty(BuilderProcs->req[PART_OTHER]));
         EXPECT_EQ(composed(), "(Arch == \"x\") &&  (Memory >= 64)");
       }},
      {"complex", "BACKFILL", "# @ requirements = (Arch == \"x\") && (Memory >= 64) || (Disk >= 1)\n# @ queue\n", "",
       [] {
         // With an || in it the expression cannot be spread over the separate rows, so the whole
         // text is kept as written in PART_OTHER and the Arch row stays empty.
         EXPECT_EQ(value(BuilderProcs->req[PART_OTHER]), "(Arch == \"x\") && (Memory >= 64) || (Disk >= 1)");
         EXPECT_TRUE(empty(BuilderProcs->req[PART_ARCH]));
       }},
      {"outside", "BACKFILL", "# @ requirements = (Colour == \"red\")\n# @ queue\n",
       "4076-135  \"Requirements\" line in %s is not valid. It is ignored.",
       [] { EXPECT_TRUE(empty(BuilderProcs->req[PART_OTHER])); }},
      {"version", "BACKFILL", "# @ requirements = (Arch == \"x\") && (QM_Version >= \"1.1\")\n# @ queue\n", "",
       [] { EXPECT_EQ(value(BuilderProcs->req[PART_OTHER]), "(Arch == \"x\") && (QM_Version >= \"1.1\")"); }},
      {"set", "BACKFILL", "# @ requirements = (Feature == { \"fast\" \"big\" })\n# @ queue\n", "",
       [] { EXPECT_EQ(composed(), "(Feature == \"fast\") && (Feature == \"big\")"); }},
      {"vzt_ip", "BACKFILL", "# @ job_type = parallel\n# @ requirements = (Adapter == \"vzt_ip\")\n# @ queue\n",
       "The information in the Network window is generated from the Adapter vzt_ip in the \"Requirements\" line.",
       [] {
         // The adapter requirement turns into a network statement: protocol MPI in IP mode on
         // css0, the one adapter of type switch in the fixture's configuration. conv_adapter
         // records that the conversion took place.
         EXPECT_EQ(value(BuilderProcs->net_mpi.protocol), "MPI");
         EXPECT_EQ(value(BuilderProcs->net_mpi.network_type), "css0");
         EXPECT_EQ(value(BuilderProcs->net_mpi.mode), "IP");
         EXPECT_EQ(conv_adapter, 1);
       }},
      {"ascii", "BACKFILL", "# @ comment = caf\xc3\xa9\n# @ class = small\n# @ queue\n",
       "4076-159 The input file contains non-ASCII characters,\n # @ comment = caf\xc3\xa9\nThis line will be ignored.",
       [] {
         // Only the line with the non-ASCII bytes is dropped; the class statement after it is
         // still read.
         EXPECT_FALSE(BuilderProcs->comment);
         EXPECT_EQ(value(BuilderProcs->class_name), "small");
       }},
      {"pvm", "BACKFILL", "# @ pvm_path = /usr/pvm\n# @ queue\n",
       "build_restore: 4071-618 Version " + std::string(QM_RELEASE) + " of Quarrymill does not support PVM3.",
       nullptr},
      {"ignored", "BACKFILL", "# @ queue_priority = 3\n# @ parallel_path = /bin\n# @ queue\n", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_scheduler(c.scheduler);
    // This is the path restore() will write to, worked out beforehand because the expected
    // messages contain it.
    std::string path = dir_.file(std::string(c.name) + ".cmd");
    std::string logged = restore(std::string(c.name) + ".cmd", c.text);
    // The opening message is expected for every case, also where a keyword is then refused.
    EXPECT_NE(logged.find("Setting Job Builder fields from " + path + "."), std::string::npos) << logged;
    std::string expected = c.logged;
    // Only the first %s is replaced, which is enough because no expected text holds more than one.
    if (size_t at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
    if (!expected.empty()) {
      EXPECT_NE(logged.find(expected), std::string::npos) << logged;
    } else {
      // Other messages may appear in these cases; only numbered 4076- messages are ruled out.
      EXPECT_EQ(logged.find("4076-"), std::string::npos) << logged;
    }
    // Calling an empty std::function would throw, so cases without a check are skipped here.
    if (c.check) c.check();
  }
}

TEST_F(Restore, VztUserOpensTheConversionBox) {
  open_builder();
  restore("vzt.cmd", "# @ job_type = parallel\n# @ requirements = (Adapter == \"vzt_user\")\n# @ queue\n");
  // vzt_ip is converted at once, but for vzt_user the builder asks: the box has to be up, and no
  // network statement is chosen yet.
  ASSERT_NE(vzt_user_box, nullptr);
  EXPECT_EQ(std::string(XtName(vzt_user_box)), "adapt2net");
  EXPECT_TRUE(XtIsManaged(vzt_user_box));
  // The flag stays set while the requirement is unconverted. The network toggles look at it and
  // refuse to be switched on while it is 1.
  EXPECT_EQ(found_adapter, 1);
}

TEST_F(Restore, UnreadableFilesLeaveAnEmptyJobAndTheErrorDialogue) {
  open_builder();
  // An old value is put in first; without it, the later check for an unset executable would pass
  // even if the failed read had left the job untouched.
  cmdSetExecutable("/bin/old");
  std::string missing = dir_.file("missing.cmd");
  size_t before = window_text().size();
  read_input_file(missing.c_str());
  pump();
  // errno 2 is ENOENT, the result of opening a path that was named but never written.
  EXPECT_NE(window_text().substr(before).find("4076-131 Cannot open file " + missing +
                                              " errno=2.  Using built-in defaults."),
            std::string::npos);
  EXPECT_EQ(last_dialogue(), "Error reading input file, " + missing + ".");
  EXPECT_FALSE(BuilderProcs->executable);

  cmdSetExecutable("/bin/old");
  // The second kind of failure: this file can be opened, but its #@$ line is not a job command
  // statement. The outcome has to be the same dialogue and an empty job.
  restore("nqs.cmd", "#@$-q batch\necho hi\n");
  EXPECT_EQ(last_dialogue(), "Error reading input file, " + dir_.file("nqs.cmd") + ".");
  EXPECT_FALSE(BuilderProcs->executable);
  EXPECT_EQ(Total_Num_Steps, 1);
  // A successful read leaves the path in keep_fileid, as the two-step test shows; after a failure
  // no file name may remain.
  EXPECT_EQ(keep_fileid, nullptr);
}

TEST_F(Restore, SkeletonFileGivesTheDefaults) {
  std::string skeleton = dir_.write("skel.cmd", "# @ class = small\n# @ queue\n# @ class = big\n");
  open_builder({"-skelfile", skeleton});
  // The skeleton ends at its first queue statement. The class big after it neither replaces small
  // nor starts a second step.
  EXPECT_EQ(value(BuilderProcs->class_name), "small");
  EXPECT_EQ(text(BuildClass->widget), "small");
  EXPECT_EQ(Total_Num_Steps, 1);
}

TEST_F(Restore, AMissingSkeletonFileGivesTheBuiltInDefaults) {
  std::string skeleton = dir_.file("none.cmd");
  open_builder({"-skelfile", skeleton});
  EXPECT_NE(window_text().find("4076-144 Cannot read the default file, " + skeleton + "."), std::string::npos);
  // /dev/null comes from the built-in defaults, which shows that they were filled in after the
  // skeleton could not be read.
  EXPECT_EQ(value(BuilderProcs->input), "/dev/null");
}

// --- Steps ---------------------------------------------------------------------------------------------
TEST_F(Restore, StepsMoveCommitAndRefuseBeyondTheEnds) {
  open_builder();
  // The new job has one step, so 1 is the only number in range: 0 and -1 lie below it, 2 lies
  // above it, and abc is no number at all.
  for (const char* bad : {"0", "-1", "2", "abc"}) {
    check_step_num(bad);
    EXPECT_EQ(last_dialogue(), "Step Number is out of range.") << bad;
  }
  BuildNext();
  // BuildNext() and BuildLast() word this almost alike. The missing full stop and the kind, error
  // here and information there, tell the two apart.
  EXPECT_EQ(last_dialogue(), "This is the last step");
  EXPECT_EQ(dialogues_.back().kind, "error");
  BuildLast();
  EXPECT_EQ(last_dialogue(), "This is the last step.");
  EXPECT_EQ(dialogues_.back().kind, "information");
  BuildPrevious();
  EXPECT_EQ(last_dialogue(), "This is the first step");

  // Three steps; text typed without Return is stored when moving on.
  cmdSetJobName("three");
  cmdSetCluster("c1");
  // The script, like the job name and the cluster list, belongs to the whole job and is held by
  // the first step. The deletion and insertion below check that it moves along.
  First_Proc->script = std::vector<std::string>{"echo one\n"};
  for (const char* program : {"/bin/one", "/bin/two", "/bin/three"}) {
    // The first program goes into the step that already exists; only the other two need
    // BuildAdd(), which gives three steps in all.
    if (std::string(program) != "/bin/one") BuildAdd();
    XmTextSetString(BuildExecutable->widget, const_cast<char*>(program));
  }
  EXPECT_EQ(Total_Num_Steps, 3);
  EXPECT_EQ(Step_Num, 3);
  check_step_num("1");
  EXPECT_EQ(Step_Num, 1);
  EXPECT_EQ(text(BuildExecutable->widget), "/bin/one");
  BuildLast();
  EXPECT_EQ(Step_Num, 3);
  // /bin/three was typed and never entered. It is in the record because check_step_num("1") stored
  // the fields of step 3 before moving away.
  EXPECT_EQ(value(BuilderProcs->executable), "/bin/three");
  BuildPrevious();
  EXPECT_EQ(text(BuildExecutable->widget), "/bin/two");
  BuildNum();
  EXPECT_EQ(last_dialogue(), "Currently displaying Step # 2");

  // Deleting step 1 makes the former step 2 the first, holding the job-wide fields.
  check_step_num("1");
  BuildDelete();
  ASSERT_EQ(dialogues_.back().message, "Do you really want to delete this step?");
  // BuildDelete() only asks the question; the step is removed when the dialogue's confirm() runs.
  dialogues_.back().confirm();
  EXPECT_EQ(Total_Num_Steps, 2);
  EXPECT_EQ(Step_Num, 1);
  // The displayed step and the head of the list have to be the same record after the deletion, or
  // edits would go to a step that is no longer there.
  EXPECT_EQ(First_Proc, BuilderProcs);
  EXPECT_EQ(value(First_Proc->executable), "/bin/two");
  EXPECT_EQ(value(First_Proc->job_name), "three");
  EXPECT_EQ(value(First_Proc->cluster_list), "c1");
  ASSERT_TRUE(First_Proc->script);
  EXPECT_EQ(First_Proc->script->front(), "echo one\n");
  EXPECT_EQ(text(BuildExecutable->widget), "/bin/two");

  // Add a First Step moves the script to the new first step, which is blank but for inherited fields.
  BuildAddFirst();
  EXPECT_EQ(Total_Num_Steps, 3);
  EXPECT_EQ(Step_Num, 1);
  EXPECT_FALSE(First_Proc->executable);
  ASSERT_TRUE(First_Proc->script);
  // The job-wide fields are moved, not copied: the step that was first before must no longer hold
  // the script or the job name.
  EXPECT_FALSE(First_Proc->next->script);
  EXPECT_EQ(value(First_Proc->job_name), "three");
  EXPECT_FALSE(First_Proc->next->job_name);

  // Deleting the only step leaves one empty step.
  new_job();
  cmdSetExecutable("/bin/only");
  // This is called directly, without the question that BuildDelete() asks first.
  really_delete();
  EXPECT_EQ(Total_Num_Steps, 1);
  EXPECT_FALSE(BuilderProcs->executable);
}

TEST_F(Restore, ATwoStepJobReadsBackIntoTheSameFile) {
  open_builder();
  cmdSetJobName("pair");
  XmTextSetString(BuildExecutable->widget, const_cast<char*>("/bin/echo"));
  XmTextSetString(BuildClass->widget, const_cast<char*>("small"));
  BuildAdd();
  XmTextSetString(BuildExecutable->widget, const_cast<char*>("/bin/true"));
  XmTextSetString(BuildClass->widget, const_cast<char*>("big"));
  // Text set in the widgets is not yet in the record. This stores the second step's fields before
  // the job is written.
  press_enter();
  std::string j = dir_.file("j.cmd"), k = dir_.file("k.cmd");
  ASSERT_TRUE(cmdSaveJob(j.c_str(), 0));
  BuildNewJob();
  ASSERT_EQ(last_dialogue(), "The current job will not be automatically saved. Continue?");
  dialogues_.back().confirm();
  EXPECT_EQ(Total_Num_Steps, 1);
  EXPECT_FALSE(BuilderProcs->executable);
  // The file is already there, so it is read directly; restore() would write it anew.
  read_input_file(j.c_str());
  EXPECT_NE(window_text().find("Setting Job Builder fields from " + j + "."), std::string::npos);
  EXPECT_EQ(Total_Num_Steps, 2);
  EXPECT_EQ(Step_Num, 1);
  EXPECT_EQ(text(BuildExecutable->widget), "/bin/echo");
  BuildNext();
  EXPECT_EQ(text(BuildExecutable->widget), "/bin/true");
  EXPECT_EQ(text(BuildClass->widget), "big");
  ASSERT_TRUE(cmdSaveJob(k.c_str(), 0));
  // Writing the job that was read must give the same bytes, so nothing is lost or reordered
  // between reader and writer.
  EXPECT_EQ(ScratchDir::read(k), ScratchDir::read(j));
  // The name stays that of the file read, even though the job has since been saved as k.cmd.
  EXPECT_STREQ(keep_fileid, j.c_str());
}

// --- View and the script window ------------------------------------------------------------------------
TEST_F(Restore, ViewAndTheScriptWindow) {
  open_builder();
  XmTextSetString(BuildExecutable->widget, const_cast<char*>("/bin/echo"));
  BuildView();
  ASSERT_EQ(dialogues_.back().kind, "view");
  EXPECT_EQ(dialogues_.back().name, "View the Entire Job");
  EXPECT_NE(last_dialogue().find("# @ executable = /bin/echo\n"), std::string::npos) << last_dialogue();
  std::string first = last_view_file;
  // The dialogue carries the text itself, so the file it was made from is already removed when
  // BuildView() returns.
  EXPECT_NE(access(first.c_str(), F_OK), 0);
  BuildView();
  // Each view gets a file name of its own.
  EXPECT_NE(last_view_file, first);
  EXPECT_NE(access(last_view_file.c_str(), F_OK), 0);

  BuildScript();
  ASSERT_NE(script_text, nullptr);
  std::string missing = dir_.file("nothing.sh");
  read_file(missing.c_str());
  EXPECT_NE(window_text().find("4076-148 No input to append from script file " + missing + "."), std::string::npos);
  std::string script = dir_.write("script.sh", "echo first\necho second\n");
  read_file(script.c_str());
  EXPECT_EQ(text(script_text), "echo first\necho second\n");
  // Reading a file only fills the script window. The job's script stays unset until
  // Build_Save_Script() stores it.
  EXPECT_FALSE(First_Proc->script);
  size_t before = window_text().size();
  Build_Save_Script();
  EXPECT_NE(window_text().substr(before).find("Job script has been created."), std::string::npos);
  Build_Save_Script();
  // The first save reports a script created and the second one changed, although the text is the
  // same both times.
  EXPECT_NE(window_text().substr(before).find("Current job script has been changed."), std::string::npos);
  std::string saved = dir_.file("saved.cmd");
  ASSERT_TRUE(cmdSaveJob(saved.c_str(), 0));
  std::string contents = ScratchDir::read(saved);
  const std::string tail = "echo first\necho second\n";
  // Without this check a shorter file would make the unsigned subtraction in the next line wrap
  // around.
  ASSERT_GE(contents.size(), tail.size());
  // The script comes last in the file, after the job command statements, and is written unchanged.
  EXPECT_EQ(contents.substr(contents.size() - tail.size()), tail);
}

}  // namespace

// --- The Submit a Job window ----------------------------------------------------------------------------
namespace {

class SubmitWindow : public Restore {
 protected:
  void SetUp() override {
    Restore::SetUp();
    // The scratch bin directory comes first, so a command placed there is found before one of the
    // same name on the system. The saved path behind it keeps the ordinary tools within reach.
    setenv("PATH", (dir_.file("bin") + ":" + saved_path_).c_str(), 1);
  }
};

std::string shown_title(Widget shell) {
  char* title = nullptr;
  // The title returned is the shell's own string, so it is copied and not freed.
  XtVaGetValues(shell, XmNtitle, &title, nullptr);
  return title != nullptr ? title : "";
}

TEST_F(SubmitWindow, OkSubmitsFromTheFilesDirectoryEditAndShellRunTheirCommands) {
  open_builder();
  int refreshes = 0;
  // The refresh routine is a lambda without captures, so it reaches the local count through this
  // static pointer.
  static int* counter = nullptr;
  counter = &refreshes;
  submit_refresh_routine = [] { ++*counter; };
  std::string jobs = dir_.file("jobs");
  ASSERT_EQ(system(("mkdir -p " + sh_word(jobs)).c_str()), 0);
  std::string job = dir_.write("jobs/j.cmd", "# @ queue\n");
  recorder("qmsubmit", "pwd >>'" + dir_.file("where") + "'\n");
  recorder("editor");
  recorder("shell");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

  BuildSubmit(widget("*File_Submit_Job"), nullptr, nullptr);
  pump();
  ASSERT_NE(job_submit_window, nullptr);
  EXPECT_EQ(std::string(XtName(job_submit_window)), "submit");
  EXPECT_EQ(std::string(XtName(job_submit)), "submit");
  XmString mask = nullptr;
  XtVaGetValues(job_submit, XmNdirMask, &mask, nullptr);
  char* mask_text = static_cast<char*>(XmStringUnparse(mask, nullptr, XmCHARSET_TEXT, XmCHARSET_TEXT, nullptr, 0, XmOUTPUT_ALL));
  EXPECT_EQ(std::string(mask_text), std::string(cwd) + "/*.cmd");
  XtFree(mask_text);
  XmStringFree(mask);
  // No cluster button appears while local_cluster is not configured; the next test sets it and
  // expects the button.
  EXPECT_EQ(XtNameToWidget(job_submit, "*Change_Cluster"), nullptr);

  XmFileSelectionBoxCallbackStruct call = {};
  // The callback structure is filled by hand, with just the reason and the file name, to act as a
  // press of OK without driving the pointer.
  call.reason = XmCR_OK;
  call.value = XmStringCreateLocalized(const_cast<char*>(job.c_str()));
  size_t before = window_text().size();
  XtCallCallbacks(job_submit, XmNokCallback, &call);
  XmStringFree(call.value);
  // The command runs as a process of its own, so the event loop has to turn until both its record
  // and the refresh have arrived.
  ASSERT_TRUE(pump_until([&] { return runs("qmsubmit").size() == 1 && refreshes == 1; }));
  EXPECT_NE(window_text().substr(before).find("Submitting " + job), std::string::npos);
  EXPECT_EQ(runs("qmsubmit")[0], (std::vector<std::string>{"qmsubmit", job}));
  EXPECT_EQ(ScratchDir::read(dir_.file("where")), jobs + "\n");

  // The file name reaches the edit command as one word, whatever it holds.
  std::string odd = jobs + "/my job; touch hacked.cmd";
  app_data.editCommand = const_cast<char*>("editor -x");
  app_data.shellCommand = const_cast<char*>("shell");
  XmTextSetString(XmFileSelectionBoxGetChild(job_submit, XmDIALOG_TEXT), const_cast<char*>(odd.c_str()));
  build_submit_edit();
  build_submit_shell();
  ASSERT_TRUE(pump_until([&] { return runs("editor").size() == 1 && runs("shell").size() == 1; }));
  // The configured command is split at its blank into editor and -x, while the file name, with a
  // blank and a semicolon in it, stays a single argument.
  EXPECT_EQ(runs("editor")[0], (std::vector<std::string>{"editor", "-x", odd}));
  EXPECT_EQ(runs("shell")[0], (std::vector<std::string>{"shell"}));
  EXPECT_NE(access((jobs + "/hacked").c_str(), F_OK), 0);
  EXPECT_NE(access("hacked", F_OK), 0);
  app_data.editCommand = nullptr;
  app_data.shellCommand = nullptr;
  // The routine counts into a local variable of this test and must not be called once the test has
  // returned.
  submit_refresh_routine = nullptr;
}

TEST_F(SubmitWindow, TheClusterChoiceRetitlesTheWindow) {
  open_builder();
  free(config_info.local_cluster);
  // The old value is freed and the new one allocated, as the configuration owns this string.
  config_info.local_cluster = strdup("c1");
  BuildSubmit();
  pump();
  ASSERT_NE(XtNameToWidget(job_submit, "*Change_Cluster"), nullptr);
  EXPECT_EQ(shown_title(job_submit_window), "Submit a Job");
  // The title depends on the trimmed, case-blind word any, while other names are shown as given,
  // trailing blank included. The empty list gives the plain title.
  const struct {
    const char* list;
    const char* title;
  } cases[] = {{"any", "Submit a job to any cluster"}, {"ANY ", "Submit a job to any cluster"},
               {"", "Submit a job"}, {"c2 ", "Submit a job to c2 "}};
  for (const auto& c : cases) {
    cluster_select_cb(c.list);
    EXPECT_EQ(shown_title(job_submit_window), c.title) << c.list;
    // The list is stored exactly as passed, so "ANY " keeps its capitals and its blank even though
    // the title treats it as any.
    EXPECT_STREQ(submit_cluster, c.list);
  }
  bldSubmitCluster(nullptr);
  // A null list removes the stored choice, which is not the same as the empty list in the table
  // above.
  EXPECT_EQ(submit_cluster, nullptr);
  build_submit_cluster();
  pump();
  EXPECT_NE(cluster_select_window, nullptr);
}

}  // namespace
