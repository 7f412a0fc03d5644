// Several clusters on test hosts (HostsWorld.h with --qm-cluster): cluster A on qmh01, B on
// qmh02 (each its own MUNGE key, central manager, schedd with the relay, start daemon) and C on
// qmh03 (a central manager and a schedd). Each cluster's key material is made by qmclusterauth -k;
// A files B's and C's certificate and they file A's; C files B's, but B does not file C's. A's host cannot
// talk to B's central manager, so the only way in is the relay: jobs go from A to B by -X, by
// CLUSTER_METRIC and by the job file's cluster_list, are listed and analysed from A and are
// prioritised, held, modified and cancelled by their owner from A; another user is refused, and
// so are the third cluster, a peer claiming another cluster's name, a record that does not decode
// and a request acting for root, each with the reason in the receiving schedd's log. Jobs move
// between the clusters with qmmovejob, from the job's cluster and from another one through the
// relays; what cannot move stays where it is.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HostsWorld.h"
#include "TextCount.h"
#include "Waiting.h"

namespace {

using e2e::Ran;
using e2e::TestHost;

constexpr auto kLong = std::chrono::seconds(150);

TestHost host(const char* name, const char* cluster, int starters) {
  TestHost made;
  made.name = name;
  made.central_manager = made.schedd = true;
  made.starters = starters;
  made.qm_cluster = cluster;
  return made;
}

class Multicluster : public e2e::HostsWorld {
 protected:
  Multicluster() { hosts_ = {host("qmh01", "A", 1), host("qmh02", "B", 1), host("qmh03", "C", 0)}; }

  void SetUp() override {
    // The exit chooses the last of its candidates: the fixed rule (the first that answers) would
    // choose otherwise for both "-X B A" and "-X any".
    std::string metric = dir_.write("metric", "#!/bin/sh\nfor last; do :; done\necho \"$last\"\n");
    chmod(metric.c_str(), 0755);
    extra_["CLUSTER_METRIC"] = metric;
    e2e::HostsWorld::SetUp();
    if (HasFatalFailure()) return;
    work_ = users_directory("work", "nobody");
    ASSERT_FALSE(work_.empty());
    for (const char* name : {"qmh01", "qmh02", "qmh03"}) {
      Ran made = on(name, {"qmclusterauth", "-k"});
      ASSERT_EQ(made.code(), 0) << name << ": " << made.all();
    }
    file_certificate("A", "B");
    file_certificate("B", "A");
    file_certificate("A", "C");
    file_certificate("C", "A");
    file_certificate("B", "C");
  }

  // The certificate of cluster `of` filed with cluster `at` under the name `as` (default: its own).
  void file_certificate(const std::string& of, const std::string& at, std::string as = "") const {
    if (as.empty()) as = of;
    std::filesystem::copy_file(path("", of + "/ssl/id_rsa.cert"), path("", at + "/ssl/authorized_keys/" + as),
                               std::filesystem::copy_options::overwrite_existing);
  }

  std::string job_file(const std::string& name, const std::string& settings) const {
    return write_job(name + ".cmd", "#!/bin/sh\n# @ executable = /bin/sleep\n# @ arguments = 300\n# @ initialdir = " +
                                        work_ + "\n# @ output = /dev/null\n# @ error = /dev/null\n" + settings +
                                        "# @ queue\n");
  }

