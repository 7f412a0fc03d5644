// QmResource: one consumable resource of a machine or of the cluster (licences, CPUs, memory),
// and QmResourceList, the list of them that a machine and the cluster carry.
//
// A resource has a name, an initial amount (the total there is; unsigned 64-bit) and the "ALL"
// mark: a machine stanza that says Name(ALL) leaves the total to what the machine reports, so a
// resource made from such a setting starts with the total 0 until the central manager sets it
// (initial(amount)). What is in use is a ResourceAmountUnsigned of connotation "in use", one per
// multiprogramming level (index); the current index (mpl_id) selects the one the schedulers read
// and write (usage()). Each amount plans over the virtual spaces of ResourceAmountTime.
//
// The resource's type: PREEMPTABLE (2) for a resource that PREEMPTABLE_RESOURCES names, which a
// preempted step gives back, 0 otherwise. The list sets it whenever it is configured.
//
// consume(requirement, step id) takes the requirement into real use at the current index for
// every space (a running step holds it until it is released) and remembers it for the step;
// release(step id) gives back everything consumed for that step, at the indexes it was taken at,
// and answers the total given back. An amount in use never falls below 0 on a release.
//
// Wire form (item encoding, sub_type 64, codes 44151-44155): the name (always), the initial
// amount, the "ALL" mark, the real amount in use of every index (an int64 array) and the current
// index. The planned changes per space and the per-step records stay with the process that made
// them. A decoded index must name one of the amounts the resource then holds (index 0 always
// does); an item with any other index is dropped and the index stays as it was.
//
// Locks: none of its own. A resource is guarded by the lock of its holder: the daemon's machine
// lock for a machine's resources, the configuration lock for the cluster's. The list holds a
// reference on every resource in it and releases them when it is cleared or destroyed.
#ifndef QM_RESOURCE_H
#define QM_RESOURCE_H

#include <vector>

#include "qm/Context.h"
#include "qm/String.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class QmMachineStanza;
class QmStream;
struct QmResourceSetting;

class QmResource : public Context {
 public:
  typedef ResourceAmountUnsigned<unsigned long long, long long> Amount;

  QmResource();
  // A resource of that name and total; with all set, the total waits for the machine's figure.
  QmResource(const string& name, unsigned long long initial, int all);
  ~QmResource() override;

  int sub_type() override { return 64; }
  using Context::type_name;
  const char* type_name() const override { return "QmResource"; }

  const string& name() const { return name_; }
  void set_name(const string& name) { name_ = name; }
  // The total there is.
  unsigned long long initial() const { return initial_; }
  void initial(unsigned long long amount) { initial_ = amount; }
  // Nonzero when the configuration said "ALL".
  int all() const { return all_; }
  void set_all(int all) { all_ = all != 0; }

  enum { PLAIN = 0, PREEMPTABLE = 2 };
  int resource_type() const { return _resource_type; }
  void set_resource_type(int type) { _resource_type = type; }

  // The current index; set_mpl_id makes room for the index's amount and answers 1, or refuses a
  // negative index (0, nothing changed).
  int mpl_id() const { return mpl_id_; }
  int set_mpl_id(int mpl);
  // The amount in use at the current index, or at a given one (made when absent; a negative
  // index gives index 0's).
  Amount& usage() { return usages_[mpl_id_]; }
  Amount& usage(int mpl) { return usages_[mpl < 0 ? 0 : mpl]; }
  // How many indexes have an amount.
  int usageCount() const { return usages_.size(); }
  // The real amount in use at an index; 0 for an index without an amount.
  unsigned long long used(int mpl) const;

  // Takes the requirement into use at the current index and books it for the step. A
  // requirement of 0 changes nothing.
  void consume(unsigned long long requirement, const string& step_id);
  // Gives back what was consumed for the step and forgets it; answers the total given back (0
  // for a step that consumed nothing here).
  unsigned long long release(const string& step_id);
  // Takes the step's usage records out of the resource: what they hold is given back as release
  // gives it; a step without records changes nothing.
  void deleteUsage(const string& step_id) { release(step_id); }
  // The amount in use that a look ahead starts from (the holder's initFuture sets it); scratch of
  // the planning thread, not sent.
  unsigned long long future_used = 0;
  // What the steps that a look ahead takes as ended give back here (scratch of the planning
  // thread, not sent): every resolution counts total - used + given_back as free. The holder's
  // initResolveResources and initFuture empty it; giveBack adds a step's holdings once.
  unsigned long long given_back = 0;
  // What the step holds here (at every index).
  unsigned long long amountUsedByStep(const string& step_id) const;
  // Adds what the step holds to given_back unless it was added since the last emptyGivenBack.
  void giveBack(const string& step_id);
  void emptyGivenBack() {
    given_back = 0;
    given_back_by_.clear();
  }

