// A prepared reply of the central manager for the interface's job list tests (xq_prepare_reply).
// Include it before the X headers, whose Status macro would clash with the model's headers.
#ifndef QM_GUI_TESTS_JOBREPLIES_H
#define QM_GUI_TESTS_JOBREPLIES_H

#include <gtest/gtest.h>

#include <string>

#include "JobRecords.h"
#include "qm/Query.h"

namespace gui_test {

// Two jobs: hostA.7 with a running step on node1.example.org and an idle one; hostB.8, owned
// by bob, with a held step and a running one being checkpointed, without machines reported.
inline std::string two_job_reply() {
  Job* first = job_test::make_job({"node1.example.org"});
  Job* second = job_test::make_job();
  second->setNumber(8);
  second->setScheddHost("hostB.example.org");
  second->credential()->user_name = "bob";
  const int states[2][2] = {{Step::RUNNING, Step::IDLE}, {Step::IDLE, Step::RUNNING}};
  Job* jobs[2] = {first, second};
  for (Job* job : jobs) job->get_ref("test");
  for (int j = 0; j < 2; j++) {
    UiListCursor cursor = nullptr;
    int i = 0;
    for (Step* step = jobs[j]->steps()->first(cursor); step != nullptr; step = jobs[j]->steps()->next(cursor), i++) {
      step->state = static_cast<Step::state_code>(states[j][i]);
      step->flags = j == 1 && i == 0 ? static_cast<unsigned>(Step::USER_HOLD) : 0u;
      step->ckpt_in_progress = j == 1 && i == 1 ? 1 : 0;
    }
  }
  std::string bytes;
  EXPECT_TRUE(encode_query_reply(jobs, 2, bytes));
  for (Job* job : jobs) job->rel_ref("test");
  return bytes;
}

}  // namespace gui_test

#endif
