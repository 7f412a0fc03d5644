// qmuserproxy driven by the schedd's UserProxyClient, as root for the user nobody: the job command
// file exchange, the file roles and their edge cases, the refusals and SIGTERM.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ProxyWorld.h"
#include "ScheddUserCommands.h"
#include "ScratchDir.h"
#include "TestUser.h"
#include "Waiting.h"
#include "UserProxyClient.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/FileDesc.h"
#include "qm/Job.h"
#include "qm/JobCommandFile.h"
#include "qm/PipedNetFile.h"
#include "qm/QmError.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Stream.h"

namespace {

// True means that the test is to be skipped. ProxyWorld's constructor uses nobody's password entry
// without checking it, so this has to be asked before a world is built.
bool skip_unless_root() { return geteuid() != 0 || getpwnam("nobody") == nullptr; }

// Bytes that tell their position: i * 7 runs through all 256 values and i / 251 adds one more
// every 251 bytes, so that bytes 256 apart still differ. Byte 250 is 1750 & 255 = 214, byte 251 is
// 1758 & 255 = 222. A lost or repeated piece therefore shows in a comparison.
std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in, and
// that has to be the test itself.
#define SKIP_UNLESS_ROOT() \
  if (skip_unless_root()) GTEST_SKIP() << "needs root and the user nobody"

TEST(UserProxyParse, TwoStepFileGivesTheOwnersJob) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient::ParseRequest request;
  // Two queue lines make two steps. No class is named, so the steps should get "small", nobody's
  // default class in the administration file that ProxyWorld writes.
  request.text = "# @ output = out.$(stepid)\n# @ error = $(user).err\n# @ queue\n# @ queue\n";
  // Nothing creates this directory: the test expects relative file names to be joined to it as
  // text.
  request.submit_directory = "/home/far/away";
  request.job_number = 42;
  request.schedd_host = "qmh01.example";
  request.step_count = 2;
  request.executable = "run.cmd";
  // The owner's copies in the temporary directory; other tests' proxies make theirs there too.
  auto owners_copies = [&world] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
      std::string name = entry.path().filename();
      struct stat st;
      // rfind from position 0 tests the prefix alone. An entry that vanishes between the listing
      // and the stat is passed over, since other proxies may delete their copies meanwhile.
      if (name.rfind("qmjcf", 0) == 0 && stat(entry.path().c_str(), &st) == 0 && st.st_uid == world.owner().uid) {
        names.insert(name);
      }
    }
    return names;
  };
  // Taken before the parse, so that copies already lying there are not charged to this call.
  const std::set<std::string> before = owners_copies();
  ContextRef<Job> job("test");
  UserProxyClient::Result result = world.client().parseJobCommandFile(world.owner(), request, job);
  ASSERT_EQ(0, result.exit_code) << result.message;
  EXPECT_EQ(1, result.ready);
  EXPECT_EQ(1, result.flag);
  ASSERT_TRUE(job);
  EXPECT_EQ(2, job->stepCount());
  UiListCursor cursor = nullptr;
  int index = 0;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor), ++index) {
    StepVars* vars = step->stepVars();
    // Steps are numbered from 0 in the order of the list, so the expected names end in out.0 and
    // out.1.
    EXPECT_EQ("/home/far/away/out." + std::to_string(index), std::string(vars->output_file.chars()));
    EXPECT_EQ("/home/far/away/nobody.err", std::string(vars->error_file.chars()));
    EXPECT_STREQ("small", vars->job_class.chars());
  }
  // No copy of the file is left in the temporary directory: a copy that another test's proxy made
  // meanwhile goes with that proxy, one left by this call stays.
  std::string left;
  EXPECT_TRUE(eventually(
      [&] {
        // Rebuilt at each poll, so after a timeout it holds the names of the last look, which the
        // failure text prints.
        left.clear();
        for (const std::string& name : owners_copies()) {
          if (before.count(name) == 0) left += name + " ";
        }
        return left.empty();
      },
      std::chrono::seconds(10)))
      << left;
}

