// qmextHPD as a program, in a mount and network namespace of its own (each case runs under
// `unshare --mount --net`; a scratch hosts file is mounted over /etc/hosts there, so the
// interface addresses have the names the test gives them and no lookup leaves the machine): the
// loading of the layer's libraries, the stanzas of a two-node peer domain byte for byte, the
// options, and the messages and exit codes of every failing call the stand-in can be told to
// make.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "PrivateNamespaces.h"
#include "ProgramRun.h"
#include "ScratchDir.h"
#include "VersionLine.h"

namespace {

const std::string kUsage = "qmextHPD: Usage: qmextHPD [ -H | -? | -v | [ -m ] [ -a adapter_name ] ]\n";

const std::string kHosts =
    "127.0.0.1 localhost\n"
    "10.1.0.1 nodeA\n"
    "10.1.0.2 nodeA-sn0\n"
    "10.1.0.3 nodeA-ml0\n"
    "10.1.0.4 nodeA-ib0\n"
    "10.1.0.5 nodeA-kx0\n"
    "10.1.0.6 nodeA-en1\n";

// Two peer nodes: nodeA with en0, sn0 (9696), ml0 (a subtype not listed), ib0 (32) and a KMUX
// adapter (9314); nodeB with one interface whose address has no name.
const std::string kTwoNodes =
    "cluster alpha 0a1b-2c3d\n"
    "node nodeA\n"
    "node nodeB\n"
    "interface en0 node=nodeA address=10.1.0.1 subtype=1 device=ent0 logical_id=131073 network_id=7\n"
    "interface sn0 node=nodeA address=10.1.0.2 subtype=9696 device=sni0 network_id64=4294967297\n"
    "interface ml0 node=nodeA address=10.1.0.3 subtype=55\n"
    "interface ib0 node=nodeA address=10.1.0.4 subtype=32 device=ibdev0 logical_id=131073 port_id=2\n"
    "interface kx0 node=nodeA address=10.1.0.5 subtype=9314 device=kxdev device_path=/dev/kx0 logical_id=70000 "
    "port_id=3\n"
    "interface en0 node=nodeB address=10.1.0.9 subtype=1 device=ent1\n";

std::string host_name() {
  char host[257] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

// The output with the run time of its header line replaced by "<time>" (the time checked to be
// ctime's text: "Www Mmm dd hh:mm:ss yyyy").
std::string without_time(const std::string& out) {
  const std::string on = "\" on ";
  size_t at = out.rfind("\n#qmextHPD: Cluster = \"", 0) == 0 ? out.find(on) : std::string::npos;
  if (at == std::string::npos) return "no header:\n" + out;
  at += on.size();
  size_t end = out.find('\n', at);
  const std::string time = end == std::string::npos ? "" : out.substr(at, end - at);
  const std::string shape = "Aaa Aaa 00 00:00:00 0000";
  bool fits = time.size() == shape.size();
  for (size_t i = 0; fits && i < shape.size(); ++i) {
    char c = time[i];
    if (shape[i] == 'A') fits = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (shape[i] == '0') fits = std::isdigit(static_cast<unsigned char>(c)) != 0 || (i == 8 && c == ' ');
    if (shape[i] == ' ' || shape[i] == ':') fits = c == shape[i];
  }
  if (!fits) return "no ctime text in the header:\n" + out;
  return out.substr(0, at) + "<time>" + out.substr(end);
}

class QmextHPD : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the hosts file is mounted over: root only";
    const std::string outside = test_namespaces::not_private({"mnt", "net"});
    ASSERT_TRUE(outside.empty()) << outside;
    ASSERT_EQ(0, mount(dir_.write("hosts", kHosts).c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr));
    use_directory(QM_HIVECORE_LIB_DIR);
    scenario(kTwoNodes);
  }

  void TearDown() override {
    unsetenv("QMILL_CONFIG");
    unsetenv("QM_FAKE_HIVECORE");
  }

