// ObManager::initializeOb against the simulator's libqmobsim.so on a state made by qmobsim: the
// configurations it refuses (each with its code and its line), a control system that reports
// another machine, and the loads that fill the model, once or twice; the torus keywords it reads.
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <string>

#include "ConfigTestSupport.h"
#include "LogCapture.h"
#include "ObsimWorld.h"
#include "qm/Cluster.h"
#include "qm/ObManager.h"
#include "qm/ObModel.h"

namespace {

// A simulated machine (torus-2x2x2, machine OBSIM, images cn.img io.img rd.img ml.img) and the
// configuration of each case.
class LoaderWorld : public ObsimWorld {
 public:
  // The state directory goes to the library through the environment, so it is set here, before a
  // test body can load anything.
  LoaderWorld() {
    init(fixture("torus-2x2x2"));
    setenv("QM_OBSIM_STATE", dir().c_str(), 1);
  }
  // Unset again so that a later test in this process does not inherit this world's directory.
  ~LoaderWorld() { unsetenv("QM_OBSIM_STATE"); }
  // Installs a configuration of these keyword lines.
  void configure(const std::string& keywords) {
    // A second call swaps the configuration: the new files object is built before the old one is
    // destroyed.
    files_ = std::make_unique<qm_config_test::ConfigFiles>(keywords, "");
    std::string error;
    // A failed ASSERT leaves only this helper; the calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(files_->install(&error)) << error;
  }

