// Bad job command files on a scratch cluster: each is refused by qmsubmit with the parser's message
// naming the file and the line, then 4071-051, and a non-zero exit; nothing reaches the schedd, so
// the queue stays empty and the next good job takes the first job number.
#include <string>

#include "ClusterWorld.h"

namespace {

using e2e::Ran;

const char kNotSubmitted[] = "qmsubmit: 4071-051 This job has not been submitted to Quarrymill.\n";

struct BadFile {
  const char* name;
  const char* text;     // the file after its "#!/bin/sh" line
  const char* message;  // the parser's message after "qmsubmit: ", with <file> for the file's path
};

const BadFile kBadFiles[] = {
    {"unknown_keyword", "# @ initialdir = /tmp\n# @ no_such_keyword = 1\n# @ queue\n/bin/true\n",
     "4071-701 <file>, line 3: \"no_such_keyword\" is not a job command file keyword.\n"},
    {"missing_executable", "# @ initialdir = /tmp\n# @ executable = /no/such/program\n# @ queue\n",
     "4071-720 <file>, line 3: the keyword \"executable\": \"/no/such/program\" does not exist.\n"},
    {"non_numeric_limit", "# @ initialdir = /tmp\n# @ wall_clock_limit = ten\n# @ queue\n/bin/true\n",
     "4071-705 <file>, line 3: the value \"ten\" of the keyword \"wall_clock_limit\" is not a time "
     "([[HH:]MM:]SS, or unlimited).\n"},
    // A good first step goes nowhere either when a later one is bad.
    {"bad_second_step",
     "# @ initialdir = /tmp\n# @ executable = /bin/true\n# @ queue\n# @ executable = /no/such/program\n# @ queue\n",
     "4071-720 <file>, line 5: the keyword \"executable\": \"/no/such/program\" does not exist.\n"},
};

std::string with_file(std::string text, const std::string& file) {
  const std::string field = "<file>";
  return text.replace(text.find(field), field.size(), file);
}

class BadJobFileRoad : public e2e::ClusterWorld {};

TEST_F(BadJobFileRoad, EachBadFileIsRefusedNamingItsLineAndNothingIsQueued) {
  for (const BadFile& bad : kBadFiles) {
    std::string file = write_job(std::string(bad.name) + ".cmd", std::string("#!/bin/sh\n") + bad.text);
    Ran ran;
    std::string id = submit(file, ran);
    EXPECT_EQ(id, "") << bad.name << "\n" << ran.all();
    EXPECT_NE(ran.code(), 0) << bad.name << "\n" << ran.all();
    EXPECT_EQ(ran.out, "") << bad.name << "\n" << ran.all();
    EXPECT_EQ(ran.err, "qmsubmit: " + with_file(bad.message, file) + kNotSubmitted) << bad.name << "\n" << ran.all();
  }
  Ran listing = tool("qmq", {});
  EXPECT_EQ(listing.out, "qmq: There is currently no job status to report.\n") << listing.all();
  EXPECT_EQ(listing.code(), 0) << listing.all();
  EXPECT_EQ(log("SchedLog").find("SubmitJob:"), std::string::npos) << log("SchedLog");

  // No job number went to the refused files.
  Ran good;
  std::string id = submit(write_job("good.cmd", "#!/bin/sh\n# @ initialdir = /tmp\n# @ queue\n/bin/true\n"), good);
  ASSERT_NE(id.rfind('.'), std::string::npos) << good.all();
  EXPECT_EQ(id.substr(id.rfind('.')), ".1") << good.all();
  EXPECT_TRUE(wait_job_gone(id));
}

}  // namespace