  // qmsubmit on qmh01 as nobody with the words before the file: the job id it names.
  std::string submit_from_a(const std::vector<std::string>& options, const std::string& file) const {
    return submit_on("qmh01", options, file);
  }
  // The same on another host of a cluster.
  std::string submit_on(const std::string& host, const std::vector<std::string>& options,
                        const std::string& file) const {
    std::vector<std::string> argv = {"qmsubmit"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(file);
    Ran ran = on(host, argv, "nobody");
    const std::string opening = "qmsubmit: The job \"";
    size_t at = ran.out.find(opening);
    EXPECT_EQ(ran.code(), 0) << ran.all() << "\nqmh02's SchedLog:\n" << log("qmh02", "SchedLog");
    if (at == std::string::npos) return "";
    at += opening.size();
    return ran.out.substr(at, ran.out.find('"', at) - at);
  }

  // qmq -l of the step on its own cluster's host, once it holds all the texts.
  ::testing::AssertionResult long_listing_shows(const std::string& host, const std::string& step,
                                                const std::vector<std::string>& texts) const {
    std::string listing;
    bool shown = eventually(
        [&] {
          listing = on(host, {"qmq", "-l", step}, "nobody").out;
          for (const std::string& text : texts) {
            if (listing.find(text) == std::string::npos) return false;
          }
          return true;
        },
        kLong);
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "qmq -l " << step << " on " << host << ":\n" << listing;
  }

  std::string work_;
};

TEST_F(Multicluster, JobsGoBetweenTheClustersOnlyThroughTheirRelays) {
  // A's credential means nothing to B's central manager.
  Ran straight = on("qmh01", {"/usr/bin/env", "QMILL_CONFIG=" + path("", "B/Qmill_config"),
                              e2e::build_tree() + "/tests/e2e/qm_e2e_query", "machines"});
  EXPECT_NE(straight.code(), 0) << straight.all();
  EXPECT_TRUE(wait_log("qmh02", "NegotiatorLog", "Refused transaction 32 claimed from qmh01"));

  // -X B: the job runs on B, which knows where it came from.
  const std::string running = submit_from_a({"-X", "B"}, job_file("running", ""));
  ASSERT_EQ(running.rfind("qmh02.qmtest.", 0), 0u) << running;
  EXPECT_TRUE(long_listing_shows("qmh02", running + ".0",
                                 {"             Status: Running", " Scheduling Cluster: B", " Submitting Cluster: A",
                                  "    Sending Cluster: A", "  Requested Cluster: B", "    Submitting User: nobody",
                                  "     Schedd History: qmh01.qmtest qmh02.qmtest", "   Outbound Schedds: qmh01.qmtest"}));
  // The same data in the custom format, asked from A.
  Ran custom = on("qmh01", {"qmq", "-X", "B", "-r", "%id", "%X", "%Xs", "%Xf", "%Xu", running + ".0"}, "nobody");
  EXPECT_NE(custom.out.find(running + ".0!B!A!A!nobody"), std::string::npos) << custom.all();

  // One held job on each cluster, then both listed from A, each cluster with its banner and
  // headers.
  const std::string held_a = submit_from_a({}, job_file("held-a", "# @ hold = user\n"));
  const std::string held_b = submit_from_a({"-X", "B"}, job_file("held-b", "# @ hold = user\n"));
  ASSERT_EQ(held_a.rfind("qmh01.qmtest.", 0), 0u) << held_a;
  ASSERT_EQ(held_b.rfind("qmh02.qmtest.", 0), 0u) << held_b;
  Ran all = on("qmh01", {"qmq", "-X", "all"}, "nobody");
  EXPECT_EQ(all.code(), 0) << all.all();
  size_t banner_a = all.out.find("=================== Cluster A ===");
  size_t banner_b = all.out.find("=================== Cluster B ===");
  size_t banner_c = all.out.find("=================== Cluster C ===");
  ASSERT_NE(banner_a, std::string::npos) << all.out;
  ASSERT_NE(banner_b, std::string::npos) << all.out;
  ASSERT_NE(banner_c, std::string::npos) << all.out;
  EXPECT_LT(banner_a, banner_b);
  EXPECT_LT(banner_b, banner_c);
  EXPECT_NE(all.out.find("qmq: There is currently no job status to report.", banner_c), std::string::npos) << all.out;
  EXPECT_EQ(count_of(all.out, "Id "), 2) << all.out;
  size_t in_a = all.out.find(e2e::step_prefix(held_a));
  size_t in_b = all.out.find(e2e::step_prefix(held_b));
  EXPECT_TRUE(in_a > banner_a && in_a < banner_b) << all.out;
  EXPECT_TRUE(in_b > banner_b && in_b < banner_c) << all.out;

  // B's analysis of its held step, asked from A.
  Ran analysis = on("qmh01", {"qmq", "-X", "B", "-s", held_b + ".0"}, "nobody");
  EXPECT_EQ(analysis.code(), 0) << analysis.all();
  EXPECT_NE(analysis.out.find("=============== Job Step " + held_b + ".0 ==============="), std::string::npos)
      << analysis.all();

  // This cluster named with -s: the analysis runs here.
  Ran here = on("qmh01", {"qmq", "-X", "A", "-s", held_a + ".0"}, "nobody");
  EXPECT_EQ(here.code(), 0) << here.all();
  EXPECT_NE(here.out.find("=============== Job Step " + held_a + ".0 ==============="), std::string::npos)
      << here.all();

  // The owner's commands from A act on B.
  Ran prio = on("qmh01", {"qmprio", "-X", "B", "-p", "70", held_b + ".0"}, "nobody");
  EXPECT_EQ(prio.code(), 0) << prio.all();
  EXPECT_EQ(prio.out, "qmprio: Priority command has been sent to the central manager.\n");
  Ran modify = on("qmh01", {"qmmodify", "-X", "B", "-a", "ledger7", held_b + ".0"}, "nobody");
  EXPECT_EQ(modify.code(), 0) << modify.all();
  EXPECT_TRUE(long_listing_shows("qmh02", held_b + ".0", {"      User Priority: 70", "            Account: ledger7"}));

  // Another user gets the refusal of B's rules, and nothing changes.
  Ran cancel_other = on("qmh01", {"qmcancel", "-X", "B", held_b}, "daemon");
  EXPECT_EQ(cancel_other.code(), 1) << cancel_other.all();
  EXPECT_EQ(cancel_other.out,
            "qmcancel: You are not authorized to issue this command. Only the owner of the job or the Quarrymill "
            "administrator may issue the qmcancel command.\nqmcancel: 4071-283 Cancel command has not been sent to "
            "the central manager.\n");
  Ran prio_other = on("qmh01", {"qmprio", "-X", "B", "-p", "10", held_b + ".0"}, "daemon");
  EXPECT_EQ(prio_other.code(), 1) << prio_other.all();
  EXPECT_NE(prio_other.out.find("qmprio: You are not authorized to issue this command."), std::string::npos)
      << prio_other.all();
  Ran hold_other = on("qmh01", {"qmhold", "-X", "B", "-r", held_b}, "daemon");
  EXPECT_EQ(hold_other.code(), 1) << hold_other.all();
  EXPECT_EQ(hold_other.out, "qmhold: 4071-231 Hold command has not been sent to the central manager.\n");
  Ran modify_other = on("qmh01", {"qmmodify", "-X", "B", "-a", "stolen", held_b + ".0"}, "daemon");
  EXPECT_EQ(modify_other.code(), 1) << modify_other.all();
  EXPECT_NE(modify_other.out.find("Only the owner of job step " + held_b + ".0 or a Quarrymill administrator may change it"),
            std::string::npos)
      << modify_other.all();

  Ran release = on("qmh01", {"qmhold", "-X", "B", "-r", held_b}, "nobody");
  EXPECT_EQ(release.code(), 0) << release.all();
  EXPECT_EQ(release.out, "qmhold: Hold command has been sent to the central manager.\n");
  Ran cancel = on("qmh01", {"qmcancel", "-X", "B", running, held_b}, "nobody");
  EXPECT_EQ(cancel.code(), 0) << cancel.all();
  EXPECT_EQ(cancel.out, "qmcancel: Cancel command has been sent to the central manager.\n");
  EXPECT_TRUE(wait_job_gone("qmh02", running));
  EXPECT_TRUE(wait_job_gone("qmh02", held_b));

  // -X naming this cluster with -u and no -h: this machine's jobs of the users.
  Ran local = on("qmh01", {"qmcancel", "-X", "A", "-u", "nobody"}, "nobody");
  EXPECT_EQ(local.code(), 0) << local.all();
  EXPECT_TRUE(wait_job_gone("qmh01", held_a));

  // The exit chooses among several clusters and among "any" (A, B, C); the job file's
  // cluster_list is a -X of its own, which -X overrides.
  const std::string chosen = submit_from_a({"-X", "B", "A"}, job_file("chosen", "# @ hold = user\n"));
  EXPECT_EQ(chosen.rfind("qmh01.qmtest.", 0), 0u) << chosen;
  const std::string any = submit_from_a({"-X", "any"}, job_file("any", "# @ hold = user\n"));
  EXPECT_EQ(any.rfind("qmh03.qmtest.", 0), 0u) << any;
  const std::string listed = job_file("listed", "# @ hold = user\n# @ cluster_list = B\n");
  const std::string by_file = submit_from_a({}, listed);
  EXPECT_EQ(by_file.rfind("qmh02.qmtest.", 0), 0u) << by_file;
  EXPECT_TRUE(long_listing_shows("qmh02", by_file + ".0", {"  Requested Cluster: B"}));
  const std::string overridden = submit_from_a({"-X", "A"}, listed);
  EXPECT_EQ(overridden.rfind("qmh01.qmtest.", 0), 0u) << overridden;

  // A name no configuration knows: the library names it, each tool adds its own line, nothing
  // is sent.
  Ran query_unknown = on("qmh01", {"qmq", "-X", "D"}, "nobody");
  EXPECT_EQ(query_unknown.code(), 1) << query_unknown.all();
  EXPECT_NE(query_unknown.out.find("qmq: The cluster \"D\" is not a cluster of the multicluster of cluster A.\n"
                                   "qmq: 4071-304 An error occurred while receiving data from the Qmill_negotiator "
                                   "daemon in cluster D.\n"),
            std::string::npos)
      << query_unknown.all();
  Ran cancel_unknown = on("qmh01", {"qmcancel", "-X", "D", any}, "nobody");
  EXPECT_EQ(cancel_unknown.code(), 1) << cancel_unknown.all();
  EXPECT_EQ(cancel_unknown.out,
            "qmcancel: The cluster \"D\" is not a cluster of the multicluster of cluster A.\n"
            "qmcancel: 4071-283 Cancel command has not been sent to the central manager.\n");
  Ran submit_unknown = on("qmh01", {"qmsubmit", "-X", "D", listed}, "nobody");
  EXPECT_NE(submit_unknown.code(), 0) << submit_unknown.all();
  EXPECT_NE(submit_unknown.err.find("qmsubmit: The cluster \"D\" is not a cluster of the multicluster of cluster "
                                    "A.\nqmsubmit: 4071-051 This job has not been submitted to Quarrymill.\n"),
            std::string::npos)
      << submit_unknown.all();
}

// Moves: QMILL_ADMIN names bin too, an administrator the relays let act (they never act for root).
class MulticlusterMoves : public Multicluster {
 protected:
  MulticlusterMoves() { extra_["QMILL_ADMIN"] = "root bin"; }