  // The keyword file naming the directory as HIVECORE_LIB_DIR (with an empty administration file).
  void use_directory(const std::string& directory) {
    const std::string keywords =
        "ADMIN_FILE = " + dir_.write("Qmill_admin", "") + "\nHIVECORE_LIB_DIR = " + directory + "\n";
    setenv("QMILL_CONFIG", dir_.write("Qmill_config", keywords).c_str(), 1);
  }
  void scenario(const std::string& text) { setenv("QM_FAKE_HIVECORE", dir_.write("scenario", text).c_str(), 1); }

  ProgramRun run(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {QM_QMEXTHPD};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(dir_, argv);
  }

  ScratchDir dir_;
};

// What the loader says of a path that does not open.
std::string loader_message(const std::string& path) {
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_LAZY);
  if (library != nullptr) dlclose(library);
  const char* why = dlerror();
  return why != nullptr ? why : "";
}

std::string cannot_open(const std::string& path) {
  return "qmextHPD: 4071-690 Unable to open the file " + path + " for processing: " + loader_message(path) +
         ". Verify that Hivecore is installed.\n";
}

TEST_F(QmextHPD, LibrariesThatDoNotLoadEndTheRun) {
  // No configuration: the default directory, which this machine does not have.
  unsetenv("QMILL_CONFIG");
  ProgramRun plain = run();
  EXPECT_EQ(plain.err, cannot_open("/usr/sbin/hivecore/lib/libhc_mc.so")) << plain.all();
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.code, 20);

  ScratchDir empty;
  use_directory(empty.path());
  ProgramRun none = run();
  EXPECT_EQ(none.err, cannot_open(empty.file("libhc_mc.so"))) << none.all();
  EXPECT_EQ(none.code, 20);

  ASSERT_EQ(0, symlink(QM_HIVECORE_LIB_DIR "/libhc_mc.so", empty.file("libhc_mc.so").c_str()));
  ProgramRun no_utilities = run();
  EXPECT_EQ(no_utilities.err, cannot_open(empty.file("libhc_cu.so"))) << no_utilities.all();
  EXPECT_EQ(no_utilities.code, 20);

  // The first symbol missing in the order of look-up is named.
  ASSERT_EQ(0, symlink(QM_HC_CU_LACKING, empty.file("libhc_cu.so").c_str()));
  ProgramRun lacking = run();
  EXPECT_EQ(lacking.err.rfind("qmextHPD: 4071-691 Unable to obtain address of \"cu_rel_error_1\" symbol in Hivecore "
                              "library " + empty.file("libhc_cu.so") + ": ", 0),
            0u)
      << lacking.all();
  EXPECT_EQ(lacking.err.find("cu_rel_errmsg_1"), std::string::npos);
  EXPECT_EQ(lacking.out, "");
  EXPECT_EQ(lacking.code, 21);
}

TEST_F(QmextHPD, TwoNodePeerDomainPrintsEveryStanza) {
  ProgramRun ran = run();
  EXPECT_EQ(without_time(ran.out), ScratchDir::read(QM_EXPECTED_DIR "/TwoNodes.expected")) << ran.all();
  EXPECT_EQ(ran.err,
            "qmextHPD: 4071-685 Unable to convert interface address \"10.1.0.9\" to name in OSI \"nodeB\". Using "
            "unconverted interface address as the name.\n");
  EXPECT_EQ(ran.code, 0);
}

TEST_F(QmextHPD, MachineStanzasOnlyAndTheAdapterNamingTheStanza) {
  ProgramRun machines = run({"-m"});
  EXPECT_EQ(without_time(machines.out),
            "\n#qmextHPD: Cluster = \"alpha\" ID = \"0a1b-2c3d\" on <time>\n"
            "\nnodeA: type = machine\n\talias = nodeA-ml0 nodeA-ib0 nodeA-kx0\n"
            "\nnodeB: type = machine\n\talias = 10.1.0.9\n")
      << machines.all();
  EXPECT_EQ(machines.code, 0);

  // -a ml0: nodeA's stanza is named after ml0's interface, so en0's joins the alias; nodeB has no
  // ml0 and keeps its node name, with 4071-688.
  ProgramRun named = run({"-m", "-a", "ml0"});
  EXPECT_NE(named.out.find("\nnodeA-ml0: type = machine\n\talias = nodeA nodeA-ib0 nodeA-kx0\n"), std::string::npos)
      << named.all();
  EXPECT_NE(named.out.find("\nnodeB: type = machine\n"), std::string::npos) << named.all();
  EXPECT_NE(named.err.find("qmextHPD: 4071-688 The \"-a\" parameter was specified but no adapters of type \"ml0\" "
                           "could be found for the OSI (machine) \"nodeB\". The Korv.PeerNode name is used for this "
                           "machine stanza name.\n"),
            std::string::npos)
      << named.all();
  EXPECT_EQ(named.err.find("\"nodeA\". The Korv.PeerNode"), std::string::npos) << named.all();
  EXPECT_EQ(named.code, 0);
}

