// qmclusterauth as a program, as root and as nobody, over a tmpfs on /var/opt in a mount namespace
// of its own (each case runs under `unshare --mount --net`): its options, the key material it
// makes (checked with the openssl tool), and the refusals that leave everything as it was.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "PrivateNamespaces.h"
#include "ProgramRun.h"
#include "ScratchDir.h"
#include "VersionLine.h"
#include "qm/ClusterAuth.h"
#include "qm/MachineTable.h"

namespace {

const std::string kUsage = "Usage: qmclusterauth { -? | -H | -v |-k }\n";
const std::string kProduct = "/var/opt/Qmill";
const std::string kSsl = "/var/opt/Qmill/ssl";
const std::string kKey = kClusterAuthKey;
const std::string kCertificate = kClusterAuthCertificate;
const std::string kAuthorized = "/var/opt/Qmill/ssl/authorized_keys";

int mode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool exists(const std::string& path) { return mode_of(path) != -1; }

std::set<std::string> entries_of(const std::string& directory) {
  std::set<std::string> names;
  if (DIR* dir = opendir(directory.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

class QmclusterauthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the key directory lies below /var/opt: root only";
    // Never the machine's own /var/opt: only in the mount namespace unshare made.
    const std::string outside = test_namespaces::not_private({"mnt"});
    ASSERT_TRUE(outside.empty()) << outside;
    ASSERT_EQ(0, mount("tmpfs", "/var/opt", "tmpfs", 0, "mode=0755")) << "tmpfs on /var/opt";
  }

  ProgramRun run(const std::vector<std::string>& arguments, const std::string& user = "") {
    std::vector<std::string> argv = {QM_QMCLUSTERAUTH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(dir_, argv, user);
  }

  // What the openssl tool printed on standard output (and its exit code through *code).
  std::string openssl(const std::vector<std::string>& arguments, int* code = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProgramRun ran = run_program(dir_, argv);
    if (code != nullptr) *code = ran.code;
    return ran.out + ran.err;
  }

  ScratchDir dir_;
};

TEST_F(QmclusterauthTest, OptionsAndTheirExitCodes) {
  const std::string help = kUsage + "\nOptions:\n" + " -?  Provides a short usage message.\n\n" +
                           " -H  Provides extended help information.\n\n" +
                           " -v  Outputs the name of the command, release number, service level,\n"
                           "     service level date, and operating system used to build the command.\n\n" +
                           " -k  Creates a public and private key, a security certificate,\n"
                           "     and a directory for authorized keys.\n\n";
  const struct {
    std::vector<std::string> arguments;
    int code;
    std::string printed;
  } cases[] = {
      {{}, 1, kUsage},
      {{"-k", "-k"}, 1, kUsage},
      {{"-k", "-?"}, 0, kUsage},
      {{"-?x"}, 0, kUsage},
      {{"-x"}, 1, kUsage},
      {{"-H"}, 0, help},
      {{"-v"}, 0, expected_version_line("qmclusterauth")},
      {{"-k", "caf\xc3\xa9"}, 1,
       "qmclusterauth: 4071-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n"},
  };
  for (const auto& c : cases) {
    ProgramRun ran = run(c.arguments);
    SCOPED_TRACE(ran.all());
    EXPECT_EQ(c.code, ran.code);
    EXPECT_EQ(c.printed, ran.out);
    EXPECT_EQ("", ran.err);
    EXPECT_FALSE(exists(kProduct)) << "made something";
  }
}

TEST_F(QmclusterauthTest, MakesTheKeyAndItsCertificateOnceAndNeverReplacesThem) {
  ProgramRun made = run({"-k"});
  ASSERT_EQ(0, made.code) << made.all();
  EXPECT_EQ("", made.out + made.err);

  EXPECT_EQ(0755, mode_of(kProduct));
  EXPECT_EQ(0700, mode_of(kSsl));
  EXPECT_EQ(0700, mode_of(kAuthorized));
  EXPECT_EQ(0600, mode_of(kKey));
  EXPECT_EQ(0644, mode_of(kCertificate));
  EXPECT_EQ((std::set<std::string>{"id_rsa", "id_rsa.cert", "authorized_keys"}), entries_of(kSsl));
  EXPECT_TRUE(entries_of(kAuthorized).empty());

  const std::string key_text = ScratchDir::read(kKey);
  EXPECT_EQ(0u, key_text.find("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8, unencrypted";
  int code = -1;
  std::string checked = openssl({"pkey", "-in", kKey, "-check", "-noout"}, &code);
  EXPECT_EQ(0, code) << checked;
  EXPECT_NE(std::string::npos, openssl({"pkey", "-in", kKey, "-text_pub", "-noout"}).find("(3072 bit)"));
  EXPECT_EQ(openssl({"pkey", "-in", kKey, "-pubout"}), openssl({"x509", "-in", kCertificate, "-pubkey", "-noout"}));
  std::string verified = openssl({"verify", "-CAfile", kCertificate, kCertificate}, &code);
  EXPECT_EQ(0, code) << verified;

  const std::string text = openssl({"x509", "-in", kCertificate, "-noout", "-text"});
  const std::string host = local_host_name().chars();
  for (const std::string& part : {std::string("Version: 3 (0x2)"), std::string("sha256WithRSAEncryption"),
                                  "Subject: CN = " + host + "\n", "Issuer: CN = " + host + "\n",
                                  std::string("CA:TRUE")}) {
    EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
  }
  const std::string dates = openssl({"x509", "-in", kCertificate, "-noout", "-checkend", "315000000"}, &code);
  EXPECT_EQ(0, code) << "valid for ten years: " << dates;
  const std::string serial = openssl({"x509", "-in", kCertificate, "-noout", "-serial"});
  EXPECT_EQ(0u, serial.find("serial=")) << serial;
  EXPECT_LE(serial.size(), std::string("serial=").size() + 16 + 1) << "64 bits: " << serial;

  const std::string certificate_text = ScratchDir::read(kCertificate);
  ProgramRun again = run({"-k"});
  EXPECT_EQ(1, again.code) << again.all();
  EXPECT_NE(std::string::npos, again.out.find(kKey)) << again.all();
  EXPECT_EQ(std::string::npos, again.out.find("PRIVATE KEY")) << again.all();
  EXPECT_EQ(key_text, ScratchDir::read(kKey));
  EXPECT_EQ(certificate_text, ScratchDir::read(kCertificate));
  EXPECT_EQ((std::set<std::string>{"id_rsa", "id_rsa.cert", "authorized_keys"}), entries_of(kSsl));
}

TEST_F(QmclusterauthTest, AnOrdinaryUserMakesNothing) {
  ProgramRun ran = run({"-k"}, "nobody");
  EXPECT_EQ(1, ran.code) << ran.all();
  EXPECT_NE(std::string::npos, ran.out.find(kProduct)) << ran.all();
  EXPECT_FALSE(exists(kProduct));
}

// A directory that others could change, or a file in the way, stops the run before any key is
// placed, with a message naming the path; what the run made itself is taken away again.
TEST_F(QmclusterauthTest, UnsafeDirectoriesAndFilesInTheWayAreRefusedAndNothingIsLeftHalfMade) {
  const struct {
    const char* name;
    void (*prepare)();
    std::string named;
    std::set<std::string> left_in_ssl;  // what the directory holds afterwards
  } cases[] = {
      {"group-writable ssl", [] { chmod("/var/opt/Qmill/ssl", 0770); }, kSsl, {}},
      {"ssl a symbolic link",
       [] {
         rmdir("/var/opt/Qmill/ssl");
         mkdir("/var/opt/elsewhere", 0700);
         symlink("/var/opt/elsewhere", "/var/opt/Qmill/ssl");
       },
       kSsl, {}},
      {"ssl of another user", [] { chown("/var/opt/Qmill/ssl", 65534, 65534); }, kSsl, {}},
      {"a certificate without key", [] { close(creat("/var/opt/Qmill/ssl/id_rsa.cert", 0644)); }, kCertificate,
       {"id_rsa.cert"}},
      {"a dangling link for the key", [] { symlink("/nowhere", "/var/opt/Qmill/ssl/id_rsa"); }, kKey, {"id_rsa"}},
      {"authorized_keys a plain file", [] { close(creat("/var/opt/Qmill/ssl/authorized_keys", 0600)); }, kAuthorized,
       {"authorized_keys"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, system("rm -rf /var/opt/Qmill /var/opt/elsewhere"));
    ASSERT_EQ(0, mkdir("/var/opt/Qmill", 0755));
    ASSERT_EQ(0, mkdir("/var/opt/Qmill/ssl", 0700));
    c.prepare();
    ProgramRun ran = run({"-k"});
    EXPECT_EQ(1, ran.code) << ran.all();
    EXPECT_NE(std::string::npos, ran.out.find(c.named)) << ran.all();
    EXPECT_EQ(c.left_in_ssl, entries_of(kSsl));
    EXPECT_TRUE(entries_of("/var/opt/elsewhere").empty());
  }
}

// A run that fails late (the file system fills while the certificate is written) takes away the
// files and the directories it made: the machine is as before.
TEST_F(QmclusterauthTest, ARunThatFailsLateTakesAwayWhatItMade) {
  ASSERT_EQ(0, umount("/var/opt"));
  ASSERT_EQ(0, mount("tmpfs", "/var/opt", "tmpfs", 0, "mode=0755,size=4k")) << "a tmpfs of one page";
  ProgramRun ran = run({"-k"});
  EXPECT_EQ(1, ran.code) << ran.all();
  EXPECT_NE(std::string::npos, ran.out.find(kCertificate)) << ran.all();
  EXPECT_NE(std::string::npos, ran.out.find("No space left on device")) << ran.all();
  EXPECT_TRUE(entries_of("/var/opt").empty()) << "left: " << *entries_of("/var/opt").begin();
}

}  // namespace
