// The token object linked as an outside program links it: qm_crypt.o with the real AFS client
// library. No AFS client runs on this machine, so the client refuses every token call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "AfsClient.h"

#include "LogCapture.h"
#include "QmCrypt.h"
#include "qm/DebugFlags.h"

namespace {

std::string command_output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

TEST(OpenAfs, TheObjectExportsItsFourNamesWithCLinkageAndLeavesTheOutsideOnesOpen) {
  std::string defined = command_output(std::string("nm -g --defined-only ") + QM_CRYPT_OBJECT);
  for (const char* name : {"afs_GetToken", "afs_SetToken", "afs_LockToken", "afs_UnLockToken"}) {
    EXPECT_NE(defined.find(std::string(" T ") + name + "\n"), std::string::npos) << name << "\n" << defined;
  }
  std::string undefined = command_output(std::string("nm -g --undefined-only -C ") + QM_CRYPT_OBJECT);
  for (const char* name : {" U ktc_GetToken\n", " U ktc_SetToken\n", " U dprintfx("}) {
    EXPECT_NE(undefined.find(name), std::string::npos) << name << "\n" << undefined;
  }
}

class OpenAfsCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&server_, 0, sizeof server_);
    std::memset(&client_, 0, sizeof client_);
    std::strcpy(server_.name, "afs");
    std::strcpy(server_.cell, "example.cell");
  }
  ktc_principal server_;
  ktc_principal client_;
  LogCapture log_{D_AFS};
};

TEST_F(OpenAfsCalls, GetTokenWithoutAnAfsClientAnswersZeroAndLeavesTheToken) {
  qm_ktc_token token;
  std::memset(&token, 0xAA, sizeof token);
  EXPECT_EQ(afs_GetToken(&server_, &token, &client_), 0);
  qm_ktc_token untouched;
  std::memset(&untouched, 0xAA, sizeof untouched);
  EXPECT_EQ(std::memcmp(&token, &untouched, sizeof token), 0);
  ASSERT_EQ(log_.count_containing("afs_GetToken Service=example.cell, rc="), 1);
  for (const std::string& line : log_.lines()) std::printf("logged: %s", line.c_str());
}

TEST_F(OpenAfsCalls, SetTokenOfALiveTokenIsRefusedAndOfAnExpiredOneNotTried) {
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  qm_ktc_token token;
  std::memset(&token, 0x33, sizeof token);
  token.startTime = now - 60;
  token.endTime = now + 3600;
  token.ticketLen = 56;
  afs_LockToken(nullptr, &token);
  qm_ktc_token given = token;
  EXPECT_EQ(afs_SetToken(&server_, &token, &client_), 2);
  EXPECT_EQ(std::memcmp(&token, &given, sizeof token), 0) << "the masked bytes as given";
  EXPECT_EQ(log_.count_containing("afs_SetToken Service=example.cell, rc="), 1);
  for (const std::string& line : log_.lines()) std::printf("logged: %s", line.c_str());

  token.endTime = now - 1;
  given = token;
  EXPECT_EQ(afs_SetToken(&server_, &token, &client_), 3);
  EXPECT_EQ(std::memcmp(&token, &given, sizeof token), 0);
  EXPECT_EQ(log_.count_containing("afs_SetToken Service=example.cell, rc="), 1) << "the client is not called";
}

}  // namespace