TEST(UserProxyParse, RefusedJobsGiveTheirFlagsAndCodes) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  struct Case {
    const char* name;
    const char* text;
    int steps;
    int flag;
    int exit_code;
  };
  // The exit code is 255 in all three rows, so the flag alone tells the reasons apart: 3 when the
  // file's one queue line disagrees with the 2 steps requested, 2 when the text or the class is
  // refused.
  const Case cases[] = {
      {"another step count", "# @ queue\n", 2, 3, 255},
      {"a file the parser refuses", "# @ no_such_keyword = 1\n# @ queue\n", 1, 2, 255},
      {"a class the user may not use", "# @ class = nothing_like_it\n# @ queue\n", 1, 2, 255},
  };
  for (const Case& c : cases) {
    // Filled by position: text, directory, job number, host, step count, executable. Reordering
    // ParseRequest's members would silently change or break this line.
    UserProxyClient::ParseRequest request{c.text, "/home/far", 7, "qmh01", c.steps, "job.cmd"};
    ContextRef<Job> job("test");
    UserProxyClient::Result result = world.client().parseJobCommandFile(world.owner(), request, job);
    EXPECT_EQ(c.flag, result.flag) << c.name;
    EXPECT_EQ(c.exit_code, result.exit_code) << c.name;
    EXPECT_FALSE(job) << c.name;
  }
}

TEST(UserProxyBecomeUser, ACredentialOfAnotherTypeIsRefused) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  UserProxyClient::Session session(client, {"-d"});
  ASSERT_TRUE(session.started());
  ContextRef<Job> job(new Job, "test");
  // Sent as an Element where the proxy expects the credential: a complete object of another type,
  // so the refusal is about the type and not about a cut-off record.
  Element* const element = job.get();
  ASSERT_TRUE(session.out().route(element) && session.out().endofrecord(1));
  UserProxyClient::Result result;
  // A false return still fills the result, so the ready value and the proxy's message can be
  // examined.
  EXPECT_FALSE(session.readReady(result));
  EXPECT_EQ(0, result.ready);
  EXPECT_NE(std::string::npos, result.message.find("4076-870 Cannot read the user credentials from the Schedd."))
      << result.message;
  EXPECT_EQ(1, session.finish());
}

// Only root may start the run that takes on another identity.
TEST(UserProxyBecomeUser, AnInitialRunNotStartedByRootIsRefused) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  UserProxyClient::Owner owner = world.owner();
  // The child leaves through _exit alone, so the destructors of the objects it shares by copy with
  // the parent, world among them, do not run a second time there. It also uses no test macros; its
  // exit code carries the verdict.
  pid_t pid = fork();
  if (pid == 0) {
    // The identity has to change before the session is made, since the program started by it
    // inherits the identity.
    if (become_test_user("nobody") != 0) _exit(90);
    UserProxyClient::Session session(client, {"-d"});
    UserProxyClient::Result result;
    if (!session.sendCredential(owner)) _exit(91);
    if (session.readReady(result) || result.ready != 0) _exit(92);
    if (result.message.find("4076-871") == std::string::npos) _exit(93);
    _exit(session.finish() == 1 ? 0 : 94);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  // A code other than 0 names the step that failed: 90 the change of user, 91 sending the
  // credential, 92 an unexpected ready answer, 93 the message, 94 the proxy's own exit code.
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(UserProxyFiles, ReadWriteAndCopyKeepBytesOwnerAndMode) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  // An odd size is no multiple of any even buffer size, so the transfer has to handle a shorter
  // last piece.
  std::string bytes = pattern(300001);
  std::string source = world.owned("source", bytes, 0400);
  std::string read;
  UserProxyClient::Result result = client.readFile(world.owner(), source, read);
  EXPECT_EQ(0, result.exit_code) << result.message;
  EXPECT_EQ(1, result.flag);
  EXPECT_TRUE(read == bytes);

  std::string written = world.work("written");
  result = client.writeFile(world.owner(), written, bytes);
  EXPECT_EQ(0, result.exit_code) << result.message;
  EXPECT_EQ(1, result.flag);
  struct stat st;
  ASSERT_EQ(0, stat(written.c_str(), &st));
  // The test itself runs as root, so a file owned by nobody shows that the proxy created it under
  // the owner's identity.
  EXPECT_EQ(world.owner().uid, st.st_uid);
  EXPECT_TRUE(ScratchDir::read(written) == bytes);

  std::string setuid_source = world.owned("setuid", "x", 04755);
  std::string sticky_source = world.owned("sticky", "y", 01755);
  result = client.copyFiles(world.owner(), {setuid_source, sticky_source}, {world.work("setuid.copy"), world.work("sticky.copy")});
  EXPECT_EQ(0, result.exit_code) << result.message;
  ASSERT_EQ(0, stat(world.work("setuid.copy").c_str(), &st));
  EXPECT_EQ(04755u, st.st_mode & 07777);
  EXPECT_EQ(world.owner().uid, st.st_uid);
  ASSERT_EQ(0, stat(world.work("sticky.copy").c_str(), &st));
  // The setuid bit survived the copy above, but the sticky bit does not: 01755 arrives as 0755.
  EXPECT_EQ(0755u, st.st_mode & 07777);
  // names() sorts, so the expected list is alphabetical; comparing the whole directory also shows
  // that no temporary file remained.
  EXPECT_EQ((std::vector<std::string>{"setuid", "setuid.copy", "source", "sticky", "sticky.copy", "written"}), world.names());
}

