// The account validation of a submission on the whole chain: qmsubmit run as nobody, the real
// schedd running ACCOUNT_VALIDATION as the job's owner against the owner's account numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ChainRunWorld.h"
#include "ProgramRun.h"

namespace {

const char kNotSubmitted[] = "qmsubmit: 4071-051 This job has not been submitted to Quarrymill.\n";
const char kStored[] = " stored with ";

class AccountValidationRun : public ChainRunWorld {
 protected:
  void SetUp() override {
    ChainRunWorld::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    keywords_["ACCOUNT_VALIDATION"] = QM_ACCTVAL_PROGRAM;
    admin_ += "[user nobody]\naccount = 1234 99\n";
  }

  // qmsubmit as nobody of a job whose only step names the account (none when empty).
  ProgramRun submit(const std::string& account) {
    std::string text = "#!/bin/sh\n";
    if (!account.empty()) text += "# @ account_no = " + account + "\n";
    text += "# @ initialdir = " + job_dir() + "\n# @ queue\necho hi\n";
    std::string file = dir_.write("job." + (account.empty() ? std::string("none") : account), text);
    chmod(file.c_str(), 0644);
    return run_program(dir_, {QM_QMSUBMIT_PROGRAM, file}, "nobody", 90000);
  }

  int stored() const { return count_of(schedd_log(), kStored); }
};

TEST_F(AccountValidationRun, OnlyAJobOfAnAllowedAccountIsStored) {
  ASSERT_TRUE(start());
  ProgramRun allowed = submit("1234");
  EXPECT_EQ(allowed.code, 0) << allowed.all() << chain_everything();
  ASSERT_TRUE(schedd_logged(kStored)) << chain_everything();

  struct Refused {
    const char* account;
    const char* shown;  // the account number the message names
  };
  for (const Refused& c : {Refused{"555", "555"}, Refused{"", ""}}) {
    int before = stored();
    ProgramRun refused = submit(c.account);
    EXPECT_NE(refused.code, 0) << c.account << "\n" << refused.all();
    std::string message = std::string("qmsubmit: 4071-398 The account number \"") + c.shown + "\" is not valid";
    EXPECT_NE(refused.err.find(message), std::string::npos) << refused.all();
    EXPECT_NE(refused.err.find(kNotSubmitted), std::string::npos) << refused.all();
    EXPECT_EQ(stored(), before) << "the schedd holds nothing new\n" << chain_everything();
    EXPECT_EQ(count_of(schedd_log(), std::string("refused the account number \"") + c.account + "\": it exited with 255"),
              1)
        << chain_everything();
  }
}

TEST_F(AccountValidationRun, AValidationThatHangsIsKilledAndTheJobRefused) {
  std::string hanging = dir_.write("hanging_validation", "#!/bin/sh\nexec sleep 297\n");
  ASSERT_EQ(chmod(hanging.c_str(), 0755), 0);
  keywords_["ACCOUNT_VALIDATION"] = hanging;
  // The submitter waits longer for the answer than the schedd for the program.
  keywords_["IO_TIMEOUT"] = "90";
  ASSERT_TRUE(start());
  ProgramRun refused = submit("1234");
  EXPECT_NE(refused.code, 0) << refused.all();
  EXPECT_NE(refused.err.find("4071-398 The account number \"1234\" is not valid"), std::string::npos) << refused.all();
  EXPECT_NE(refused.err.find(kNotSubmitted), std::string::npos) << refused.all();
  EXPECT_TRUE(schedd_logged("it did not end within 30 seconds and was killed")) << chain_everything();
  EXPECT_EQ(stored(), 0) << chain_everything();
  EXPECT_TRUE(eventually([] { return starter_run::processes_with({"sleep", "297"}).empty(); }))
      << "the program was killed";
}

}  // namespace
