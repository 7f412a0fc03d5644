// The interface in a multicluster of test hosts: clusters A (qmh01), B (qmh02) and C (qmh03) of
// one host each, each with its central manager and schedd (A and B a start daemon), their relays
// keyed as in MulticlusterRoadTest (A and B file each other's certificate, A and C each other's).
// The real program runs on qmh01 as nobody, whom every cluster here names an administrator (a
// request of another cluster never acts for root), and is driven by its menus and dialogues from
// outside; the effects are read with the real tools. Without -X it offers the launch dialogue for
// B and C, and its cluster entries run qmstatus -X all and -C, qmmovejob, qmsubmit -X B (Change
// Cluster of the submit window) and the builder's file with "cluster_list = B" (Set Cluster, read
// back from the builder's Save), whose jobs land on B; started with -X B it lists B's jobs and machines and no others.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <filesystem>

#include "GuiWorld.h"
#include "TextCount.h"
#include "Waiting.h"

namespace e2e {
namespace {

constexpr auto kLong = std::chrono::seconds(150);

TestHost cluster_host(const char* name, const char* cluster, int starters) {
  TestHost made;
  made.name = name;
  made.central_manager = made.schedd = true;
  made.starters = starters;
  made.qm_cluster = cluster;
  return made;
}

using Runs = std::vector<std::vector<std::string>>;

class GuiMulticluster : public GuiHostsWorld {
 protected:
  GuiMulticluster() {
    hosts_ = {cluster_host("qmh01", "A", 1), cluster_host("qmh02", "B", 1), cluster_host("qmh03", "C", 0)};
    extra_["QMILL_ADMIN"] = "root nobody";
  }