TEST(UserProxyFiles, EmptyListsAndEqualNamesAreDone) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  std::string same = world.owned("same", "z");
  // All three calls run, from left to right, before the first result is checked.
  for (UserProxyClient::Result result :
       {client.copyFiles(world.owner(), {}, {}), client.deleteFiles(world.owner(), {}),
        client.copyFiles(world.owner(), {same}, {same})}) {
    EXPECT_EQ(0, result.exit_code) << result.message;
    EXPECT_EQ(1, result.flag);
  }
  // With an empty list neither role sends a ready value for a file: the final acknowledgement is
  // the next thing on the stream.
  for (const char* role : {"-r", "-w"}) {
    UserProxyClient::Session session(client, {role});
    UserProxyClient::Result result;
    ASSERT_TRUE(session.sendCredential(world.owner()) && session.readReady(result) && session.sendList({}));
    // Starts at -1, a value that is neither answer, so a flag that was not filled in cannot pass
    // for 0 or 1.
    int flag = -1;
    std::string message;
    EXPECT_TRUE(session.readAcknowledgement(flag, message));
    EXPECT_EQ(1, flag) << role;
    EXPECT_EQ(0, session.finish()) << role;
  }
  // Copying a file onto its own name counted as done above; its content must have survived that.
  EXPECT_EQ("z", ScratchDir::read(same));
}

TEST(UserProxyFiles, FailedCopiesUnlinkUpToTheLastFailureAndExit10) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  std::string one = world.owned("one", "1"), three = world.owned("three", "3");
  UserProxyClient::Result result = client.copyFiles(world.owner(), {one, world.work("missing"), three},
                                                    {world.work("one.copy"), world.work("two.copy"), world.work("three.copy")});
  EXPECT_EQ(10, result.exit_code);
  EXPECT_EQ(0, result.flag);
  EXPECT_NE(std::string::npos, result.message.find("unable to open input file")) << result.message;
  // The second of the three copies failed. one.copy is gone although its source was readable,
  // because it lies before the last failure; three.copy comes after it and stays.
  EXPECT_EQ((std::vector<std::string>{"one", "three", "three.copy"}), world.names());

  result = client.copyFiles(world.owner(), {one, three}, {world.work("one.copy")});
  EXPECT_EQ(10, result.exit_code);
  EXPECT_NE(std::string::npos,
            result.message.find("4076-864 The number of source files 2 does not match the number of destination files 1."))
      << result.message;
  // With unequal counts nothing is copied: one.copy is not made, and three.copy is still the one
  // from the call before.
  EXPECT_EQ((std::vector<std::string>{"one", "three", "three.copy"}), world.names());
}

TEST(UserProxyFiles, NoTemporaryFileMeansNothingIsReadAndExit14) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  // A directory nobody may not write in.
  std::filesystem::create_directories(world.work() + "/closed");
  UserProxyClient::Session session(client, {"-w"});
  UserProxyClient::Result result;
  ASSERT_TRUE(session.sendCredential(world.owner()) && session.readReady(result) &&
              session.sendList({world.work("closed/file")}));
  chown((world.work() + "/closed").c_str(), 0, 0);
  int ready = -1, per_file = -1, final_flag = -1;
  std::string message;
  // Three answers come for the one file: ready 0, so no bytes are sent; then the file's own
  // acknowledgement, which is 1; then the final one, 0, with the reason. They have to be read in
  // this order.
  EXPECT_TRUE(session.readInt(ready));
  EXPECT_EQ(0, ready);
  EXPECT_TRUE(session.readAcknowledgement(per_file, message));
  EXPECT_EQ(1, per_file);
  EXPECT_TRUE(session.readAcknowledgement(final_flag, message));
  EXPECT_EQ(0, final_flag);
  EXPECT_NE(std::string::npos, message.find("4076-866 Cannot open output file")) << message;
  EXPECT_EQ(14, session.finish());
}

