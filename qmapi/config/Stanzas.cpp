// The stanza classes' own code: construction, built-in defaults, run policies and the lists
// that hold stanzas with references.
#include "qm/Stanzas.h"

#include "qm/ContextAlloc.h"
#include "qm/ContextRef.h"
#include "qm/DynamicMachine.h"
#include "qm/Specifications.h"
#include "qm/Expr.h"

// --- QmConfig ------------------------------------------------------------------------------------

QmConfig::QmConfig() = default;
// The stanza owns its dynamic machine.
QmConfig::~QmConfig() { delete dynamic_machine_; }

void QmConfig::setDynamicMachine(QmDynamicMachine* machine) {
  // Setting the machine already held must do nothing; otherwise it would be deleted and its
  // dangling pointer stored again.
  if (machine == dynamic_machine_) return;
  delete dynamic_machine_;
  dynamic_machine_ = machine;
}

// --- QmStanzaList --------------------------------------------------------------------------------

QmStanzaList::QmStanzaList(QmStanzaList&& other) noexcept : stanzas_(0, 5) {
  // The references move with the pointers, so no counts change. Clearing the source is what keeps
  // its destructor from releasing the same references a second time.
  stanzas_ = other.stanzas_;
  other.stanzas_.clear();
}

QmStanzaList& QmStanzaList::operator=(QmStanzaList&& other) noexcept {
  // Without this test a self-assignment would release the list's own stanzas and end up empty.
  if (this != &other) {
    release();
    stanzas_ = other.stanzas_;
    other.stanzas_.clear();
  }
  return *this;
}

QmStanzaList::~QmStanzaList() { release(); }

// The list holds a reference of its own, so the caller keeps the one it came with and still has to
// release it. Appending the same stanza twice takes two references, and release() gives both back.
void QmStanzaList::append(QmConfig* stanza) {
  if (stanza == nullptr) return;
  stanza->get_ref("QmStanzaList");
  stanzas_.insert(stanza);
}

void QmStanzaList::release() {
  for (int i = 0; i < stanzas_.size(); ++i) stanzas_[i]->rel_ref("QmStanzaList");
  // Clearing makes a repeated release harmless, as when the destructor follows a move assignment.
  stanzas_.clear();
}

// --- Users, groups, class users ------------------------------------------------------------------

QmClassUserStanza::QmClassUserStanza() { stanza_type_ = 143; }

void QmClassUserStanza::init_default() {
  max_steps_running_ = -1;
  max_steps_queued_ = -1;
  max_steps_idle_ = -1;
  max_total_tasks_ = -1;
}

// The type number is left to the derived constructors, which set 9 for users and 5 for groups.
QmPrincipalStanza::QmPrincipalStanza() : default_class_(0, 5), admin_(0, 5) {}

// Resets the settings only; the stanza's type stays. The derived versions call this first and then
// clear the lists they add.
void QmPrincipalStanza::init_default() {
  default_class_.clear();
  default_group_ = "";
  max_steps_running_ = -1;
  max_steps_queued_ = -1;
  max_steps_idle_ = -1;
  max_total_tasks_ = -1;
  max_reservations_ = -1;
  max_reservation_duration_ = -1;
  fair_shares_ = 0;
  priority_ = 0;
  admin_.clear();
}

QmUserStanza::QmUserStanza() : account_(0, 5) { stanza_type_ = 9; }

void QmUserStanza::init_default() {
  QmPrincipalStanza::init_default();
  account_.clear();
}

QmGroupStanza::QmGroupStanza() : include_users_(0, 5), exclude_users_(0, 5) { stanza_type_ = 5; }

void QmGroupStanza::init_default() {
  QmPrincipalStanza::init_default();
  include_users_.clear();
  exclude_users_.clear();
}

// --- Classes -------------------------------------------------------------------------------------

QmClassStanza::QmClassStanza()
    : include_users_(0, 5), exclude_users_(0, 5), include_groups_(0, 5), exclude_groups_(0, 5),
      admin_(0, 5) {
  // The number is the one lookups pass as the type: class_stanza below asks get_stanza for type 2.
  stanza_type_ = 2;
}

QmClassStanza::~QmClassStanza() {
  // The map holds one reference to each substanza. They are released and not deleted, because
  // find_substanza may have handed out further references that are still in use.
  for (auto& entry : substanzas_) entry.second->rel_ref("QmClassStanza");
}

