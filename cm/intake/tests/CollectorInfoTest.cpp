// The local halves of the buffered collector reports in one process: a report buffer as the
// inbound transaction reads it off the connection, decoded into the real cmMachine on the local
// queue's behalf (executeCommand without a stream, as the local queue runs it).
#include <stdlib.h>

#include <functional>

#include "LogCapture.h"
#include "MachineFixture.h"
#include "ReportChannel.h"
#include "Waiting.h"
#include "CollectorInfoCmd.h"
#include "qm/Adapter.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Element.h"
#include "qm/Expr.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/SubTypes.h"

namespace {

// The same value is given to the encoder that writes the change report and to the transaction that
// decodes it, so both sides agree on the form of the data.
constexpr unsigned int kChangeReportFlag = 0x43000014;

// A report buffer written by fn, as the inbound transaction hands it over (the caller's holder).
datum* buffer_of(const std::function<bool(QmStream&)>& fn, unsigned int route_flag) {
  // The datum starts empty on the heap and the writer encodes into it. It outlives the writer and
  // passes to the caller. A failed write is only an EXPECT, so the buffer is returned even then.
  auto* buffer = new datum{nullptr, 0};
  QmStream writer(buffer, NetStream::ENCODE);
  writer.setRouteFlag(route_flag);
  EXPECT_TRUE(fn(writer));
  return buffer;
}

// Each test builds a report buffer, runs the matching local transaction on the calling thread
// through run(), then checks the log and the machine's state.
class CollectorInfoTest : public MachineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install("", "[machine m]\nclass = a a\n"));
    // The priority falls as the load rises: a LoadAvg of 5 gives -5.
    QmConfig::this_cluster->set_machprio(scan("MACHPRIO = 0 - (LoadAvg)"));
  }
  void TearDown() override {
    // A report can start a server path update that outlasts executeCommand. The path is cleared
    // only once none is outstanding, or a late update could still be working on it.
    EXPECT_TRUE(eventually([] { return cmMachine::serverpath_updates_outstanding() == 0; }));
    // TearDown also runs after a failed SetUp, when central may still be null.
    if (central) central->serverpath.do_clear();
    MachineTest::TearDown();
  }

  // Runs the local transaction as the local queue does: its status.
  static int run(CollectorLocalTransaction* local) {
    // The reference keeps the transaction alive while it runs. The status is copied out before the
    // release, after which local must not be used again.
    local->get_ref(nullptr);
    int status = local->executeCommand(nullptr);
    local->rel_ref(nullptr);
    return status;
  }

  // The adapter report of a start daemon that lists the adapters named.
  datum* adapter_report(std::vector<const char*> names) {
    // This machine is a separate object from the cmMachine under test and serves only as the
    // source of the encoding. Each adapter gets 2 windows, so a test can tell reported values from
    // the 4 it set up itself.
    Machine* reporter = new Machine(string("m"));
    reporter->get_ref(nullptr);
    for (const char* name : names) reporter->append_adapter(switch_adapter(name, 2));
    datum* buffer = buffer_of([&](QmStream& s) {
      return write_bare_item(s, SpecMachineAdapters, reporter->fetch(SpecMachineAdapters));
    }, Machine::kAdapterReportFlag);
    // The buffer already holds the encoded adapters, so the reporter can go before the buffer is
    // decoded.
    reporter->rel_ref(nullptr);
    return buffer;
  }
};