  void SetUp() override {
    GuiHostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
    for (const char* name : {"qmh01", "qmh02", "qmh03"}) {
      Ran made = on(name, {"qmclusterauth", "-k"});
      ASSERT_EQ(made.code(), 0) << name << ": " << made.all();
    }
    for (const auto& [of, at] : std::vector<std::pair<std::string, std::string>>{
             {"A", "B"}, {"B", "A"}, {"A", "C"}, {"C", "A"}}) {
      std::filesystem::copy_file(path("", of + "/ssl/id_rsa.cert"), path("", at + "/ssl/authorized_keys/" + of),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  // A held job file of nobody's (it never needs a machine).
  std::string held_job(const std::string& name) const {
    return write_job(name + ".cmd", "#!/bin/sh\n# @ executable = /bin/sleep\n# @ arguments = 300\n# @ initialdir = " +
                                        work_ + "\n# @ output = /dev/null\n# @ error = /dev/null\n# @ hold = user\n"
                                        "# @ queue\n");
  }

  // A job file of nobody's that stays idle: no machine of any cluster here meets its requirement.
  std::string idle_job(const std::string& name) const {
    return write_job(name + ".cmd", "#!/bin/sh\n# @ executable = /bin/sleep\n# @ arguments = 300\n# @ initialdir = " +
                                        work_ + "\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                        "# @ requirements = (Machine == \"nosuch.qmtest\")\n# @ queue\n");
  }

  // qmsubmit on qmh01 as nobody with the words before the file: the job id it names.
  std::string submit_from_a(const std::vector<std::string>& options, const std::string& file) const {
    std::vector<std::string> argv = {"qmsubmit"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file);
    Ran ran = on("qmh01", argv, "nobody");
    EXPECT_EQ(ran.code(), 0) << ran.all();
    return job_named(ran.out, "qmsubmit: The job \"");
  }

  // The job id that follows the opening in the text ("" when none does).
  static std::string job_named(const std::string& text, const std::string& opening) {
    size_t at = text.find(opening);
    if (at == std::string::npos) return "";
    at += opening.size();
    return text.substr(at, text.find('"', at) - at);
  }

  // qmq on qmh01 as nobody, of the cluster the words name (none: A).
  std::string listing_from_a(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {"qmq"};
    argv.insert(argv.end(), words.begin(), words.end());
    return on("qmh01", argv, "nobody").out;
  }

  // Waits until the cluster's listing, asked from A, holds (or, with listed false, no longer
  // holds) a step of the job.
  ::testing::AssertionResult listed_on(const std::string& cluster, const std::string& job, bool listed = true) const {
    std::string listing;
    bool seen = eventually(
        [&] {
          listing = listing_from_a({"-X", cluster});
          return (listing.find(step_prefix(job)) != std::string::npos) == listed;
        },
        kLong);
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "qmq -X " << cluster << (listed ? " lists no " : " still lists ") << job
                                         << ":\n" << listing;
  }

  // Starts the program on qmh01 as nobody with its messages logged; returns once its message
  // window is mapped.
  ::testing::AssertionResult start(std::vector<std::string> options = {}) {
    log_ = work_ + "/xq.log";
    options.insert(options.end(), {"-logging", "-logfile", log_});
    ::testing::AssertionResult started = gui_.start_xqmill(options, "nobody");
    if (!started) return started;
    std::vector<GuiWidget> tree;
    if (wait_mapped(gui_, tree, "message_area.textSW.text") == nullptr) {
      return ::testing::AssertionFailure() << "no message window\n" << gui_.output();
    }
    return ::testing::AssertionSuccess();
  }

  // The launch dialogue's Cancel.
  ::testing::AssertionResult cancel_launch() {
    std::vector<GuiWidget> tree;
    if (wait_mapped(gui_, tree, "launch_box.B") == nullptr) return ::testing::AssertionFailure() << "no launch box";
    const GuiWidget* cancel = find_in(tree, ".launch", ".Cancel");
    if (cancel == nullptr || !gui_.click(*cancel)) return ::testing::AssertionFailure() << "no Cancel";
    bool gone = eventually([&] {
      tree = gui_.widgets();
      const GuiWidget* box = find_in(tree, "", "launch_box.B");
      return box == nullptr || !box->mapped;
    });
    return gone ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "the launch box stays";
  }

  // The mapped widget of the top-level window whose path holds part and ends with end, waited
  // for (null when none maps); tree keeps the window's widgets.
  const GuiWidget* mapped_in(unsigned long window, std::vector<GuiWidget>& tree, const std::string& part,
                             const std::string& end) const {
    const GuiWidget* found = nullptr;
    eventually([&] {
      tree = gui_.widgets_of(window);
      found = find_in(tree, part, end);
      return found != nullptr && found->mapped;
    });
    return found != nullptr && found->mapped ? found : nullptr;
  }

  // Clicks the mapped widget of the window (false when it does not map).
  bool click_in(unsigned long window, const std::string& part, const std::string& end) {
    std::vector<GuiWidget> tree;
    const GuiWidget* widget = mapped_in(window, tree, part, end);
    return widget != nullptr && gui_.click(*widget);
  }

  // Types the text over the whole of the window's text field, then Return.
  bool type_into(unsigned long window, const std::string& part, const std::string& end, const std::string& text) {
    return click_in(window, part, end) && gui_.key("ctrl+slash") && gui_.type(text) && gui_.key("Return");
  }

  // The same into the builder's row of the label: its input beside the label in the row's form
  // (every row's form and input have the same names, so the input is the one after the label).
  bool type_into_row(unsigned long window, const std::string& row, const std::string& text) {
    std::vector<GuiWidget> tree;
    const GuiWidget* label = mapped_in(window, tree, "", ".form." + row);
    if (label == nullptr) return false;
    const std::string input = label->path.substr(0, label->path.rfind('.')) + ".input";
    for (size_t i = static_cast<size_t>(label - tree.data()) + 1; i < tree.size(); i++) {
      if (tree[i].path != input) continue;
      return gui_.click(tree[i]) && gui_.key("ctrl+slash") && gui_.type(text) && gui_.key("Return");
    }
    return false;
  }

  // Closes the mapped top-level window of the title and waits until it is gone.
  ::testing::AssertionResult close_titled(const std::string& title) {
    unsigned long window = wait_window(title);
    if (window == 0) return ::testing::AssertionFailure() << "no window " << title;
    if (!gui_.close_window(window)) return ::testing::AssertionFailure() << "close " << title;
    if (!eventually([&] { return gui_.window_titled(title) == 0; })) {
      return ::testing::AssertionFailure() << title << " stays";
    }
    return ::testing::AssertionSuccess();
  }

  // Waits for the top-level window of the title (0 when none maps).
  unsigned long wait_window(const std::string& title) const {
    unsigned long window = 0;
    eventually([&] { return (window = gui_.window_titled(title)) != 0; });
    return window;
  }

  // In the cluster selection over the window: only the cluster's toggle checked, then Ok.
  ::testing::AssertionResult choose_cluster(unsigned long window, const std::string& cluster) {
    std::vector<GuiWidget> tree;
    const GuiWidget* toggle = mapped_in(window, tree, ".launch.", "cluster_select_box." + cluster);
    if (toggle == nullptr) return ::testing::AssertionFailure() << "no cluster selection";
    gui_.screenshot("cluster-selection");
    if (!gui_.click(*toggle)) return ::testing::AssertionFailure() << "click " << toggle->path;
    const GuiWidget* ok = mapped_in(window, tree, ".launch.", ".Ok");
    if (ok == nullptr || !gui_.click(*ok)) return ::testing::AssertionFailure() << "no Ok";
    return ::testing::AssertionSuccess();
  }

  // Admin -> Move to another cluster of the listed job, B chosen in the list box.
  ::testing::AssertionResult move_by_menu(const std::string& job, const std::string& cluster) {
    if (!choose(gui_, "job_status.menubar.Refresh", "Refresh_Jobs")) return ::testing::AssertionFailure() << "refresh";
    ::testing::AssertionResult selected = select_jobs_by_id(gui_, job);
    if (!selected) return selected;
    ::testing::AssertionResult chosen = choose(gui_, "job_status.menubar.Admin", "Admin_MoveJob");
    if (!chosen) return chosen;
    gui_.screenshot("move-to-another-cluster");
    return answer(gui_, "cluster_select.Text", cluster);
  }

  std::string logged() const { return ScratchDir::read(log_); }

  std::string work_;
  std::string log_;
};

// Without -X: the launch dialogue offers B and C, not A; the cluster entries exist and run the
// real tools, whose answers are each cluster's; Change Cluster submits to B with -X B, and the
// builder's Set Cluster writes the cluster list that takes its job to B.
TEST_F(GuiMulticluster, TheClusterEntriesRunTheRealToolsOnEachCluster) {
  const std::string held = submit_from_a({}, held_job("held"));
  ASSERT_EQ(held.rfind("qmh01.qmtest.", 0), 0u) << held;
  ASSERT_TRUE(start());

  std::vector<GuiWidget> tree;
  ASSERT_NE(wait_mapped(gui_, tree, "launch_box.B"), nullptr) << gui_.output();
  const GuiWidget* c = find_in(tree, "launch_box", "launch_box.C");
  const GuiWidget* a = find_in(tree, "launch_box", "launch_box.A");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->mapped);
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(a->mapped);
  gui_.screenshot("launch-dialogue");
  ASSERT_TRUE(cancel_launch());
  EXPECT_TRUE(gui_.runs_of("xqmill").empty());

  // The multicluster entries, with the builder's and the submit window's further down.
  tree = gui_.widgets();
  for (const char* entry : {"Actions_Cluster_Status", "Actions_Cluster_Config", "Admin_MoveJob"}) {
    EXPECT_NE(find_in(tree, "", std::string(".") + entry), nullptr) << entry;
  }

  // Cluster Status and Cluster Config: the machines of every cluster under their banners, and
  // every cluster's relay hosts.
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Actions", "Actions_Cluster_Status"));
  ASSERT_NE(wait_window("^Information$"), 0u) << logged();
  gui_.screenshot("cluster-status");
  ASSERT_TRUE(close_titled("^Information$"));
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Actions", "Actions_Cluster_Config"));
  ASSERT_TRUE(eventually([&] { return gui_.runs_of("qmstatus").size() == 2; })) << logged();
  ASSERT_NE(wait_window("^Information$"), 0u) << logged();
  gui_.screenshot("cluster-config");
  ASSERT_TRUE(close_titled("^Information$"));
  EXPECT_EQ(gui_.runs_of("qmstatus"), (Runs{{"qmstatus", "-X", "all"}, {"qmstatus", "-C"}}));
  EXPECT_EQ(count_of(logged(), "4076-127"), 0) << logged();
  Ran status = on("qmh01", {"qmstatus", "-X", "all"}, "nobody");
  EXPECT_EQ(status.code(), 0) << status.all();
  size_t banner_a = status.out.find("=================== Cluster A ===");
  size_t banner_b = status.out.find("=================== Cluster B ===");
  size_t banner_c = status.out.find("=================== Cluster C ===");
  ASSERT_NE(banner_a, std::string::npos) << status.all();
  ASSERT_NE(banner_b, std::string::npos) << status.all();
  ASSERT_NE(banner_c, std::string::npos) << status.all();
  EXPECT_LT(banner_a, banner_b);
  EXPECT_LT(banner_b, banner_c);
  size_t qmh01 = status.out.find("\nqmh01.qmtest "), qmh02 = status.out.find("\nqmh02.qmtest ");
  EXPECT_TRUE(qmh01 > banner_a && qmh01 < banner_b) << status.out;
  EXPECT_TRUE(qmh02 > banner_b && qmh02 < banner_c) << status.out;
  EXPECT_EQ(count_of(status.out, "\nqmh01.qmtest "), 1) << status.out;
  EXPECT_EQ(count_of(status.out, "\nqmh02.qmtest "), 1) << status.out;
  Ran config = on("qmh01", {"qmstatus", "-C"}, "nobody");
  EXPECT_EQ(config.code(), 0) << config.all();
  EXPECT_NE(config.out.find("=============== Cluster A ===============\nName             = A\n"
                            "Local            = yes\nOutbound Schedds = qmh01\n"
                            "Inbound Schedds  = qmh01\nRelay Port       = 9618\n"),
            std::string::npos)
      << config.out;
  EXPECT_NE(config.out.find("Name             = B\nLocal            = no\nOutbound Schedds = qmh02\n"),
            std::string::npos)
      << config.out;
  EXPECT_NE(config.out.find("Name             = C\n"), std::string::npos) << config.out;
  // A name the multicluster does not know: the library's line, the other names still answered.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"qmstatus", "-C", "-X", "B", "D"}, {"qmstatus", "-X", "B", "D"}}) {
    Ran unknown = on("qmh01", words, "nobody");
    EXPECT_EQ(unknown.code(), 1) << words[1] << unknown.all();
    EXPECT_EQ(unknown.err, "qmstatus: The cluster \"D\" is not a cluster of the multicluster of cluster A.\n")
        << words[1] << unknown.all();
    EXPECT_NE(unknown.out.find("Cluster B ="), std::string::npos) << words[1] << unknown.all();
    EXPECT_EQ(unknown.out.find("Cluster A ="), std::string::npos) << words[1] << unknown.all();
  }

  // Move: qmmovejob -C B -j with the job (host.job), no cluster option.
  ASSERT_TRUE(move_by_menu(held, "B")) << logged();
  ASSERT_TRUE(eventually([&] { return !gui_.runs_of("qmmovejob").empty(); })) << logged();
  EXPECT_EQ(gui_.runs_of("qmmovejob"), (Runs{{"qmmovejob", "-C", "B", "-j", held}}));

  // File -> Submit a Job, Change Cluster to B, the file named: qmsubmit -X B, and the job is B's.
  const std::string changed = held_job("changed");
  ASSERT_TRUE(choose(gui_, "job_status.menubar.File", "File_Submit_Job"));
  unsigned long submit = wait_window("^Submit a Job$");
  ASSERT_NE(submit, 0u) << gui_.output();
  ASSERT_TRUE(click_in(submit, "form", "form.Change_Cluster"));
  gui_.screenshot("change-cluster");
  ASSERT_TRUE(choose_cluster(submit, "B"));
  ASSERT_NE(wait_window("^Submit a job to B"), 0u);
  gui_.screenshot("submit-to-b");
  ASSERT_TRUE(type_into(submit, "submit", "submit.Text", changed));
  ASSERT_TRUE(eventually([&] { return !gui_.runs_of("qmsubmit").empty(); })) << logged();
  EXPECT_EQ(gui_.runs_of("qmsubmit"), (Runs{{"qmsubmit", "-X", "B", changed}}));
  std::string to_b;
  ASSERT_TRUE(eventually([&] { return !(to_b = job_named(logged(), "The job \"")).empty(); })) << logged();
  EXPECT_EQ(to_b.rfind("qmh02.qmtest.", 0), 0u) << to_b;
  EXPECT_TRUE(listed_on("B", to_b));
  ASSERT_TRUE(gui_.close_window(submit));

  // File -> Build a Job: the executable, Tools -> Set Cluster B, Submit: the builder's file goes
  // to qmsubmit alone, and its cluster list takes the job to B.
  ASSERT_TRUE(choose(gui_, "job_status.menubar.File", "File_Build_Job"));
  unsigned long builder = wait_window("^Build a Job$");
  ASSERT_NE(builder, 0u) << gui_.output();
  std::vector<GuiWidget> built;
  ASSERT_NE(mapped_in(builder, built, "", "ClusterInput"), nullptr);
  EXPECT_NE(find_in(built, "", "ClusterOutput"), nullptr);
  ASSERT_TRUE(type_into_row(builder, "Executable", "/bin/sleep"));
  ASSERT_TRUE(type_into_row(builder, "Arguments", "300"));
  ASSERT_TRUE(type_into_row(builder, "Workdir", work_));
  ASSERT_TRUE(click_in(builder, "menubar", "menubar.Tools"));
  ASSERT_TRUE(click_in(builder, "", ".Tools_Set_Cluster"));
  ASSERT_TRUE(choose_cluster(builder, "B"));
  ASSERT_TRUE(eventually([&] { return logged().find("Setting cluster list to B") != std::string::npos; }))
      << logged();
  gui_.screenshot("builder-set-cluster");
  // Save writes the file Submit hands to qmsubmit: the cluster list is in it.
  const std::string saved = work_ + "/built.cmd";
  ASSERT_TRUE(click_in(builder, "action_area", ".Save"));
  ASSERT_TRUE(type_into(builder, "prompt", "Text", saved));
  ASSERT_TRUE(eventually([&] { return !ScratchDir::read(saved).empty(); })) << logged();
  const std::string written = ScratchDir::read(saved);
  EXPECT_EQ(count_of(written, "\n# @ cluster_list = B"), 1) << written;
  for (const std::string& line : std::vector<std::string>{"# @ executable = /bin/sleep", "# @ arguments = 300",
                                                           "# @ initialdir = " + work_}) {
    EXPECT_NE(written.find("\n" + line + "\n"), std::string::npos) << line << "\n" << written;
  }
  ASSERT_TRUE(click_in(builder, "action_area", ".Submit"));
  ASSERT_TRUE(eventually([&] { return gui_.runs_of("qmsubmit").size() == 2; })) << logged();
  Runs submits = gui_.runs_of("qmsubmit");
  ASSERT_EQ(submits.back().size(), 2u) << submits.back().size();
  EXPECT_EQ(submits.back()[1].rfind("/tmp/CON", 0), 0u) << submits.back()[1];
  std::string built_job;
  ASSERT_TRUE(eventually([&] {
    std::string text = logged();
    size_t second = text.find("The job \"", text.find("The job \"") + 1);
    if (second == std::string::npos) return false;
    built_job = job_named(text.substr(second), "The job \"");
    return !built_job.empty();
  })) << logged();
  EXPECT_EQ(built_job.rfind("qmh02.qmtest.", 0), 0u) << built_job;
  EXPECT_TRUE(listed_on("B", built_job));
  Ran requested = on("qmh02", {"qmq", "-l", built_job + ".0"}, "nobody");
  EXPECT_NE(requested.out.find("  Requested Cluster: B"), std::string::npos) << requested.all();
  EXPECT_EQ(gui_.wait_xqmill(0), -1) << gui_.output();
}

// The selected idle job moved by the menu is on B and no longer on A.
TEST_F(GuiMulticluster, MoveJobPutsTheSelectedJobOnTheOtherCluster) {
  const std::string idle = submit_from_a({}, idle_job("moved"));
  ASSERT_EQ(idle.rfind("qmh01.qmtest.", 0), 0u) << idle;
  ASSERT_TRUE(start());
  ASSERT_TRUE(cancel_launch());
  ASSERT_TRUE(move_by_menu(idle, "B")) << logged();
  ASSERT_TRUE(eventually([&] { return !gui_.runs_of("qmmovejob").empty(); })) << logged();
  EXPECT_EQ(gui_.runs_of("qmmovejob"), (Runs{{"qmmovejob", "-C", "B", "-j", idle}}));
  // B's schedd stores the job under an id of its own, which A's schedd logs.
  const std::string opening = "MoveJob: job " + idle + " moved to cluster B as ";
  ASSERT_TRUE(wait_log("qmh01", "SchedLog", opening, 1, kLong)) << log("qmh01", "SchedLog");
  const std::string text = log("qmh01", "SchedLog");
  const size_t at = text.find(opening) + opening.size();
  std::string on_b = text.substr(at, text.find('\n', at) - at);
  if (!on_b.empty() && on_b.back() == '.') on_b.pop_back();
  ASSERT_EQ(on_b.rfind("qmh02.qmtest.", 0), 0u) << on_b;
  EXPECT_TRUE(listed_on("B", on_b)) << logged();
  EXPECT_TRUE(listed_on("A", idle, false));
}

// Started with -X B: no launch dialogue; the jobs and machines listed are B's alone, as the
// Details of everything listed show (each run with the cluster option).
TEST_F(GuiMulticluster, DashXListsTheOtherClustersJobsAndMachines) {
  const std::string on_a = submit_from_a({}, held_job("on-a"));
  const std::string on_b = submit_from_a({"-X", "B"}, held_job("on-b"));
  ASSERT_EQ(on_a.rfind("qmh01.qmtest.", 0), 0u) << on_a;
  ASSERT_EQ(on_b.rfind("qmh02.qmtest.", 0), 0u) << on_b;
  ASSERT_TRUE(start({"-X", "B"}));
  std::vector<GuiWidget> tree = gui_.widgets();
  const GuiWidget* launch = find_in(tree, "", "launch_box.B");
  EXPECT_TRUE(launch == nullptr || !launch->mapped);

  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Select_All"));
  ASSERT_TRUE(choose(gui_, "job_status.menubar.Actions", "Actions_Details"));
  ASSERT_TRUE(eventually([&] { return !gui_.runs_of("qmq").empty(); })) << logged();
  EXPECT_EQ(gui_.runs_of("qmq"), (Runs{{"qmq", "-l", on_b + ".0", "-X", "B"}}));
  ASSERT_TRUE(close_titled("^Information$"));
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Actions", "Actions_SelectAll"));
  ASSERT_TRUE(choose(gui_, "machine_status.menubar.Actions", "Actions_Details"));
  ASSERT_TRUE(eventually([&] { return !gui_.runs_of("qmstatus").empty(); })) << logged();
  EXPECT_EQ(gui_.runs_of("qmstatus"), (Runs{{"qmstatus", "-l", "-X", "B", "-h", "qmh02.qmtest"}}));
  EXPECT_EQ(count_of(logged(), "4076-029"), 0) << logged();
  gui_.screenshot("cluster-b");
  EXPECT_EQ(gui_.wait_xqmill(0), -1) << gui_.output();
}

}  // namespace
}  // namespace e2e
