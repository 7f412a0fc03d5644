// The cluster's floating resources and scheduling settings: read from the configuration, kept in
// use across a new reading, refused as "ALL", and sent with the cluster.
#include <gtest/gtest.h>

#include <string>

#include "ConfigTestSupport.h"
#include "MachineRecords.h"
#include "qm/Cluster.h"
#include "qm/ContextRef.h"
#include "qm/Resource.h"

namespace {

using machine_test::Record;

// Renders each resource as name(total,used) plus a space, in list order, so one string comparison
// checks membership, order, totals and charges together. Licenses with 10 in all and none used
// gives "Licenses(10,0) "; the trailing space belongs in the expected text, and a cluster without
// resources gives an empty string.
std::string resources_of(QmCluster& cluster) {
  std::string text;
  UiListCursor cursor = nullptr;
  for (QmResource* r = cluster.getFirstResource(cursor); r != nullptr; r = cluster.getNextResource(cursor)) {
    text += std::string(r->name().chars()) + "(" + std::to_string(r->initial()) + "," +
            std::to_string(r->used(r->mpl_id())) + ") ";
  }
  return text;
}

TEST(ClusterFloating, TheConfiguredResourcesAreTheClustersAndWhatIsInUseSurvivesANewReading) {
  qm_config_test::ConfigFiles files("FLOATING_RESOURCES = Licenses(10) Tokens(4)\nSCHEDULE_BY_RESOURCES = Licenses Tokens\n"
                                    "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 25\n",
                                    "");
  std::string problem;
  ASSERT_TRUE(files.install(&problem)) << problem;
  QmCluster* cluster = QmConfig::this_cluster;
  ASSERT_NE(cluster, nullptr);
  EXPECT_EQ(resources_of(*cluster), "Licenses(10,0) Tokens(4,0) ");
  ASSERT_EQ(cluster->schedule_by_resources().size(), 2);
  EXPECT_STREQ(cluster->schedule_by_resources()[1].chars(), "Tokens");
  // Charged before the second reading, in the name of one step; this 3 is the figure that must
  // show up again beside the new total of 12.
  cluster->resource_list().find(string("Licenses"))->consume(3, string("hostA.1.0"));

  // A new reading: Licenses keeps its charge with its new total, Tokens leaves, Seats arrives.
  files.write("FLOATING_RESOURCES = Seats(2) Licenses(12)\n", "");
  ASSERT_TRUE(files.install(&problem)) << problem;
  // The order is that of the new statement, with Seats first although Licenses was known before.
  // The cluster is fetched again through this_cluster, so the check doesn't depend on the earlier
  // pointer still being the current one.
  EXPECT_EQ(resources_of(*QmConfig::this_cluster), "Seats(2,0) Licenses(12,3) ");
  // The second text has no SCHEDULE_BY_RESOURCES, and the list becomes empty instead of keeping
  // the former two names.
  EXPECT_EQ(QmConfig::this_cluster->schedule_by_resources().size(), 0);
}

TEST(ClusterFloating, AFloatingResourceOfAllIsRefusedWithItsFileAndLine) {
  qm_config_test::ConfigFiles files("\nFLOATING_RESOURCES = Licenses(ALL)\n", "");
  std::string problem;
  EXPECT_FALSE(files.install(&problem));
  EXPECT_NE(problem.find(files.config_file() + ", line 3"), std::string::npos) << problem;
  EXPECT_NE(problem.find("\"Licenses(ALL)\": a floating resource needs an amount"), std::string::npos) << problem;
}

TEST(ClusterFloating, TheClusterTravelsWithItsSchedulingListFloatingResourcesAndThreshold) {
  qm_config_test::ConfigFiles files("FLOATING_RESOURCES = Keys(10) Pens(4)\nSCHEDULE_BY_RESOURCES = Keys\n"
                                    "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = -7\n",
                                    "");
  std::string problem;
  ASSERT_TRUE(files.install(&problem)) << problem;
  QmCluster* cluster = QmConfig::this_cluster;
  cluster->resource_list().find(string("Pens"))->consume(6, string("hostA.1.0"));  // more than there is
  Record record;
  ASSERT_TRUE(machine_test::encode(cluster, record));
  Element* made = nullptr;
  ASSERT_TRUE(machine_test::decode(record.bytes, made));
  ContextRef<QmCluster> got("test");
  // The decoder was given a null target and made the object itself. The cast yields null for an
  // object of another type, which the assertion below catches before anything is read from it.
  got.reset(dynamic_cast<QmCluster*>(made));
  ASSERT_NE(got.get(), nullptr);
  // Pens arrives with 6 used of 4: a charge beyond the total is neither cut down to the total nor
  // refused on the way.
  EXPECT_EQ(resources_of(*got), "Keys(10,0) Pens(4,6) ");
  ASSERT_EQ(got->schedule_by_resources().size(), 1);
  EXPECT_STREQ(got->schedule_by_resources()[0].chars(), "Keys");
  // A negative threshold shows that the sign survives the encoding.
  EXPECT_EQ(got->sysprio_threshold_to_ignore_step(), -7);
  // The sender's resources are shared by the list they travelled in, never taken.
  EXPECT_EQ(resources_of(*cluster), "Keys(10,0) Pens(4,6) ");
}

}  // namespace