  // --- List membership (the cluster's floating resources travel as a list) -------------------------
  // A string element holding the name; the caller deallocates it.
  virtual Element* key() { return Element::allocate_string(name_); }
  // 1 when key is a string element equal to the name.
  virtual int matches(Element* key) {
    if (key == nullptr || key->type() != 55) return 0;
    string text;
    key->to_string(text);
    return text == name_ ? 1 : 0;
  }
  virtual int enableRoute() { return 1; }

  // --- Items -------------------------------------------------------------------------------------
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

 private:
  friend struct ResourceFields;
  // What one step consumed at one index.
  struct StepUsage {
    string step_id;
    int mpl;
    unsigned long long amount;
  };

  // The real amounts in use, one per index.
  Vector<long long> used_amounts() const;
  int insert_used(Element* value);
  int insert_mpl_id(Element* value);

  string name_;
  unsigned long long initial_ = 0;
  int all_ = 0;
  int _resource_type = PLAIN;
  int mpl_id_ = 0;
  SimpleVector<Amount> usages_;
  std::vector<StepUsage> step_usages_;
  std::vector<string> given_back_by_;
};

// The consumable resources of a machine or of the cluster, in order; see above for references.
// Everything but configure is inline, so that a holder outside the model library (the cluster
// record of the configuration library) needs nothing from it.
class QmResourceList {
 public:
  QmResourceList() = default;
  ~QmResourceList() { clear(); }
  QmResourceList(const QmResourceList&) = delete;
  QmResourceList& operator=(const QmResourceList&) = delete;

  // The walk: first sets the cursor to the first resource; both answer null at the end. No
  // reference for the caller: the list keeps its own.
  QmResource* first(UiListCursor& cursor) {
    cursor = nullptr;
    return list_.next(cursor);
  }
  QmResource* next(UiListCursor& cursor) { return list_.next(cursor); }
  int count() const { return list_.count(); }
  // The resource whose name equals name exactly, or null; no reference for the caller.
  QmResource* find(const string& name) { return find_in(list_, name); }
  // Appends a resource; the list takes a reference. Null adds nothing.
  void append(QmResource* resource) {
    if (resource == nullptr) return;
    resource->get_ref(kLabel);
    list_.insert_last(resource);
  }
  // Releases every resource.
  void clear() {
    while (list_.count() > 0) {
      QmResource* resource = list_.delete_first();
      if (resource != nullptr) resource->rel_ref(kLabel);
    }
  }
  // Makes the list the resources the stanza names, in its order: a resource already in the list
  // keeps its object and what is in use, takes the new total (an "ALL" setting keeps the total
  // it has) and the mark; a new name gets a new resource; a resource the stanza no longer names
  // leaves the list. A name given twice counts once, at its first place with its last setting.
  // Every resource takes its type from the configuration in force (QmCluster's
  // PREEMPTABLE_RESOURCES).
  void configure(const QmMachineStanza& stanza);
  // The same from a list of settings (the cluster's FLOATING_RESOURCES).
  void configure(const std::vector<QmResourceSetting>& settings);
  // Moves every resource of the other list (with its reference) to the end of this one.
  void adopt(QmResourceList& other) { list_.transfer(other.list_); }

 private:
  static constexpr const char* kLabel = "QmResourceList";

  static QmResource* find_in(UiList<QmResource>& list, const string& name) {
    UiListCursor cursor = nullptr;
    for (QmResource* resource = list.next(cursor); resource != nullptr; resource = list.next(cursor)) {
      if (resource->name() == name) return resource;
    }
    return nullptr;
  }
  // Takes the resource of that name out of the list, with the list's reference, or null.
  QmResource* take(const string& name) {
    QmResource* resource = find(name);
    if (resource == nullptr) return nullptr;
    UiListCursor cursor = nullptr;
    list_.delete_elem(resource, cursor);
    return resource;
  }

  UiList<QmResource> list_;
};

#endif