TEST(UserProxyFiles, AnUnreadableSecondSourceEndsTheSendWithExit12) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  std::string first = world.owned("first", pattern(70000));
  std::string secret = world.owned("secret", "root's", 0600);
  // Root's and mode 0600 now: nobody still finds the name in its own directory but cannot open the
  // file.
  chown(secret.c_str(), 0, 0);
  UserProxyClient::Session session(client, {"-r"});
  UserProxyClient::Result result;
  ASSERT_TRUE(session.sendCredential(world.owner()) && session.readReady(result) && session.sendList({first, secret}));
  int ready = -1;
  ASSERT_TRUE(session.readInt(ready));
  ASSERT_EQ(1, ready);
  ScratchDir here;
  std::unique_ptr<FileDesc> file(FileDesc::open(here.file("got").c_str(), O_RDWR | O_CREAT, 0600));
  PipedNetFile piped(file.get(), &session.in(), &session.out());
  // The first file's bytes have to be taken off the stream before the next ready value can be read
  // from it.
  EXPECT_EQ(70000, piped.receiveFile());
  EXPECT_TRUE(ScratchDir::read(here.file("got")) == pattern(70000));
  ASSERT_TRUE(session.readInt(ready));
  // The unreadable file gets ready 0 and no bytes, and the final acknowledgement follows directly.
  EXPECT_EQ(0, ready);
  int final_flag = -1;
  std::string message;
  EXPECT_TRUE(session.readAcknowledgement(final_flag, message));
  EXPECT_EQ(0, final_flag);
  EXPECT_NE(std::string::npos, message.find("4076-868 Cannot open the input file " + secret)) << message;
  EXPECT_EQ(12, session.finish());
}

TEST(UserProxyFiles, OneMissingDeletionOfThreeExits16) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  std::string a = world.owned("a", "a"), c = world.owned("c", "c");
  UserProxyClient::Result result = world.client().deleteFiles(world.owner(), {a, world.work("b"), c});
  EXPECT_EQ(16, result.exit_code);
  EXPECT_EQ(0, result.flag);
  EXPECT_EQ(1, count_of(result.message, "4076-865 The unlink of file")) << result.message;
  // The failure in the middle did not stop the work: c, which comes after the missing b, is
  // deleted too.
  EXPECT_TRUE(world.names().empty());
}

// Lists that cannot be read end with a final acknowledgement of 0 and the reason.
TEST(UserProxyFiles, AnUndecodableListEndsWith0AndExit8) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  UserProxyClient::Session session(client, {"-d"});
  UserProxyClient::Result result;
  ASSERT_TRUE(session.sendCredential(world.owner()) && session.readReady(result));
  // Goes out where the list of names is expected; a negative number cannot be the length of a
  // list, and no names follow.
  int count = -7;
  ASSERT_TRUE(session.out().route(count) && session.out().endofrecord(1));
  int final_flag = -1;
  std::string message;
  EXPECT_TRUE(session.readAcknowledgement(final_flag, message));
  EXPECT_EQ(0, final_flag);
  EXPECT_NE(std::string::npos, message.find("4076-863 Cannot read vector of filenames from the Schedd.")) << message;
  EXPECT_EQ(8, session.finish());
}