// The known adapters sw0 and sw1 meet a report of sw1 and sw2, which leaves three: sw0 stays but
// is not current, sw1 drops from 4 windows to 2, and sw2 is added.
TEST_F(CollectorInfoTest, AdapterReportKeepsAnAdapterNoLongerReportedMarkedNotCurrent) {
  cmMachine* m = machine("m");
  m->append_adapter(switch_adapter("sw0", 4));
  m->append_adapter(switch_adapter("sw1", 4));
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  EXPECT_EQ(run(new SendAllAdaptersLocalTransaction(120, m, adapter_report({"sw1", "sw2"}), Machine::kAdapterReportFlag,
                                                    131)),
            1);
  EXPECT_EQ(log.count_containing("Got SendAllAdapters command from m"), 1);
  ASSERT_EQ(m->adapterCount(), 3);
  EXPECT_EQ(m->get_adapter(string("sw0"))->reported(), 0);
  EXPECT_EQ(m->get_adapter(string("sw1"))->reported(), 1);
  EXPECT_EQ(m->get_adapter(string("sw1"))->windowCount(), 2);
  EXPECT_EQ(m->get_adapter(string("sw2"))->reported(), 1);
}

// A report that breaks off in decoding returns 0 and removes nothing: sw0 keeps its 4 windows but
// does not count as reported.
TEST_F(CollectorInfoTest, AdapterReportThatFailsLeavesEveryAdapterNotCurrent) {
  cmMachine* m = machine("m");
  m->append_adapter(switch_adapter("sw0", 4));
  LogCapture log(D_ALWAYS);
  datum* broken = buffer_of([](QmStream& s) {
    int code = SpecMachineAdapters;
    int bad_kind = 4242;  // no element kind
    return s.route(code) && s.route(bad_kind);
  }, Machine::kAdapterReportFlag);
  EXPECT_EQ(run(new SendAllAdaptersLocalTransaction(120, m, broken, Machine::kAdapterReportFlag, 131)), 0);
  EXPECT_EQ(log.count_containing(
                "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at m"),
            1);
  ASSERT_EQ(m->adapterCount(), 1);
  EXPECT_EQ(m->get_adapter(string("sw0"))->reported(), 0);
  EXPECT_EQ(m->get_adapter(string("sw0"))->windowCount(), 4);
}

TEST_F(CollectorInfoTest, ChangeReportFromABufferEndsWithTheBuffer) {
  cmMachine* m = machine("m");
  datum* report = buffer_of([](QmStream& s) {
    // The items follow one another with no count before them and no end mark after them, so the
    // decoder has to stop where the buffer ends.
    return write_bare_item(s, SpecMachineCpus, Element::allocate_int(16)) &&
           write_bare_item(s, SpecMachineStartdState, Element::allocate_string(string("Busy"))) &&
           write_bare_item(s, SpecMachineStartdConfigTime, Element::allocate_int(100));
  }, kChangeReportFlag);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  EXPECT_EQ(run(new StartdInfoLocalTransaction(20, m, report, kChangeReportFlag, 131)), 1);
  EXPECT_EQ(log.count_containing("STARTD update for \"m\""), 1);
  EXPECT_EQ(m->cpus(), 16);
  EXPECT_EQ(m->startd_state(), string("Busy"));
  EXPECT_TRUE(m->has_flag(cmMachine::STARTD_UP));
}

TEST_F(CollectorInfoTest, ScheddRecordFromABufferNamingAnotherMachineChangesNothing) {
  cmMachine* m = machine("m");
  Machine* record = new Machine(string("other"));
  record->get_ref(nullptr);
  record->set_schedd_state(0);
  datum* buffer = buffer_of([&](QmStream& s) {
    Element* const element = record;
    return s.route(element) != 0;
  }, 0x20000013);
  record->rel_ref(nullptr);
  LogCapture log(D_ALWAYS);
  // A refused record still returns 1, unlike the undecodable adapter report, so the refusal shows
  // only in the log line and in the state staying 7 instead of the record's 0.
  EXPECT_EQ(run(new ScheddInfoLocalTransaction(19, m, buffer, 0x20000013, 131)), 1);
  EXPECT_EQ(log.count_containing("A report from m names the machine other; the report is refused."), 1);
  EXPECT_EQ(m->schedd_state(), 7);
  EXPECT_FALSE(m->has_flag(cmMachine::CONNECTED | cmMachine::SCHEDD_UP));
}

}  // namespace