TEST_F(QmextHPD, Options) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out, err;
    int code;
  };
  const std::vector<Case> cases = {
      {{"-?"}, kUsage, "", 0},
      {{"-m", "-a", "en0", "-?"}, kUsage, "", 0},
      {{"-Z"}, "", kUsage, 1},
      {{"-a"}, "", kUsage, 1},
      {{"operand"}, "", kUsage, 1},
      {{"-v"}, expected_version_line("qmextHPD"), "", 0},
  };
  for (const Case& c : cases) {
    ProgramRun ran = run(c.arguments);
    EXPECT_EQ(ran.out, c.out) << c.arguments[0] << "\n" << ran.all();
    EXPECT_EQ(ran.err, c.err) << c.arguments[0] << "\n" << ran.all();
    EXPECT_EQ(ran.code, c.code) << c.arguments[0] << "\n" << ran.all();
  }
  ProgramRun help = run({"-H"});
  EXPECT_EQ(help.out.rfind(kUsage, 0), 0u) << help.all();
  for (const char* line : {"-H : display long help information.\n", "-? : display usage.\n",
                           "-v : display version number.\n", "-m : generate only machine stanzas.\n",
                           "-a : the adapter name to use for the machine stanza\n",
                           "currently active Hivecore Peer Domain.\n"}) {
    EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.all();
  }
  EXPECT_EQ(help.code, 0);
}

// The cluster record's strings fill their 64-byte fields without a terminating zero: each is read
// within its own field.
TEST_F(QmextHPD, ClusterStringsAreReadWithinTheirFields) {
  scenario("cluster " + std::string(70, 'N') + " " + std::string(70, 'I') + "\n");
  ProgramRun ran = run();
  EXPECT_EQ(ran.out.rfind("\n#qmextHPD: Cluster = \"" + std::string(64, 'N') + "\" ID = \"" + std::string(64, 'I') +
                              "\" on ",
                          0),
            0u)
      << ran.all();
  EXPECT_EQ(ran.code, 0) << ran.all();
}

// The first interface query answering 196645 brings the query of six attributes: no device path
// name (the KMUX adapter's driver line goes), no 64-bit network ID, port IDs at 0.
TEST_F(QmextHPD, AnOlderLayerIsAskedForSixAttributes) {
  scenario(kTwoNodes + "answer interface_query node=nodeA error=196645 once text=unknown attribute\n");
  ProgramRun ran = run();
  EXPECT_EQ(ran.code, 0) << ran.all();
  const std::string out = without_time(ran.out);
  EXPECT_NE(out.find("\tinterface_name = nodeA-sn0\n\tmultilink_address = 10.1.0.3\n"
                     "\tadapter_type = Switch_Network_Interface_For_VZT\n\tdevice_driver_name = sni0\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\tadapter_type = KMUX\n\tport_number = 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tnetwork_id = 7\n"), std::string::npos) << out;
  EXPECT_EQ(ran.err.find("4071-683"), std::string::npos) << ran.all();
}