// The substanzas are not touched; only the class's own settings go back to their defaults.
void QmClassStanza::init_default() {
  priority_ = 0;
  max_jobs_ = -1;
  max_total_tasks_ = -1;
  cpu_limit_ = job_cpu_limit_ = wall_clock_limit_ = ckpt_time_limit_ = QmStanzaLimit();
  core_limit_ = data_limit_ = file_limit_ = stack_limit_ = rss_limit_ = QmStanzaLimit();
  ckpt_dir_ = "";
  include_users_.clear();
  exclude_users_.clear();
  include_groups_.clear();
  exclude_groups_.clear();
  admin_.clear();
  master_node_requirement_ = 0;
}

// Returns a borrowed pointer, without a reference and valid only while the class holds the
// substanza. QmConfig::find_substanza adds the reference for outside callers.
QmClassUserStanza* QmClassStanza::substanza(const char* user) const {
  if (user == nullptr) return nullptr;
  auto it = substanzas_.find(user);
  return it == substanzas_.end() ? nullptr : it->second;
}

// --- Features, pools, adapters -------------------------------------------------------------------

QmFeatureStanza::QmFeatureStanza() { stanza_type_ = 4; }
QmPoolStanza::QmPoolStanza() { stanza_type_ = 8; }
QmAdapterStanza::QmAdapterStanza() { stanza_type_ = 0; }

void QmAdapterStanza::init_default() {
  for (string* s : {&adapter_name_, &network_type_, &interface_address_, &interface_name_,
                    &multilink_address_, &multilink_list_, &logical_id_, &adapter_type_, &css_type_,
                    &device_driver_name_, &network_id_, &port_number_}) {
    *s = "";
  }
}

// --- Machines ------------------------------------------------------------------------------------

QmMachineStanza::QmMachineStanza() : feature_(0, 5), pool_list_(0, 5), runpolicy_(new QmRunpolicy()) {
  stanza_type_ = 6;
}

// The policy is owned here. The constructor, init_default and copy_settings each leave one in
// place, and copy_settings relies on that when it clones the source's policy without a null test.
QmMachineStanza::~QmMachineStanza() { delete runpolicy_; }

// The values without any file; the reader then applies the keyword file's machine keywords and
// the sections, which carry the documented defaults (program paths under RELEASEDIR …).
void QmMachineStanza::init_default() {
  for (string* s : {&releasedir_, &bin_, &comm_, &log_, &spool_, &execute_, &history_, &job_prolog_,
                    &job_epilog_}) {
    *s = "";
  }
  // Assigning a fresh object returns every daemon to the defaults that QmDaemonSettings itself
  // defines.
  for (QmDaemonSettings& d : daemons_) d = QmDaemonSettings();
  schedd_runs_here_ = 1;
  startd_runs_here_ = 1;
  kbdd_runs_here_ = 0;
  restarts_per_hour_ = 12;
  polling_frequency_ = 5;
  polls_per_update_ = 24;
  ckpt_interval_min_ = 900;
  ckpt_interval_max_ = 7200;
  start_daemons_ = 1;
  nqs_dir_ = pvm_root_ = "";
  activity_devices_[0] = activity_devices_[1] = "";
  cpu_affinity_ = "";
  custom_metric_command_ = "";
  x_authority_ = "";
  hold_early_polls_ = 0;
  central_manager_ = NOT_CENTRAL_MANAGER;
  schedd_host_ = schedd_fenced_ = submit_only_ = 0;
  machine_mode_ = "general";
  feature_.clear();
  pool_list_.clear();
  speed_ = 1.0;
  master_node_exclusive_ = reservation_permitted_ = 0;
  max_jobs_scheduled_ = -1;
  resources_.clear();
  // The policy is replaced, not reset, so pointers and references taken from runpolicy() before
  // this call are no longer valid.
  delete runpolicy_;
  runpolicy_ = new QmRunpolicy();
  max_starters_set_ = 0;
}

