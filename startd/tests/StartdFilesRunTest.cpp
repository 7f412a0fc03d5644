// The execute and terminated directories of the real Qmill_startd: a terminated directory that
// cannot be made ends the daemon; an execute directory that cannot take a status file (a small
// tmpfs, filled) answers the start order 0, mails the administrators once and drains the daemon.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "MailSink.h"
#include "StartdRunWorld.h"

namespace {

constexpr int kDispatch = 1700000000;

// "Drain" as the hex of the collector peer's record shows it.
const char* const kDrainHex = "447261696e";

class StartdFilesWorld : public StartdWorld {
 protected:
  void TearDown() override {
    StartdWorld::TearDown();
    if (mounted_) umount2(dir_.file("execute").c_str(), MNT_DETACH);
  }

  // EXECUTE on a tmpfs of its own: "" when mounted, else why not.
  std::string mount_small_execute() {
    std::string execute = dir_.file("execute");
    if (mount("tmpfs", execute.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
      return std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
    mounted_ = true;
    return "";
  }

  // Fills the file system of the directory until it takes no byte more.
  void fill(const std::string& directory) {
    std::ofstream filler(directory + "/filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }

  // A start order for <host>.<cluster>.0 listing this machine.
  std::string start_order(int cluster) {
    return schedd_order({"--code", "3", "--host", "submit.example", "--cluster", std::to_string(cluster), "--machine",
                         startd_run::this_host(), "--dispatch", std::to_string(kDispatch)});
  }

  bool mounted_ = false;
};

TEST_F(StartdFilesWorld, ATerminatedDirectoryThatCannotBeMadeEndsTheDaemon) {
  std::ofstream(dir_.file("execute/terminated")) << "not a directory";
  write_config();
  EXPECT_EQ(startd_run::exit_code(run({"-f"})), 1) << everything();
  // The scan runs before the daemon's log opens: its lines reach standard error.
  EXPECT_NE(err().find("Cannot create terminated dir, " + dir_.file("execute/terminated")), std::string::npos)
      << everything();
}

TEST_F(StartdFilesWorld, AStatusFileThatCannotBeWrittenMailsOnceAndDrains) {
  std::string why = mount_small_execute();
  if (!why.empty()) GTEST_SKIP() << why;
  keywords_["QMILL_ADMIN"] = "root";
  keywords_["STARTD_DEBUG"] = "D_STARTD D_FULLDEBUG";
  keywords_["POLLING_FREQUENCY"] = "1";
  use_local_central_manager();
  write_config();
  ASSERT_TRUE(start_collector_peer("17038:3 17080:0"));
  ASSERT_TRUE(start({"-f"}));
  ASSERT_TRUE(wait_serving());
  fill(dir_.file("execute"));

  EXPECT_EQ(start_order(1), "answer 0") << everything();
  ASSERT_TRUE(log_holds("Got DRAIN command.")) << everything();
  EXPECT_EQ(access(dir_.file("execute/job_status.submit.example.1.0").c_str(), F_OK), -1)
      << "the new files are deleted";
  std::vector<std::string> sent;
  ASSERT_TRUE(eventually([&] {
    sent = mails_in(dir_.file("log"));
    return !sent.empty();
  })) << everything();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& mail = sent[0];
  EXPECT_NE(mail.find("Subject: Quarrymill Problem"), std::string::npos) << mail;
  EXPECT_NE(mail.find("StartLog Error attempting to write a status file on \""), std::string::npos) << mail;
  EXPECT_NE(mail.find("*** The last 20 lines of the \"StartLog\" logfile follow: ***"), std::string::npos) << mail;
  EXPECT_NE(mail.find("JOB_START: Received start order from"), std::string::npos) << "the log's last lines" << mail;
  EXPECT_TRUE(eventually([&] {
    return ScratchDir::read(dir_.file("collector.record")).find(kDrainHex) != std::string::npos;
  }, std::chrono::seconds(30))) << "the machine report names the state Drain";

  EXPECT_EQ(start_order(2), "answer 0") << everything();
  EXPECT_TRUE(log_holds("Already drained. DRAIN command ignored.")) << everything();
  EXPECT_EQ(mails_in(dir_.file("log")).size(), 1u) << "a second I/O error sends no mail";
}

}  // namespace