// Every failing call of the layer: the message on standard error, what is still printed, and the
// exit code (the last one set).
TEST_F(QmextHPD, FailingCallsOfTheLayer) {
  const std::string host = host_name();
  struct Case {
    std::string what, scenario, err;
    bool printed;  // the header and the stanzas are printed
    int code;
  };
  const std::string cluster = "cluster alpha 0a1b-2c3d\nnode nodeA\nnode nodeB\n";
  const std::vector<Case> cases = {
      {"no cluster information", "answer cluster_info rc=3\n",
       "qmextHPD: 4071-677 Unable to obtain machine and adapter information for the current Hivecore Peer Domain.\n"
       "cu_get_cluster_info utility returned an error code of 3 when trying to determine the active cluster.\n",
       false, 16},
      {"an Independent Workstation", "cluster IW 0\ninterface en0 node=" + host + " address=10.1.0.1 subtype=1\n",
       "qmextHPD: 4071-678 Unable to obtain machine and adapter information for the current Hivecore Peer Domain.\n"
       "cu_get_cluster_info utility returned a cluster name of IW indicating that this is an Independent "
       "Workstation and that no cluster has been started.\nExtracted data will contain information only for the "
       "local machine \"" + host + "\".\n",
       true, 10},
      {"no session", cluster + "answer start_session rc=4 text=no subsystem\n",
       "qmextHPD: 4071-679 Unable to start qrt session. mc_start_session returned error code = 4 and error "
       "message:\nno subsystem\n",
       false, 17},
      {"the peer query fails", cluster + "answer peer_query rc=5 text=gone away\n",
       "qmextHPD: 4071-680 Unable to query the active cluster for Korv.PeerNode data. mc_query_p_select_bp "
       "returned error code = 5 and error message:\ngone away\n",
       false, 18},
      {"the peer query answers an error", cluster + "answer peer_query error=6 text=not a class\n",
       "qmextHPD: 4071-681 Unable to query the active cluster for Korv.PeerNode data. mc_query_p_select_bp "
       "returned successfully but retrieved data contains error code = 6 and error message:\nnot a class\n",
       false, 19},
      {"one node's interface query fails", kTwoNodes + "answer interface_query node=nodeA rc=7 text=down\n",
       "qmextHPD: 4071-682 Unable to query OSI \"nodeA\" for Korv.NetworkInterface data. mc_query_p_select_bp "
       "returned error code = 7 and error message:\ndown\n",
       true, 5},
      {"one node's interface query answers an error",
       kTwoNodes + "answer interface_query node=nodeA error=8 text=odd\n",
       "qmextHPD: 4071-683 Unable to query OSI \"nodeA\" for Korv.NetworkInterface data. mc_query_p_select_bp "
       "returned successfully but retrieved data contains error code = 8 and error message:\nodd\n",
       true, 6},
      {"the session does not end", cluster + "answer end_session rc=9 text=stuck\n",
       "qmextHPD: 4071-684 Unable to end qrt session. mc_end_session returned error code = 9 and error "
       "message:\nstuck\n",
       true, 1},
      {"the last code set stands: 10, then a failed end", "cluster IW 0\nanswer end_session rc=9 text=stuck\n", "",
       true, 10},
      {"the last code set stands: 5, then 6",
       kTwoNodes + "answer interface_query node=nodeA rc=7 text=down\nanswer interface_query node=nodeB error=8\n", "",
       true, 6},
  };
  for (const Case& c : cases) {
    scenario(c.scenario);
    ProgramRun ran = run();
    // The message first (nodeB's unnamed address may follow it).
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err.substr(0, c.err.size()), c.err) << c.what << "\n" << ran.all();
    }
    EXPECT_EQ(ran.code, c.code) << c.what << "\n" << ran.all();
    if (!c.printed) {
      EXPECT_EQ(ran.out, "") << c.what;
      continue;
    }
    EXPECT_EQ(ran.out.rfind("\n#qmextHPD: Cluster = ", 0), 0u) << c.what << "\n" << ran.all();
  }
  // Independent Workstation: the local machine alone, named after this host.
  scenario(cases[1].scenario);
  ProgramRun local = run();
  EXPECT_NE(local.out.find("\n" + host + ": type = machine\n\tadapter_stanzas = nodeA\n\talias = nodeA\n"),
            std::string::npos)
      << local.all();
  // A failed interface query leaves that node without adapters; the other is printed whole.
  scenario(cases[5].scenario);
  ProgramRun one = run();
  EXPECT_NE(one.out.find("\nnodeA: type = machine\n\nnodeB: type = machine\n\tadapter_stanzas = 10.1.0.9\n"),
            std::string::npos)
      << one.all();
}

}  // namespace