// Takes over the settings one by one and leaves this stanza's identity, such as its type, alone. A
// setting added to the class needs its line here too, or copies will silently lack it.
void QmMachineStanza::copy_settings(const QmMachineStanza& from) {
  releasedir_ = from.releasedir_;
  bin_ = from.bin_;
  comm_ = from.comm_;
  log_ = from.log_;
  spool_ = from.spool_;
  execute_ = from.execute_;
  history_ = from.history_;
  reservation_history_ = from.reservation_history_;
  job_prolog_ = from.job_prolog_;
  job_epilog_ = from.job_epilog_;
  for (int d = 0; d < QM_DAEMON_COUNT; ++d) daemons_[d] = from.daemons_[d];
  schedd_runs_here_ = from.schedd_runs_here_;
  startd_runs_here_ = from.startd_runs_here_;
  kbdd_runs_here_ = from.kbdd_runs_here_;
  restarts_per_hour_ = from.restarts_per_hour_;
  polling_frequency_ = from.polling_frequency_;
  polls_per_update_ = from.polls_per_update_;
  ckpt_interval_min_ = from.ckpt_interval_min_;
  ckpt_interval_max_ = from.ckpt_interval_max_;
  start_daemons_ = from.start_daemons_;
  nqs_dir_ = from.nqs_dir_;
  pvm_root_ = from.pvm_root_;
  activity_devices_[0] = from.activity_devices_[0];
  activity_devices_[1] = from.activity_devices_[1];
  cpu_affinity_ = from.cpu_affinity_;
  custom_metric_command_ = from.custom_metric_command_;
  x_authority_ = from.x_authority_;
  hold_early_polls_ = from.hold_early_polls_;
  central_manager_ = from.central_manager_;
  schedd_host_ = from.schedd_host_;
  schedd_fenced_ = from.schedd_fenced_;
  submit_only_ = from.submit_only_;
  machine_mode_ = from.machine_mode_;
  feature_ = from.feature_;
  pool_list_ = from.pool_list_;
  speed_ = from.speed_;
  master_node_exclusive_ = from.master_node_exclusive_;
  reservation_permitted_ = from.reservation_permitted_;
  max_jobs_scheduled_ = from.max_jobs_scheduled_;
  resources_ = from.resources_;
  // The old policy goes before the source's is cloned, so from must be a different stanza. The
  // clone has its own run classes, so later changes to one machine's classes do not show in the
  // other.
  delete runpolicy_;
  runpolicy_ = from.runpolicy_->clone();
  max_starters_set_ = from.max_starters_set_;
}

// --- Run policies --------------------------------------------------------------------------------

QmRunclass::QmRunclass(const string& name, int initiators)
    : name_(name), initiators_(initiators), step_ids_(0, 5) {}

// Takes off at most one entry for the step, the first that matches, and stops there because
// removal shifts the rest. The count is lowered whether or not the step was listed: with 5 in use,
// a count of 2 leaves 3.
void QmRunclass::decr_starter_inuse(int count, const string& step_id) {
  for (int i = 0; i < step_ids_.size(); ++i) {
    if (step_ids_[i] == step_id) {
      step_ids_.remove(i);
      break;
    }
  }
  starters_in_use_ -= count;
}

// The copy has no link to a policy yet; append_runclass_list sets it when the copy is added to
// one.
QmRunclass* QmRunclass::replica() const {
  auto* copy = new QmRunclass(name_, initiators_);
  copy->flags_ = flags_;
  copy->starters_in_use_ = starters_in_use_;
  copy->step_ids_ = step_ids_;
  return copy;
}

QmRunpolicy::QmRunpolicy() = default;

QmRunpolicy::~QmRunpolicy() {
  while (QmRunclass* c = runclasses_.delete_first()) delete c;
  // The previous policy is owned too, so deleting one policy deletes the whole chain behind it.
  delete previous_;
}

// Run classes are duplicated, while the expressions are shared, which works because they are
// constant. The previous policy is not carried over, so the copy starts without a chain.
QmRunpolicy* QmRunpolicy::clone() const {
  QmRunpolicy* copy = new QmRunpolicy();
  copy->max_starters_ = max_starters_;
  copy->prestarted_starters_ = prestarted_starters_;
  copy->starters_in_use_ = starters_in_use_;
  copy->start_ = start_;
  copy->suspend_ = suspend_;
  copy->continue_ = continue_;
  copy->vacate_ = vacate_;
  copy->kill_ = kill_;
  UiList<QmRunclass>::cursor_t cursor = nullptr;
  // The cast only serves the cursor walk, which does not change the list. Appending at the end
  // keeps the classes in their order.
  UiList<QmRunclass>& mine = const_cast<UiList<QmRunclass>&>(runclasses_);
  while (QmRunclass* c = mine.next(cursor)) {
    copy->append_runclass_list(c->replica());
  }
  return copy;
}

