// The credentials the jobs of the queue share: identical ones are one object, any difference keeps
// them apart, and a shared one lives as long as any holder, whichever goes first.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "SharedCredentials.h"
#include "qm/Credential.h"
#include "qm/Job.h"

namespace {

// A plain library job with the credential the test describes.
struct Owner {
  const char* user;
  int uid;
  const char* group;
  int gid;
  std::vector<int> groups;
};

Job* job_of(const Owner& owner) {
  Job* job = new Job;
  job->get_ref("test");
  Credential* credential = job->credential();
  credential->user_name = owner.user;
  credential->uid = owner.uid;
  credential->group_name = owner.group;
  credential->gid = owner.gid;
  for (int group : owner.groups) credential->groups.insert(group);
  return job;
}

class SharedCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { shared_credentials::forget_all(); }
  void TearDown() override {
    for (Job* job : jobs_) job->rel_ref("test");
    shared_credentials::forget_all();
  }
  Job* shared_job(const Owner& owner) {
    Job* job = job_of(owner);
    jobs_.push_back(job);
    shared_credentials::share(job);
    return job;
  }
  std::vector<Job*> jobs_;
};

TEST_F(SharedCredentialsTest, OnlyIdenticalCredentialsAreOneObject) {
  const Owner ann{"ann", 1001, "staff", 50, {50, 60}};
  Job* first = shared_job(ann);
  Job* second = shared_job(ann);
  EXPECT_EQ(first->credential(), second->credential());
  // Two holders and the table.
  EXPECT_EQ(first->credential()->display_ref(), 3);

  struct Case {
    const char* what;
    Owner owner;
  };
  const Case differing[] = {
      {"user", {"bob", 1001, "staff", 50, {50, 60}}},
      {"uid", {"ann", 1002, "staff", 50, {50, 60}}},
      {"group", {"ann", 1001, "users", 50, {50, 60}}},
      {"gid", {"ann", 1001, "staff", 51, {50, 60}}},
      {"groups", {"ann", 1001, "staff", 50, {50}}},
      {"group order", {"ann", 1001, "staff", 50, {60, 50}}},
      {"no groups", {"ann", 1001, "staff", 50, {}}},
  };
  for (const Case& c : differing) {
    Job* other = shared_job(c.owner);
    EXPECT_NE(other->credential(), first->credential()) << c.what;
    EXPECT_STREQ(other->credential()->user_name.chars(), c.owner.user) << c.what;
    EXPECT_EQ(other->credential()->groups.size(), static_cast<int>(c.owner.groups.size())) << c.what;
    // The same difference again finds the entry of its own kind.
    EXPECT_EQ(shared_job(c.owner)->credential(), other->credential()) << c.what;
  }
  EXPECT_EQ(shared_credentials::entry_count(), 1 + static_cast<int>(sizeof differing / sizeof differing[0]));
}

TEST_F(SharedCredentialsTest, ACredentialWithTokensIsKeptAsItIs) {
  const Owner ann{"ann", 1001, "staff", 50, {}};
  Job* plain = shared_job(ann);
  Job* with_token = job_of(ann);
  jobs_.push_back(with_token);
  static const int token = 7;
  with_token->credential()->afs_token = &token;
  Credential* own = with_token->credential();
  shared_credentials::share(with_token);
  EXPECT_EQ(with_token->credential(), own);
  EXPECT_NE(with_token->credential(), plain->credential());
}

// The first holder, whose credential became the shared one, goes first; the others still read it
// (the address checker sees a read of a freed object). Then the rest go in another order.
TEST_F(SharedCredentialsTest, TheSharedOneOutlivesEachHolderWhicheverGoesFirst) {
  const Owner ann{"ann", 1001, "staff", 50, {50}};
  Job* jobs[4];
  for (Job*& job : jobs) {
    job = job_of(ann);
    shared_credentials::share(job);
  }
  Credential* shared = jobs[0]->credential();
  for (Job* job : jobs) EXPECT_EQ(job->credential(), shared);
  const int order[] = {0, 2, 3, 1};
  for (int i = 0; i < 4; ++i) {
    jobs[order[i]]->rel_ref("test");
    for (int k = i + 1; k < 4; ++k) {
      EXPECT_STREQ(jobs[order[k]]->credential()->user_name.chars(), "ann");
      EXPECT_EQ(jobs[order[k]]->credential()->groups[0], 50);
    }
  }
  // Only the table holds it now; a new job of the same owner still finds it.
  EXPECT_EQ(shared->display_ref(), 1);
  EXPECT_EQ(shared_job(ann)->credential(), shared);
}

// Entries that only the table holds are dropped once the table has doubled; held ones stay.
TEST_F(SharedCredentialsTest, EntriesNoJobHoldsAreDroppedAsTheTableGrows) {
  Job* kept = shared_job({"keeper", 1, "g", 1, {}});
  for (int i = 0; i < 40; ++i) {
    Job* passing = job_of({"passer", 100 + i, "g", 1, {}});
    shared_credentials::share(passing);
    passing->rel_ref("test");
  }
  EXPECT_LT(shared_credentials::entry_count(), 41);
  Job* again = shared_job({"keeper", 1, "g", 1, {}});
  EXPECT_EQ(again->credential(), kept->credential());
}

// Intake threads share at once: every job of one owner ends with the one object, and its count is
// its holders and the table.
TEST_F(SharedCredentialsTest, ThreadsSharingAtOnceEndWithOneObject) {
  constexpr int kThreads = 8;
  constexpr int kJobs = 200;
  std::vector<std::vector<Job*>> made(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kJobs; ++i) {
        Job* job = job_of({i % 2 == 0 ? "ann" : "bob", i % 2, "staff", 50, {50}});
        shared_credentials::share(job);
        made[t].push_back(job);
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  Credential* ann = made[0][0]->credential();
  Credential* bob = made[0][1]->credential();
  for (auto& list : made) {
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(list[i]->credential(), i % 2 == 0 ? ann : bob);
  }
  EXPECT_EQ(ann->display_ref(), kThreads * kJobs / 2 + 1);
  EXPECT_EQ(bob->display_ref(), kThreads * kJobs / 2 + 1);
  for (auto& list : made) {
    for (Job* job : list) job->rel_ref("test");
  }
}

}  // namespace
