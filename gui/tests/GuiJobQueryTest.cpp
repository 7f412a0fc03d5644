// The job listing in the test process over prepared replies: one record per step with the
// values of the reply, the state filters, an owner pattern that does not compile, and a failed
// query creation.
#include "JobReplies.h"  // before the X headers, whose Status macro would clash with it

#include "InProcess.h"

#include <Xm/List.h>

#include <string>
#include <vector>

#include "Bridge.h"
#include "JobActions.h"
#include "JobList.h"
#include "MainActions.h"
#include "Messages.h"
#include "qm/Query.h"

namespace gui_test {
namespace {

class JobQueryTest : public InProcess {
 protected:
  static std::string reply() { return two_job_reply(); }
  // Lists the prepared reply under the filter and its text.
  static void list(int filter, const char* text = nullptr) {
    JobSelectionParameters = filter;
    ASSERT_EQ(cmdParseQueryParms(text), 1);
    xq_prepare_reply(reply());
    cmdJobList();
  }
  static std::string summary() {
    std::string out;
    for (const StepRecord* r : cmd_ProcList) {
      out += r->host + "." + std::to_string(r->job_number) + "." + std::to_string(r->step_number) + " " + r->owner +
             " " + job_state_text(*r) + " " + r->alloc_host + ";";
    }
    return out;
  }
};

TEST_F(JobQueryTest, RecordsFiltersAndFailures) {
  start({});
  JobSortParametersPrimary = 16;  // the order of the reply
  JobSortParametersSecondary = -1;
  list(9);
  EXPECT_EQ(summary(),
            "hostA.7.0 alice R node1.example.org;hostA.7.1 alice I ;hostB.example.org.8.0 bob H ;"
            "hostB.example.org.8.1 bob CK ;")
      << window_text();
  ASSERT_EQ(cmd_Nprocs, 4);
  ASSERT_EQ(cmd_ProcStrings.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(cmd_ProcStrings[i], format_proc_gui(cmd_ProcList[i]));
  const StepRecord& running = *cmd_ProcList[0];
  EXPECT_EQ(running.kind, 10);
  EXPECT_EQ(running.unix_group, "staff");
  EXPECT_EQ(running.job_name, "hostA.7");
  EXPECT_EQ(running.queue_date, 1699999000);
  EXPECT_EQ(running.group, "grpA");
  EXPECT_EQ(running.nw, -1);
  EXPECT_TRUE(running.has_alloc_host);
  EXPECT_FALSE(cmd_ProcList[1]->has_alloc_host);

  list(7);  // running steps only
  EXPECT_EQ(summary(), "hostA.7.0 alice R node1.example.org;hostB.example.org.8.1 bob CK ;");
  list(8);  // every state but running
  EXPECT_EQ(cmd_Nprocs, 2);

  // An owner pattern: matched locally; one that does not compile drops every step.
  JobUserSelectionString = "(^b)";
  list(2, "(^b)");
  EXPECT_EQ(cmd_Nprocs, 2);
  JobUserSelectionString = "([";
  list(2, "([");
  EXPECT_EQ(cmd_Nprocs, 0);
  EXPECT_TRUE(cmd_ProcStrings.empty());
  // A group pattern.
  list(12, "grpA");
  EXPECT_EQ(cmd_Nprocs, 4);
  list(12, "dev test");
  EXPECT_EQ(cmd_Nprocs, 0);

  list(9);
  xq_fail_next_queries(1);
  cmdJobList();
  EXPECT_NE(window_text().find("4076-046 Error receiving job data."), std::string::npos);
  EXPECT_EQ(cmd_Nprocs, 0);
  EXPECT_TRUE(cmd_ProcList.empty());
}

// The first refresh (at start-up) set the filter up from the resources; Refresh Jobs then lists
// into the jobs window, and Refresh All lists both windows.
TEST_F(JobQueryTest, RefreshFillsTheJobsWindow) {
  start({});
  EXPECT_EQ(JobSelectionParameters, app_data.job_filter);
  EXPECT_EQ(oldJobSelectionParameters, app_data.job_filter);
  EXPECT_EQ(JobUserSelectionString, MyUserName);
  JobSortParametersPrimary = 16;
  JobSelectionParameters = 9;
  ASSERT_EQ(cmdParseQueryParms(nullptr), 1);
  xq_prepare_reply(reply());
  JobRefresh();
  pump();
  XmStringTable items = nullptr;
  int count = 0;
  XtVaGetValues(widget("*job_status*list"), XmNitems, &items, XmNitemCount, &count, nullptr);
  EXPECT_EQ(count, 4);
  xq_prepare_reply(reply());
  MainRefresh();
  pump();
  XtVaGetValues(widget("*job_status*list"), XmNitems, &items, XmNitemCount, &count, nullptr);
  EXPECT_EQ(count, 4) << "the job list is refreshed first and reads the prepared reply";
  // The machine list then finds no central manager: the first central manager's Down line.
  XtVaGetValues(widget("*machine_status*list"), XmNitems, &items, XmNitemCount, &count, nullptr);
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace gui_test
