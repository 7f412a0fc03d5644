// The starter table's part of preemption (the starters a preempted step frees under the
// backfill scheduler) and the hand-over of a user-side connection to a listed step's starter.
#include "Startd.h"
#include "StartdMachine.h"
#include "StarterTable.h"
#include "qm/Cluster.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Runpolicy.h"
#include "qm/Stream.h"

namespace {

// The run-policy change bit of the machine report.
constexpr int kRunpolicySpecification = 25034;

int backfill_scheduling() {
  QmCluster* cluster = QmConfig::this_cluster;
  return cluster != nullptr && cluster->scheduler_type() == BACKFILL;
}

// The answer to a hand-over for a step that is not listed.
constexpr int kNoStarterAnswer = -8;

}  // namespace

// sign -1 frees the step's starters (preempted), 1 takes them back. The class's step ids stay.
void StarterTable::count_preempted_starters(StartdStep* step, int sign, const char* signature) {
  if (!backfill_scheduling()) return;
  StartdMachine* execute = machine();
  if (execute == nullptr) return;
  int tasks = step->initiatorCount * sign;
  execute->write_lock(signature);
  if (QmRunpolicy* policy = execute->currentRunpolicy()) {
    policy->set_starters_in_use(policy->starters_in_use() + tasks);
    log_starter_counts(policy, signature);
    execute->setChangebit(kRunpolicySpecification);
    QmRunclass* runclass = step->className.length() > 0 ? policy->get_runclass(step->className) : nullptr;
    if (runclass != nullptr) runclass->set_starters_in_use(runclass->starters_in_use() + tasks);
  }
  execute->release(signature);
}

void StarterTable::preemptEntry(StartdStep* step) {
  count_preempted_starters(step, -1, "void StarterTable::preemptEntry(StartdStep*)");
}

void StarterTable::unpreemptEntry(StartdStep* step) {
  count_preempted_starters(step, 1, "void StarterTable::unpreemptEntry(StartdStep*)");
}

void StarterTable::pass_open_socket(QmStream& stream, const string& step_id, int command) {
  StepJobRef held(getEntry(step_id), StepJobRef::ADOPT, "void StarterTable::pass_open_socket(QmStream&, string&, int)");
  if (held.get() != nullptr) {
    held.get()->pass_open_socket(stream, command);
    return;
  }
  refuse_open_socket(stream, step_id);
}

void StarterTable::refuse_open_socket(QmStream& stream, const string& step_id) {
  dprintfx(D_ALWAYS, 0, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n", step_id.chars());
  stream.decode();
  stream.skiprecord();
  stream.encode();
  int answer = kNoStarterAnswer;
  if (stream.route(answer)) stream.endofrecord(1);
}
