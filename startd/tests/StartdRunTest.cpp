// The real Qmill_startd, started as a process of its own in a scratch world: a private munged, a
// keyword file named by QMILL_CONFIG, free ports and a communication directory of its own.
// Readiness is asked of the daemon (its port answers, its sockets exist), never waited for.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "MungeFixture.h"
#include "StartdRunWorld.h"
#include "ScratchDir.h"
#include "TestSockets.h"
#include "VersionLine.h"
#include "Waiting.h"

namespace {

using startd_run::exit_code;
using test_sockets::connect_tcp;
using test_sockets::connect_unix;
using test_sockets::connects_tcp;
using test_sockets::connects_unix;
using test_sockets::udp_port_taken;

void put_int(std::string& out, uint32_t value) {
  uint32_t be = htonl(value);
  out.append(reinterpret_cast<const char*>(&be), 4);
}

void put_string(std::string& out, const std::string& text) {
  put_int(out, static_cast<uint32_t>(text.size()));
  out += text;
  out.append((4 - text.size() % 4) % 4, '\0');
}

// One record holding a transaction header of the code, with an empty credential (a Unix socket's
// sender is named by the kernel).
std::string header_record(int code) {
  std::string body;
  put_int(body, 0x514D4C31);
  put_int(body, 131);
  put_int(body, (1u << 28) | static_cast<uint32_t>(code));
  put_string(body, "localhost");
  put_int(body, 10);
  put_int(body, 0);
  put_int(body, static_cast<uint32_t>(time(nullptr)));
  put_string(body, "");
  std::string record;
  put_int(record, 0x80000000u | static_cast<uint32_t>(body.size()));
  return record + body;
}


TEST_F(StartdWorld, VersionLineNeedsNoConfiguration) {
  setenv("QMILL_CONFIG", dir_.file("missing").c_str(), 1);
  int status = run({"-v"});
  ASSERT_EQ(exit_code(status), 0) << everything();
  std::string line = out();
  EXPECT_EQ(line, expected_version_line("Qmill_startd"));
}

struct CommandLineCase {
  std::vector<std::string> arguments;
  bool usage;
};

class StartdCommandLine : public StartdWorld, public ::testing::WithParamInterface<CommandLineCase> {};

// A command line that is accepted goes on to the configuration, whose STARTER is missing here, so
// the daemon ends there with its own message instead of the usage text.
TEST_P(StartdCommandLine, UsageOrAccepted) {
  keywords_["STARTER"] = "";
  write_config();
  std::vector<std::string> arguments = GetParam().arguments;
  int status = run(arguments);
  EXPECT_EQ(exit_code(status), 1) << everything();
  std::string usage = "Usage: Qmill_startd [-f] [-v] [-d] [-c <directory>]";
  std::string all = err() + log();
  if (GetParam().usage) {
    EXPECT_NE(all.find(usage), std::string::npos) << everything();
  } else {
    EXPECT_EQ(all.find(usage), std::string::npos) << everything();
    EXPECT_NE(all.find("No Starter executable specified in config file, aborting"), std::string::npos)
        << everything();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartdCommandLine,
                         ::testing::Values(CommandLineCase{{"-x"}, true}, CommandLineCase{{"-ff"}, true},
                                           CommandLineCase{{"-"}, true}, CommandLineCase{{"-f", "-c"}, false},
                                           CommandLineCase{{"-f", "-C"}, false},
                                           CommandLineCase{{"-i", "word", "-f"}, false},
                                           CommandLineCase{{"word", "-f"}, false},
                                           CommandLineCase{{"-i", "-x"}, false}));

struct FatalCase {
  const char* keyword;
  const char* value;
  const char* message;
};

class StartdFatalParameters : public StartdWorld, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(StartdFatalParameters, EndsWithOne) {
  keywords_[GetParam().keyword] = GetParam().value;
  if (std::string(GetParam().keyword) == "JOB_PROLOG") dir_.write("prolog", "#!/bin/sh\n");
  write_config();
  int status = run({"-f", "-c", dir_.file("comm")});
  EXPECT_EQ(exit_code(status), 1) << everything();
  EXPECT_NE((err() + log()).find(GetParam().message), std::string::npos) << everything();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartdFatalParameters,
    ::testing::Values(FatalCase{"STARTER", "", "No Starter executable specified in config file, aborting"},
                      FatalCase{"RELEASEDIR", "<absent>", "RELEASEDIR not specified in config file, aborting"},
                      FatalCase{"JOB_PROLOG", "/nonexistent/prolog", "Access error for prolog program,"},
                      FatalCase{"JOB_EPILOG", "/nonexistent/epilog", "Access error for epilog program,"}));

TEST_F(StartdWorld, PrologWithoutExecuteBitIsFatal) {
  // A prolog that exists but may not be executed is refused as well, with its errno.
  keywords_["JOB_PROLOG"] = dir_.write("prolog", "#!/bin/sh\n");
  chmod(keywords_["JOB_PROLOG"].c_str(), 0644);
  write_config();
  int status = run({"-f", "-c", dir_.file("comm")});
  EXPECT_EQ(exit_code(status), 1) << everything();
  std::string all = err() + log();
  EXPECT_NE(all.find("Access error for prolog program, " + keywords_["JOB_PROLOG"] + ". errno = 13: "),
            std::string::npos)
      << everything();
  EXPECT_NE(all.find(", aborting.\n"), std::string::npos) << everything();
}

struct CommCase {
  mode_t mode;
  bool other_owner;
};

class StartdCommDirectory : public StartdWorld, public ::testing::WithParamInterface<CommCase> {};

TEST_P(StartdCommDirectory, UnsafeDirectoryIsRefused) {
  std::string comm = dir_.file("unsafe");
  ASSERT_EQ(mkdir(comm.c_str(), 0700), 0);
  ASSERT_EQ(chmod(comm.c_str(), GetParam().mode), 0);
  if (GetParam().other_owner) {
    ASSERT_EQ(chown(comm.c_str(), 65534, 65534), 0);
  }
  write_config();
  int status = run({"-f", "-c", comm});
  EXPECT_EQ(exit_code(status), 1) << everything();
  EXPECT_NE((err() + log()).find("The communication directory " + comm), std::string::npos) << everything();
  struct stat unused;
  EXPECT_NE(stat((comm + "/startd_stream").c_str(), &unused), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartdCommDirectory,
                         ::testing::Values(CommCase{0775, false}, CommCase{0757, false}, CommCase{0755, true}));

TEST_F(StartdWorld, ServesItsSocketsAndSurvivesBadInput) {
  write_config();
  ASSERT_TRUE(start({"-f", "-c", dir_.file("comm")}));
  ASSERT_TRUE(wait_serving());
  EXPECT_TRUE(log_holds("**          QMILL_STARTD STARTING UP          **")) << everything();
  EXPECT_TRUE(log_holds("ACTION_ON_SWITCH_TABLE_ERROR = ")) << everything();
  EXPECT_FALSE(udp_port_taken(std::stoi(keywords_["STARTD_DGRAM_PORT"])));

  // A whole record of random bytes: no transaction header.
  std::string junk("\x80\x00\x00\x20", 4);
  for (int i = 0; i < 32; ++i) junk += static_cast<char>(0x5A ^ (i * 37));
  int fd = connect_tcp(port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  char byte;
  EXPECT_LE(read(fd, &byte, 1), 0);  // the daemon closes
  close(fd);
  EXPECT_TRUE(log_holds("from 127.0.0.1")) << everything();

  fd = connect_unix(stream_path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  EXPECT_LE(read(fd, &byte, 1), 0);
  close(fd);

  fd = connect_unix(stream_path());
  ASSERT_GE(fd, 0);
  std::string unknown = header_record(200);
  ASSERT_EQ(write(fd, unknown.data(), unknown.size()), static_cast<ssize_t>(unknown.size()));
  EXPECT_LE(read(fd, &byte, 1), 0);
  close(fd);
  EXPECT_TRUE(log_holds("transaction 200 claimed from")) << everything();

  fd = connect_unix(dgram_path(), SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  junk = junk.substr(4);
  EXPECT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  unknown = header_record(201).substr(4);
  EXPECT_EQ(write(fd, unknown.data(), unknown.size()), static_cast<ssize_t>(unknown.size()));
  close(fd);
  EXPECT_TRUE(log_holds("transaction 201 claimed from")) << everything();

  // Still serving.
  ASSERT_EQ(daemon_.wait(0), -1) << everything();
  EXPECT_TRUE(connects_tcp(port()));
  EXPECT_TRUE(connects_unix(stream_path()));
}

}  // namespace

namespace {

TEST_F(StartdWorld, PrestartedStartersOutOfBoundsAreCorrected) {
  admin_ = "[machine default]\nmax_starters = 0\nprestarted_starters = -1\n";
  write_config();
  ASSERT_TRUE(start({"-f", "-c", dir_.file("comm")}));
  ASSERT_TRUE(wait_serving());
  EXPECT_TRUE(log_holds("Prestarted_starters value can't be negative( -1). The default(1) is used.")) << everything();
  EXPECT_TRUE(log_holds("Prestarted_starters value( 1) can't be more the Max_starters( 0). Prestarted_starters are set "
                        "to Max_starters( 0)."))
      << everything();
}

}  // namespace

namespace {

// The starters' environment is logged by variable name: values may hold secrets.
TEST_F(StartdWorld, EnvironmentLogNamesVariablesOnly) {
  keywords_["STARTD_DEBUG"] = "D_FULLDEBUG";
  write_config();
  setenv("QM_TEST_SECRET", "hunter2-value", 1);
  ASSERT_TRUE(start({"-f", "-c", dir_.file("comm")}));
  unsetenv("QM_TEST_SECRET");
  ASSERT_TRUE(wait_serving());
  EXPECT_TRUE(log_holds("New environment")) << everything();
  EXPECT_TRUE(log_holds("QM_TEST_SECRET\n")) << everything();
  EXPECT_EQ(log().find("hunter2-value"), std::string::npos) << everything();
}

}  // namespace

namespace {

// -d drains the daemon from the start; it serves all the same.
TEST_F(StartdWorld, DrainOptionDrainsFromTheStart) {
  write_config();
  ASSERT_TRUE(start({"-d", "-f", "-c", dir_.file("comm")}));
  ASSERT_TRUE(wait_serving());
  EXPECT_TRUE(log_holds("Got DRAIN command.\n")) << everything();
  EXPECT_EQ(log().find("due to switch table unload error"), std::string::npos) << everything();
}

}  // namespace
