// The backfill scheduler's START_CLASS constraints: the tests of a step on one machine or on its
// assigned machines, and the lowered limits a top dog leaves on its machines for the steps
// backfilled before it starts.
//
// A class's rules (ClassRec::start_rules) hold parallel lists of names, resolved classes (null for
// "allclasses" and for a class not yet known) and limits; the cluster's rules for the pseudo class
// "allclasses" apply to the steps of every class.
#include <strings.h>

#include "ClassRec.h"
#include "Hard.h"
#include "cmMachine.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"

namespace {

const char kAllClasses[] = "allclasses";

bool is_all_classes(const char* name) { return strcasecmp(name, kAllClasses) == 0; }

// The machine's record of the named class, or null when the machine does not run it.
RunClassRec* run_class_named(cmMachine* machine, const char* name) {
  return machine->runclasspath.find(const_cast<char*>(name));
}

// Calls visit(name, resolved class or null, limit) for each rule of the class, in order.
template <class Visit>
void for_each_rule(StartClassRec& rules, Visit visit) {
  UiListCursor names = nullptr;
  UiListCursor classes = nullptr;
  const int count = rules.startclass_constraint_name.count();
  for (int i = 0; i < count; ++i) {
    string* name = rules.startclass_constraint_name.next(names);
    // A null class is an element of its own: the list is walked by the names' count.
    ClassRec* resolved = rules.startclass_constraint_class.next(classes);
    if (name == nullptr || i >= rules.startclass_constraint_value.size()) return;
    if (!visit(*name, resolved, rules.startclass_constraint_value[i])) return;
  }
}

}  // namespace

int Hard::checkStartClass(cmStep* step, bool with_requirements) {
  int result = 0;
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    UiListCursor machines = nullptr;
    for (auto* pair = node->machines().next(machines); pair != nullptr; pair = node->machines().next(machines)) {
      if (pair->object == nullptr) continue;
      result = checkStartClass(step, static_cast<cmMachine*>(pair->object), with_requirements);
      if (result < 0) return result;
    }
  }
  return result;
}

int Hard::checkStartClass(cmStep* step, cmMachine* machine, bool with_requirements) {
  ClassRec* own = step->class_rec;
  const char* id = step->id().chars();
  const char* machine_name = machine->name().chars();
  const char* own_name = own != nullptr ? own->className() : "";
  int result = 0;

  if (own != nullptr && own->start_rules != nullptr) {
    for_each_rule(*own->start_rules, [&](const string& name, ClassRec* resolved, int limit) {
      if (is_all_classes(name.chars())) {
        const int running = machine->tasks_running.getVirtual();
        const int req = with_requirements ? machine->tasks_running.requirement : 0;
        if (running + req < limit) return true;
        dprintfx(D_NEGOTIATE, 0,
                 "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for \"allclasses\". "
                 "Total tasks running = %d, req = %d.\n",
                 id, machine_name, own_name, limit, running, req);
        result = -1;
        return false;
      }
      const char* other = resolved != nullptr ? resolved->className() : name.chars();
      RunClassRec* record = run_class_named(machine, other);
      if (record == nullptr) return true;
      const int running = record->count.getVirtual();
      const int req = with_requirements ? record->count.requirement : 0;
      if (running + req < limit) return true;
      dprintfx(D_NEGOTIATE, 0,
               "Step %s cannot run on machine %s because of the START_CLASS[%s] constraint of %d for class %s. Class %s "
               "tasks running = %d, req = %d.\n",
               id, machine_name, own_name, limit, other, other, running, req);
      result = -1;
      return false;
    });
    if (result < 0) return result;
  }

  const QmStartclass* cluster_rules = QmConfig::this_cluster != nullptr
                                          ? QmConfig::this_cluster->getCMStartclass(string(kAllClasses))
                                          : nullptr;
  if (cluster_rules == nullptr) return 0;
  for (int i = 0; i < cluster_rules->class_names.size() && i < cluster_rules->limits.size(); ++i) {
    const char* other = cluster_rules->class_names[i].chars();
    if (own != nullptr && strcmp(other, own_name) == 0) continue;
    RunClassRec* record = run_class_named(machine, other);
    if (record == nullptr) continue;
    const int limit = cluster_rules->limits[i];
    const int running = record->count.getVirtual();
    const int req = with_requirements ? record->count.requirement : 0;
    if (running + req < limit) continue;
    dprintfx(D_NEGOTIATE, 0,
             "Step %s cannot run on machine %s because of the START_CLASS[\"allclasses\"] constraint of %d for class "
             "%s. Class %s tasks running = %d, req = %d.\n",
             id, machine_name, limit, other, other, running, req);
    return -1;
  }
  return 0;
}

void Hard::setTopDogStartClassConstraints(cmStep* top_dog) {
  static const char kFn[] = "void Hard::setTopDogStartClassConstraints(cmStep*)";
  ClassRec* own = top_dog->class_rec;
  if (own == nullptr || own->start_rules == nullptr) return;
  UiListCursor nodes = nullptr;
  for (Node* node = top_dog->nodes().next(nodes); node != nullptr; node = top_dog->nodes().next(nodes)) {
    UiListCursor machines = nullptr;
    for (auto* pair = node->machines().next(machines); pair != nullptr; pair = node->machines().next(machines)) {
      if (pair->object == nullptr) continue;
      cmMachine* machine = static_cast<cmMachine*>(pair->object);
      MachineLockGuard lock(machine, kFn);
      for_each_rule(*own->start_rules, [&](const string& name, ClassRec* resolved, int limit) {
        if (is_all_classes(name.chars())) {
          machine->topdog_start_class_limit = limit - 1;
        } else if (RunClassRec* record =
                       run_class_named(machine, resolved != nullptr ? resolved->className() : name.chars())) {
          record->topdog_limit = limit - 1;
        }
        return true;
      });
    }
  }
}