 private:
  // Kept as a member so that the files object outlives configure() and lasts as long as the world.
  std::unique_ptr<qm_config_test::ConfigFiles> files_;
};

// Must be an absolute path, since initializeOb refuses others, and spelled as the loader reports
// it, since loaded_copies compares the names exactly.
const std::string kLibrary = QM_OBSIM_LIBRARY;

// The cases run in table order, and the one that gets past loading the library, with code 5,
// stands last.
TEST(ObManagerInitialize, RefusesWhatItCannotLoadWithItsCodeAndLine) {
  struct Case {
    const char* what;
    std::string keywords;
    int rc;
    std::string line;  // a part of the one error line; empty: no line
  } cases[] = {
      {"torus not enabled", "ORBIS_BRIDGE_LIBRARY = " + kLibrary + "\n", 2, ""},
      {"library unset", "ORBIS_ENABLED = true\n", 3,
       "OB: ERROR - cannot load the Orbis bridge library <unset>: ORBIS_BRIDGE_LIBRARY is not set"},
      {"relative path", "ORBIS_ENABLED = true\nORBIS_BRIDGE_LIBRARY = libqmobsim.so\n", 3,
       "OB: ERROR - cannot load the Orbis bridge library libqmobsim.so: not an absolute path"},
      {"missing file", "ORBIS_ENABLED = true\nORBIS_BRIDGE_LIBRARY = /nonexistent/libqmobsim.so\n", 3,
       "OB: ERROR - cannot load the Orbis bridge library /nonexistent/libqmobsim.so: /nonexistent/libqmobsim.so"},
      {"a symbol missing", std::string("ORBIS_ENABLED = true\nORBIS_BRIDGE_LIBRARY = ") + QM_OB_PARTIAL_LIBRARY + "\n",
       3, "rm_get_job"},
      {"another machine", "ORBIS_ENABLED = true\nORBIS_BRIDGE_LIBRARY = " + kLibrary + "\nORBIS_MACHINE_ID = OTHER\n", 5,
       "OB: ERROR - the control system reports machine OBSIM, the configuration names OTHER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own world, model and manager, so nothing a refused load leaves in them
    // reaches the next case.
    LoaderWorld world;
    world.configure(c.keywords);
    // Starts after configure(), so that only what initializeOb logs is counted.
    LogCapture log(D_ALWAYS);
    ObMachine machine;
    ObManager manager;
    EXPECT_EQ(manager.initializeOb(&machine), c.rc);
    EXPECT_FALSE(QmConfig::this_cluster->obActive());
    // The model stays empty even with code 5, where the simulator did report OBSIM: the identifier
    // is not stored before it is accepted.
    EXPECT_EQ(std::string(machine.machineId.chars()), "");
    if (c.line.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      ASSERT_EQ(log.lines().size(), 1u);
      // Only a part has to match, so a case may name just the missing symbol, as with rm_get_job.
      EXPECT_NE(log.lines()[0].find(c.line), std::string::npos) << log.lines()[0];
      EXPECT_EQ(log.lines()[0].back(), '\n');
    }
    // Until a library with every operation loads, the wrappers answer 3.
    if (c.rc != 5) {
      EXPECT_EQ(ObManager::rm_get_job(1, nullptr), 3);
    }
  }
}

// Counts the loaded objects whose recorded name equals the path; the same file loaded under
// another spelling is not counted.
int loaded_copies(const std::string& path) {
  int copies = 0;
  auto count = [](dl_phdr_info* info, size_t, void* data) {
    auto* wanted = static_cast<std::pair<const std::string*, int*>*>(data);
    if (info->dlpi_name != nullptr && *wanted->first == info->dlpi_name) ++*wanted->second;
    // Zero keeps dl_iterate_phdr going; another value would end the walk at the first object.
    return 0;
  };
  std::pair<const std::string*, int*> data{&path, &copies};
  dl_iterate_phdr(count, &data);
  return copies;
}

TEST(ObManagerInitialize, FillsTheModelFromTheControlSystemOrTheKeywordsAndLoadsOnce) {
  struct Case {
    const char* what;
    std::string extra;
    const char* machine_id;
    // In the order of defaultBootImages. The keyword case separates its names by blanks and by a
    // comma, and must still give four.
    const char* images[4];
  } cases[] = {
      {"from the simulator", "", "OBSIM", {"cn.img", "io.img", "rd.img", "ml.img"}},
      {"from the keywords", "ORBIS_MACHINE_ID = OBSIM\nORBIS_BOOT_IMAGES = a.img b.img, c.img d.img\n", "OBSIM",
       {"a.img", "b.img", "c.img", "d.img"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoaderWorld world;
    world.configure("ORBIS_ENABLED = true\nORBIS_BRIDGE_LIBRARY = " + kLibrary + "\n" + c.extra);
    ObMachine machine("ob_query_machine.lock");
    ObManager manager;
    ASSERT_EQ(manager.initializeOb(&machine), 0);
    EXPECT_TRUE(QmConfig::this_cluster->obActive());
    EXPECT_EQ(std::string(machine.machineId.chars()), c.machine_id);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::string(machine.defaultBootImages[i].chars()), c.images[i]) << i;
    // A call through the wrappers shows that they reach the library; the snapshot goes back
    // through the matching free.
    rm_OBX_t* snapshot = nullptr;
    ASSERT_EQ(ObManager::rm_get_OBX(&snapshot), 0);
    EXPECT_EQ(ObManager::rm_free_OBX(snapshot), 0);

    // The second load must leave the same function pointer, and the loader must still list the
    // library once.
    auto first = ObManager::rm_get_OBX_p.load();
    ASSERT_EQ(manager.initializeOb(&machine), 0);
    EXPECT_EQ(ObManager::rm_get_OBX_p.load(), first);
    EXPECT_EQ(loaded_copies(kLibrary), 1);
  }
}

TEST(ObManagerInitialize, TheTorusKeywordsAndTheirDefaults) {
  LoaderWorld world;
  world.configure("");
  // Belongs to the empty configuration; after the next configure() the cluster is fetched again.
  const QmCluster& defaults = *QmConfig::this_cluster;
  EXPECT_FALSE(defaults.obSupported());
  EXPECT_EQ(defaults.orbis_bridge_library().length(), 0);
  EXPECT_EQ(defaults.orbis_machine_id().length(), 0);
  EXPECT_EQ(defaults.orbis_boot_images().size(), 0);
  EXPECT_EQ(defaults.orbis_reuse_partitions(), 0);
  EXPECT_EQ(defaults.orbis_min_partition_size(), 32);
  world.configure("ORBIS_ENABLED = yes\nORBIS_REUSE_PARTITIONS = true\nORBIS_MIN_PARTITION_SIZE = 0\n");
  const QmCluster& set = *QmConfig::this_cluster;
  EXPECT_TRUE(set.obSupported());
  EXPECT_EQ(set.orbis_reuse_partitions(), 1);
  // An explicit 0 is kept and not replaced by the default of 32.
  EXPECT_EQ(set.orbis_min_partition_size(), 0);
}

}  // namespace