  // A job that can run only on B's machine: on A it stays Idle.
  std::string idle_on_a(const std::string& name) {
    const std::string id =
        submit_from_a({}, job_file(name, "# @ requirements = (Machine == \"" + canonical("qmh02") + "\")\n"));
    EXPECT_EQ(id.rfind("qmh01.qmtest.", 0), 0u) << id;
    EXPECT_TRUE(long_listing_shows("qmh01", id + ".0", {"             Status: Idle"}));
    return id;
  }

  // qmmovejob as the user on the host, QM_CLUSTER_LIST set when the cluster is given.
  Ran move(const std::string& host, const std::string& user, const std::string& target, const std::string& job,
           const std::string& job_cluster = "") const {
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (!job_cluster.empty()) argv.push_back("QM_CLUSTER_LIST=" + job_cluster);
    argv.insert(argv.end(), {e2e::build_tree() + "/commands/jobtools/qmmovejob", "-C", target, "-j", job});
    return on(host, argv, user);
  }

  // The id A's schedd logged for the job once B's schedd stored it.
  std::string moved_as(const std::string& job) const {
    const std::string opening = "MoveJob: job " + job + " moved to cluster B as ";
    if (!wait_log("qmh01", "SchedLog", opening, 1, kLong)) return "";
    std::string text = log("qmh01", "SchedLog");
    size_t at = text.find(opening) + opening.size();
    std::string id = text.substr(at, text.find('\n', at) - at);
    if (!id.empty() && id.back() == '.') id.pop_back();
    return id;
  }