TEST(UserProxySignals, SigtermDuringAReceiveExits15AndLeavesNoTemporaryFile) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  UserProxyClient client = world.client();
  UserProxyClient::Session session(client, {"-w"});
  UserProxyClient::Result result;
  ASSERT_TRUE(session.sendCredential(world.owner()) && session.readReady(result) &&
              session.sendList({world.work("target")}));
  int ready = -1;
  ASSERT_TRUE(session.readInt(ready));
  ASSERT_EQ(1, ready);
  // A first piece arrives; the rest never does.
  std::string bytes = pattern(1000);
  int size = 1000;
  // Refers to the memory of bytes and does not own it, so bytes has to outlive the send. The size
  // goes first, then the piece itself.
  datum piece{bytes.data(), size};
  ASSERT_TRUE(session.out().route(size) && session.out().route(&piece) && session.out().endofrecord(1));
  // The temporary file shows in the destination's directory once the receipt runs.
  for (int i = 0; i < 2000 && world.names().empty(); ++i) usleep(5000);
  // Waits at most 2000 times 5 ms, 10 seconds. The receipt cannot be complete, so the one name
  // seen is that of the temporary file.
  ASSERT_EQ(1u, world.names().size());
  ASSERT_EQ(0, kill(session.pid(), SIGTERM));
  // Its end is awaited before the streams close, so that the signal alone ends the receipt.
  siginfo_t info{};
  // WNOWAIT leaves the ended process to be collected later, so that finish() can still get its
  // exit code. A wait broken off by a signal is repeated.
  while (waitid(P_PID, static_cast<id_t>(session.pid()), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  EXPECT_EQ(15, session.finish());
  EXPECT_NE(std::string::npos, session.errorText().find("Received SIGTERM, exiting...")) << session.errorText();
  EXPECT_TRUE(world.names().empty());
}

// The schedd's road for a job submitted on another machine: parsed again as its owner, or refused
// with -13 and left as it was.
TEST(ScheddRemoteRoad, TheOwnersParseReplacesTheJobOrRefusesIt) {
  SKIP_UNLESS_ROOT();
  ProxyWorld world;
  // reparse_as_owner runs in this process, so the configuration is loaded here, after ProxyWorld
  // has pointed QMILL_CONFIG at its own file.
  ASSERT_EQ(0, config("qm_userproxy_run_tests", 0));
  PeerIdentity requester;
  requester.known = 1;
  requester.uid = world.owner().uid;
  requester.gid = world.owner().gid;
  requester.machine = "elsewhere.example";
  // The requester's machine is what decides: another name than the schedd's host is remote, the
  // same name is local.
  EXPECT_FALSE(submitted_here(requester, "qmh01.example"));
  EXPECT_TRUE(submitted_here(requester, "elsewhere.example"));

  const std::string two_steps = "# @ output = o.$(jobid).$(stepid)\n# @ queue\n# @ queue\n";
  struct Case {
    const char* name;
    std::string text;
    std::string directory;
    int rc;
  };
  const Case cases[] = {
      {"the file's own steps", two_steps, "/home/far", SUBMIT_OK},
      {"a file of one step for a job of two", "# @ queue\n", "/home/far", SUBMIT_PROXY_REFUSED},
      {"a directory with a blank", two_steps, "/home/far away", SUBMIT_PROXY_REFUSED},
      {"a directory of 1024 bytes", two_steps, "/" + std::string(1023, 'd'), SUBMIT_PROXY_REFUSED},
  };
  for (const Case& c : cases) {
    // The file on disk is the same for each case. The rows differ in the text and directory put
    // into the job after this parse, and those are what the owner's parse is given.
    std::string path = world.owned("submitted.cmd", two_steps, 0644);
    Job* parsed = nullptr;
    QmError* error = nullptr;
    ASSERT_EQ(0, qmparseM(path.c_str(), &parsed, nullptr, nullptr, 210, nullptr, 0, nullptr, nullptr, &error, 0,
                          "/home/far", "submitted.cmd", 0));
    ContextRef<Job> job("test");
    job.adopt(parsed);
    // Kept only to compare addresses afterwards; once the job has been replaced it must not be
    // followed.
    Job* submitted = job.get();
    job->command_file = c.text.c_str();
    job->submit_directory = c.directory.c_str();
    job->command_file_name = "submitted.cmd";
    EXPECT_EQ(c.rc, reparse_as_owner(job, requester, "qmh01.example", 5)) << c.name;
    if (c.rc == SUBMIT_OK) {
      ASSERT_NE(submitted, job.get()) << c.name;
      EXPECT_EQ(2, job->stepCount());
      // The new id is made of the host and the job number handed to reparse_as_owner, here 5.
      EXPECT_STREQ("qmh01.example.5", job->id().chars());
      EXPECT_STREQ("/home/far", job->submit_directory.chars());
    } else {
      EXPECT_EQ(submitted, job.get()) << c.name;
    }
  }
}