// The pointers arrive by value and are moved in, which saves a second change of the reference
// counts. All five are replaced together, so a null argument clears that expression.
void QmRunpolicy::set_expressions(std::shared_ptr<const Expr> start, std::shared_ptr<const Expr> suspend,
                                  std::shared_ptr<const Expr> cont, std::shared_ptr<const Expr> vacate,
                                  std::shared_ptr<const Expr> kill) {
  start_ = std::move(start);
  suspend_ = std::move(suspend);
  continue_ = std::move(cont);
  vacate_ = std::move(vacate);
  kill_ = std::move(kill);
}

// Names are not checked for duplicates on appending; if two classes share one, the first in the
// list is found.
QmRunclass* QmRunpolicy::get_runclass(const string& name) {
  UiList<QmRunclass>::cursor_t cursor = nullptr;
  while (QmRunclass* c = runclasses_.next(cursor)) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

// The class is deleted only if it was in this policy's list. A return of 0 means that nothing was
// removed and the pointer is still the caller's.
int QmRunpolicy::remove_runclass(QmRunclass* runclass) {
  if (runclass == nullptr) return 0;
  UiList<QmRunclass>::cursor_t cursor = nullptr;
  if (runclasses_.delete_elem(runclass, cursor) == nullptr) return 0;
  delete runclass;
  return 1;
}

// Ownership passes to the policy, which deletes the class in its destructor or in remove_runclass;
// a class must therefore never be in two lists.
void QmRunpolicy::append_runclass_list(QmRunclass* runclass) {
  if (runclass == nullptr) return;
  runclass->set_policy(this);
  runclasses_.insert_last(runclass);
}

void QmRunpolicy::set_previous(QmRunpolicy* previous) {
  // Setting the policy already held must not delete it. A different one replaces the old, which is
  // deleted along with its own chain.
  if (previous_ == previous) return;
  delete previous_;
  previous_ = previous;
}

// --- Class admission -------------------------------------------------------------------------

namespace {

bool listed_in(const Vector<string>& names, const char* name) {
  for (int i = 0; i < names.size(); ++i) {
    if (names[i] == name) return true;
  }
  return false;
}

// The rule of both tests: an include list that does not name it, or an exclude list that does.
int admitted(const Vector<string>& include, const Vector<string>& exclude, const char* name) {
  // With include {ann, bob} and exclude {bob}, ann gets 1, bob gets 0 for being excluded and carl
  // gets 0 for not being included. With both lists empty everyone gets 1.
  if (include.size() > 0 && !listed_in(include, name)) return 0;
  return listed_in(exclude, name) ? 0 : 1;
}

// The class stanza to test: the caller's, else the class's own or the "default" one (with a
// reference held by the caller's ContextRef).
const QmClassStanza* class_stanza(const char* class_name, QmConfig* config, ContextRef<QmConfig>& held) {
  // A stanza passed by the caller is used without taking a reference. If it is not a class stanza
  // the cast gives null, which both callers answer with 1.
  if (config != nullptr) return dynamic_cast<const QmClassStanza*>(config);
  held.adopt(QmConfig::get_stanza(class_name, 2));
  return dynamic_cast<const QmClassStanza*>(held.get());
}

}  // namespace

int parse_user_in_class(const char* user, const char* class_name, QmConfig* config) {
  // Declared in this function so that the reference outlives the test: the lists read below belong
  // to the stanza it holds.
  ContextRef<QmConfig> held("parse_user_in_class");
  const QmClassStanza* klass = class_stanza(class_name, config, held);
  // With neither a stanza for the class nor a "default" one there is no rule to apply, and the
  // user is admitted.
  if (klass == nullptr) return 1;
  return admitted(klass->include_users(), klass->exclude_users(), user != nullptr ? user : "");
}

// Follows the same path as the user test, but over the class's group lists.
int parse_group_in_class(const char* group, const char* class_name, QmConfig* config) {
  ContextRef<QmConfig> held("parse_group_in_class");
  const QmClassStanza* klass = class_stanza(class_name, config, held);
  if (klass == nullptr) return 1;
  return admitted(klass->include_groups(), klass->exclude_groups(), group != nullptr ? group : "");
}