  // Whether the step's state changes into Running, counted in its central manager's log.
  int runs_of(const std::string& host, const std::string& step) const {
    std::string text = log(host, "NegotiatorLog");
    int runs = 0;
    for (size_t at = text.find(step + " state change "); at != std::string::npos;
         at = text.find(step + " state change ", at + 1)) {
      if (text.substr(at, text.find('\n', at) - at).find("->Running(new)") != std::string::npos) ++runs;
    }
    return runs;
  }
};

TEST_F(MulticlusterMoves, AnIdleJobMovesToTheOtherClusterAndWhatCannotMoveStays) {
  const std::string idle = idle_on_a("idle");
  const std::string running = submit_from_a({}, job_file("running", ""));
  ASSERT_TRUE(long_listing_shows("qmh01", running + ".0", {"             Status: Running"}));

  // A cluster the multicluster does not have: refused by the library, nothing sent.
  Ran nowhere = move("qmh01", "root", "Z", idle);
  EXPECT_EQ(nowhere.code(), 1) << nowhere.all();
  EXPECT_EQ(nowhere.out + nowhere.err, "qmmovejob: The cluster \"Z\" is not a cluster of the multicluster of cluster A.\n");
  Ran here = move("qmh01", "root", "A", idle);
  EXPECT_EQ(here.code(), 1) << here.all();
  EXPECT_NE((here.out + here.err).find("it is the cluster that holds the job"), std::string::npos) << here.all();
  // A running job: the central manager's refusal, and the job runs on.
  Ran busy = move("qmh01", "root", "B", running);
  EXPECT_EQ(busy.code(), 1) << busy.all();
  EXPECT_EQ(busy.out + busy.err, "qmmovejob: 4071-383 Cannot move job " + running + " because step " + running +
                                     ".0 is not in an idle state, current state is Running.\n");
  EXPECT_EQ(count_of(log("qmh01", "NegotiatorLog"), "Got MoveJob command"), 1);
  EXPECT_TRUE(long_listing_shows("qmh01", running + ".0", {"             Status: Running"}));

  // The idle job: stored by B's schedd, then gone from A; it runs once on B.
  Ran moved = move("qmh01", "root", "B", idle);
  EXPECT_EQ(moved.code(), 0) << moved.all();
  const std::string on_b = moved_as(idle);
  ASSERT_EQ(on_b.rfind("qmh02.qmtest.", 0), 0u) << log("qmh01", "SchedLog") << "\nqmh02:\n" << log("qmh02", "SchedLog");
  EXPECT_TRUE(wait_job_gone("qmh01", idle));
  EXPECT_TRUE(long_listing_shows("qmh02", on_b + ".0", {"             Status: Running", " Submitting Cluster: A"}));
  EXPECT_EQ(runs_of("qmh02", on_b + ".0"), 1);
  EXPECT_EQ(on("qmh01", {"qmq", idle}, "nobody").out.find(e2e::step_prefix(idle)), std::string::npos);

  // B cannot be reached from A's schedd: the job comes back to its queue on A.
  const std::string stays = idle_on_a("stays");
  ASSERT_TRUE(link_down("qmh02"));
  Ran cut = move("qmh01", "root", "B", stays);
  EXPECT_EQ(cut.code(), 0) << cut.all();
  EXPECT_TRUE(wait_log("qmh01", "SchedLog", "MoveJob: job " + stays + " cannot be moved to cluster B: ", 1, kLong));
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog", stays + ".0 state change Idle(old)->Hold(cur)->Idle(new)", 1, kLong));
  ASSERT_TRUE(link_up("qmh02"));
  EXPECT_TRUE(long_listing_shows("qmh01", stays + ".0", {"             Status: Idle"}));

  // From B, for a job of A: relayed to A's central manager, which moves it; its refusal comes
  // back the same way.
  // B's relay waits for the final word A's central manager sends once its order reached A's
  // schedd, relayed back by that schedd to the waiting request.
  Ran relayed = move("qmh02", "bin", "B", stays, "A");
  EXPECT_EQ(relayed.code(), 0) << relayed.all();
  EXPECT_EQ(count_of(log("qmh02", "SchedLog"), "ClusterRelay: no final word came"), 0) << log("qmh02", "SchedLog");
  const std::string back_on_b = moved_as(stays);
  EXPECT_EQ(back_on_b.rfind("qmh02.qmtest.", 0), 0u) << log("qmh01", "SchedLog");
  EXPECT_TRUE(wait_job_gone("qmh01", stays));
  Ran relayed_busy = move("qmh02", "bin", "B", running, "A");
  EXPECT_EQ(relayed_busy.code(), 1) << relayed_busy.all();
  EXPECT_NE((relayed_busy.out + relayed_busy.err).find("qmmovejob: 4071-383 Cannot move job " + running), std::string::npos)
      << relayed_busy.all();
  // The refusal's return data finds no request waiting (it had its answer): logged and dropped.
  EXPECT_TRUE(wait_log("qmh02", "SchedLog",
                       "CmdReturnData: the result -32 of request 143 from cluster A for cluster B, host " +
                           canonical("qmh02") + " (key "));
  EXPECT_TRUE(wait_log("qmh02", "SchedLog", "is dropped: no request for cluster A waits here under its key."));
  EXPECT_TRUE(long_listing_shows("qmh01", running + ".0", {"             Status: Running"}));
}

// Cluster A with a schedd host of its own (qmh04) beside its central manager's: the job's schedd
// cut off, the central manager gives the move order up after its resends, the steps go back to
// A's queue, and the requester on B, relayed to A, learns it as its final word.
class MulticlusterGivenUpMoves : public MulticlusterMoves {
 protected:
  MulticlusterGivenUpMoves() {
    TestHost schedd_only;
    schedd_only.name = "qmh04";
    schedd_only.schedd = true;
    schedd_only.qm_cluster = "A";
    hosts_.push_back(schedd_only);
  }
};

TEST_F(MulticlusterGivenUpMoves, AnOrderTheJobsScheddNeverTakesIsGivenUpAndTheRequesterTold) {
  const std::string job =
      submit_on("qmh04", {}, job_file("cutoff", "# @ requirements = (Machine == \"" + canonical("qmh02") + "\")\n"));
  ASSERT_EQ(job.rfind("qmh04.qmtest.", 0), 0u) << job;
  ASSERT_TRUE(long_listing_shows("qmh01", job + ".0", {"             Status: Idle"}));

  ASSERT_TRUE(link_down("qmh04"));
  const std::vector<std::string> argv = {"/usr/bin/env", "QM_CLUSTER_LIST=A",
                                         e2e::build_tree() + "/commands/jobtools/qmmovejob", "-C", "B", "-j", job};
  Ran given_up = on("qmh02", argv, "bin", std::chrono::seconds(600));
  EXPECT_EQ(given_up.code(), 1) << given_up.all();
  EXPECT_NE((given_up.out + given_up.err).find("4071-021 Cannot connect to Qmill_schedd on host " + canonical("qmh04")),
            std::string::npos)
      << given_up.all() << "\nqmh02's SchedLog:\n" << log("qmh02", "SchedLog");
  EXPECT_TRUE(wait_log("qmh01", "NegotiatorLog",
                       "Job " + job + " cannot be moved, cannot connect to the schedd on " + canonical("qmh04") + ".",
                       1, kLong));
  ASSERT_TRUE(link_up("qmh04"));
  // The move mark is cleared and the step is back in A's queue, never handed to B.
  EXPECT_TRUE(long_listing_shows("qmh01", job + ".0", {"             Status: Idle"}));
  EXPECT_EQ(on("qmh02", {"qmq"}, "nobody").out.find("cutoff"), std::string::npos);
}

// A remote job under the id of a job of B's own but with another identity word, sent as B's
// schedd sends its jobs: B's central manager discards it and has the schedd remove it (148); the
// schedd holds no remote job of that id, so its own job stays as it was.
TEST_F(MulticlusterMoves, ARemoteJobUnderAKnownIdWithAnotherIdentityIsDiscarded) {
  Ran submitted = on("qmh02", {"qmsubmit", job_file("own", "# @ hold = user\n")}, "nobody");
  ASSERT_EQ(submitted.code(), 0) << submitted.all();
  const std::string opening = "qmsubmit: The job \"";
  size_t at = submitted.out.find(opening);
  ASSERT_NE(at, std::string::npos) << submitted.all();
  at += opening.size();
  const std::string own = submitted.out.substr(at, submitted.out.find('"', at) - at);
  ASSERT_EQ(own.rfind("qmh02.qmtest.", 0), 0u) << own;
  ASSERT_TRUE(long_listing_shows("qmh02", own + ".0", {"             Status: User Hold"}));

  const std::string number = own.substr(own.rfind('.') + 1);
  Ran sent = on("qmh02", {QM_ORDER_PEER, "--send", "--port", "9614", "--host", canonical("qmh02"), "--munge-socket",
                          path("qmh02", "munge/munge.socket"), "--sender", canonical("qmh02"), "--code", "7",
                          "--jobs", number + " 0:0 remote identity=12345 user=nobody"});
  EXPECT_NE(sent.out.find("answer 1"), std::string::npos) << sent.all();
  EXPECT_TRUE(wait_log("qmh02", "NegotiatorLog",
                       "Duplicate job " + own + " is a remote job that is not the same as the job currently on the "
                       "queue.It will be discarded"));
  EXPECT_TRUE(wait_log("qmh02", "SchedLog", "RemoveDuplicateRemoteJob (148) from "));
  EXPECT_TRUE(wait_log("qmh02", "SchedLog", "RemoveDuplicateRemoteJob: job " + own + " is no remote job of this schedd"));
  EXPECT_TRUE(long_listing_shows("qmh02", own + ".0", {"             Status: User Hold"}));
  EXPECT_EQ(count_of(log("qmh02", "NegotiatorLog"), "Deleting duplicate job " + own), 0);
}

TEST_F(Multicluster, PeersThatAreNotTheClusterTheyClaimAreRefused) {
  const std::string b_log = "SchedLog";
  // C's certificate is not filed with B.
  Ran third = on("qmh03", {"qmq", "-X", "B"}, "nobody");
  EXPECT_EQ(third.code(), 1) << third.all();
  EXPECT_NE(third.out.find("qmq: The cluster B refused the request: no certificate is filed for cluster C"),
            std::string::npos)
      << third.all();
  EXPECT_TRUE(wait_log("qmh02", b_log,
                       "ClusterRelay: refused the request 31 for user nobody from 198.18.0.13 (claiming cluster C): no "
                       "certificate is filed for cluster C"));

  // Filed as C, the peer claims to be A.
  file_certificate("C", "B");
  const std::string peer = e2e::build_tree() + "/standin/schedd/tests/qm_relay_peer";
  Ran claims = on("qmh03", {peer, "--key-dir", path("", "C/ssl"), "--host", canonical("qmh02"), "--port", "9618",
                            "--to", "B", "--claim", "A"});
  EXPECT_EQ(claims.code(), 0) << claims.all();
  EXPECT_EQ(claims.out.rfind("status -3 The cluster B refused the request: it claims to be cluster A", 0), 0u)
      << claims.all();
  EXPECT_TRUE(wait_log("qmh02", b_log,
                       "(claiming cluster A): it claims to be cluster A, but its certificate is not the one filed for A "
                       "(it is the one filed for C)"));

  // A record that is no request, over a channel of a filed peer.
  Ran garbage = on("qmh03", {peer, "--key-dir", path("", "C/ssl"), "--host", canonical("qmh02"), "--port", "9618",
                             "--to", "B", "--garbage"});
  EXPECT_EQ(garbage.out.rfind("status -3 The cluster B refused the request: the request does not decode", 0), 0u)
      << garbage.all();
  EXPECT_TRUE(wait_log("qmh02", b_log, "(claiming cluster ?): the request does not decode"));

  // Nobody may act for root in another cluster; the user who is known there may.
  Ran as_root = on("qmh01", {"qmq", "-X", "B"});
  EXPECT_EQ(as_root.code(), 1) << as_root.all();
  EXPECT_NE(as_root.out.find("a request of another cluster may not act for root"), std::string::npos) << as_root.all();
  EXPECT_TRUE(wait_log("qmh02", b_log, "for user root from 198.18.0.11 (claiming cluster A): a request of another "
                                       "cluster may not act for root"));
  Ran as_nobody = on("qmh01", {"qmq", "-X", "B"}, "nobody");
  EXPECT_EQ(as_nobody.code(), 0) << as_nobody.all();
  EXPECT_NE(as_nobody.out.find("There is currently no job status to report."), std::string::npos) << as_nobody.all();
}

}  // namespace
