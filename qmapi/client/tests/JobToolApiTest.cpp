// The procedural interface of the job tools in the process: what is refused before any
// configuration is read or anything sent (the interface version), the error object's ownership,
// and the method words. The requests themselves are tested with the tools against the real
// central manager (commands/jobtools/tests).
#include <gtest/gtest.h>

#include <string>

#include "qm/ApiProcess.h"
#include "qm/JobToolApi.h"
#include "qm/QmError.h"

namespace {

std::string texts(const QmError* error) {
  std::string all;
  for (int i = 0; error != nullptr && i < error->count(); ++i) all += error->text(i).chars();
  return all;
}

TEST(JobToolApi, AnotherInterfaceVersionIsRefusedBeforeAnythingIsReadOrSent) {
  QmModifyChange change = {ACCOUNT_NO, const_cast<char*>("acct9")};
  QmModifyChange* changes[] = {&change, nullptr};
  char word[] = "5.0";
  char* steps[] = {word, nullptr};
  QmPreemptRecord preempt = {0, -1, nullptr, nullptr, steps};
  QmPreemptRecord* preempts[] = {&preempt, nullptr};
  QmMoveJobRecord move = {word, word};
  QmMoveJobRecord* moves[] = {&move, nullptr};
  for (int version : {0, 331, 333}) {
    for (int call = 0; call < 4; ++call) {
      QmError* error = nullptr;
      int rc = call == 0   ? qm_modify(version, &error, changes, steps)
               : call == 1 ? qm_preempt_jobs(version, &error, preempts)
               : call == 2 ? qm_move_job(version, &error, moves)
                           : qm_run_scheduler(version, &error);
      EXPECT_EQ(rc, QM_API_BAD_ARGUMENTS) << version << " " << call;
      ASSERT_NE(error, nullptr);
      EXPECT_NE(texts(error).find(": The interface version " + std::to_string(version) +
                                  " is not supported; this library serves version 332.\n"),
                std::string::npos)
          << texts(error);
      delete error;
    }
  }
  // Nothing made the process object, so no configuration was read.
  EXPECT_EQ(ApiProcess::theApiProcess, nullptr);
}

TEST(JobToolApi, TheErrorObjectIsTheCallersAndMayBeLeftOut) {
  EXPECT_EQ(qm_run_scheduler(1, nullptr), QM_API_BAD_ARGUMENTS);
  QmError* error = new QmError;
  error->add(QmError::ERROR, 1, 1, "earlier\n");
  QmError* kept = error;
  EXPECT_EQ(qm_run_scheduler(1, &error), QM_API_BAD_ARGUMENTS);
  EXPECT_EQ(error, kept);
  EXPECT_EQ(error->count(), 2);
  EXPECT_EQ(texts(error).rfind("earlier\n", 0), 0u);
  delete error;
}

TEST(JobToolApi, PreemptMethodWords) {
  const struct {
    const char* word;
    int method;
  } words[] = {{"su", 0}, {"vc", 1}, {"rm", 2}, {"sh", 3}, {"uh", 4},
               {"SU", -1}, {"suspend", -1}, {"", -1}, {"s", -1}, {nullptr, -1}};
  for (const auto& w : words) EXPECT_EQ(preemptMethodEnum(w.word), w.method) << (w.word ? w.word : "(null)");
}

}  // namespace
