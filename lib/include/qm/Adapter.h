// QmAdapter: one network adapter of a machine (least form).
//
// An adapter is a shared object that its machine's adapter list holds a reference on; other
// holders (a start daemon's list of failed adapters, a step's adapter usages) take references of
// their own. Its kind is its sub_type: 66 a plain network adapter, 67 a switch adapter, 70 a local
// switch adapter, 94 a member switch adapter, 145 a member switch adapter with windows. The type
// test isType(code) answers 1 for the adapter's own kind and for the kinds it is a special case
// of: a switch adapter (67) is a network adapter (66); a local switch adapter (70) and a member
// switch adapter (94) are switch adapters; a member switch adapter with windows (145) is a member
// switch adapter. An aggregate adapter (95) is an adapter manager (93), which is no physical
// adapter: it holds the switch adapters it manages (managedAdapters, in their order).
//
// This edition models no switch windows, memory or fabrics: an adapter takes on every requirement
// of a step that names it (by adapter name or network type) with no limit on instances, the
// usage operations report no error, and a started step's usage is always served.
//
// Books: the central manager counts the usages an adapter carries (use_count) and those that have
// it to themselves (exclusive_count, a usage with exclusive set), now and in each virtual space,
// with a requirement per counter as every other counter of its planning has (util/ResourceAmount.h).
// Taking a usage into use (decreaseRealResources) adds one to each that applies, giving it back
// takes one away; both reach the spaces up to ResourceAmountTime::lastInterferingVirtualSpace. The
// flag pending_apply lets a planner apply an adapter's requirement once although several usages of
// one step name the adapter. The books are the holder's own: they are not routed, not copied by
// update_from, and change under the lock of the machine that holds the adapter.
//
// Items (44051-44056): name, network type, interface name, interface address, and for a switch
// adapter its window count and window connectivity, the two figures by which the central manager
// sees a switch adapter change. Items 44057-44064 carry what the query command reads of an
// adapter: the 64-bit network id (the switch fabric), the free windows, exclusive use, readiness,
// the connected state of each link, the multilink list (text), the available adapter memory in
// rCxt blocks and, of an aggregate adapter, its managed adapters (a list of switch adapters). Item
// 44065 is the operational state (1, kOpStateUp, a working adapter; every other value a bad one),
// which a start daemon whose adapters are dynamic takes from the cluster-technology layer
// (qm/DynamicMachine.h) and which stays 1 otherwise. In a machine's
// adapter list an adapter is known by its name (key(), matches()). Values are set before the
// adapter is shared and then change only under the lock of the machine that holds it.
#ifndef QM_ADAPTER_H
#define QM_ADAPTER_H

#include <atomic>
#include <vector>

#include "qm/Context.h"
#include "qm/String.h"
#include "qm/SubTypes.h"
#include "util/ResourceAmount.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

class AdapterReq;
class Node;
class NodeMachineUsage;
class QmAdapterUsage;
class QmError;
class Step;
template <class Object>
class ContextList;

class QmAdapter : public Context {
 public:
  // When a service test looks at the adapter: now, as configured, at a future start time, or for
  // a placement that preempts running steps (PREEMPT, served as now).
  enum _can_service_when { NOW = 0, IDEAL = 1, FUTURE = 2, PREEMPT = 4 };
  // The operational state of a working adapter; every other value is a bad state.
  static constexpr unsigned kOpStateUp = 1;

  // An adapter of the given kind (66, 67, 70, 94 or 145; any other kind makes a plain network
  // adapter, 66).
  explicit QmAdapter(int kind = QM_TYPE_ADAPTER);
  ~QmAdapter() override;

  int sub_type() override { return kind_; }
  using Context::type_name;
  const char* type_name() const override { return "QmAdapter"; }
  // 1 when the adapter is of that kind or a special case of it (see above).
  int isType(int type) const;
  static int is_adapter_kind(int kind);

  const string& adapterName() const { return name_; }
  void set_adapterName(const string& name) { name_ = name; }
  const string& networkType() const { return network_type_; }
  void set_networkType(const string& type) { network_type_ = type; }
  const string& interfaceName() const { return interface_name_; }
  void set_interfaceName(const string& name) { interface_name_ = name; }
  const string& interfaceAddress() const { return interface_address_; }
  void set_interfaceAddress(const string& address) { interface_address_ = address; }
  // Takes every value of another adapter, its kind included.
  void update_from(const QmAdapter& other);
  // The switch windows the adapter offers and their connectivity (0 for other kinds).
  int windowCount() const { return window_count_; }
  void set_windowCount(int count) { window_count_ = count; }
  double windowConnectivity() const { return window_connectivity_; }
  void set_windowConnectivity(double value) { window_connectivity_ = value; }
  // The operational state (see above); it may change while the adapter is shared.
  unsigned opState() const { return op_state_.load(); }
  void setOpState(unsigned state) { op_state_.store(state); }
  // Whether the machine's last decoded adapter list named the adapter (Machine::scrubAdapterList).
  int reported() const { return reported_; }
  void set_reported(int on) { reported_ = on; }
  // Whether the adapter is ready for use. The start daemon reports no adapter readiness in this
  // edition, so an adapter it reports counts as ready; a switch adapter that is not ready keeps
  // its machine from being considered (Scheduler::check_machine).
  int isReady() const { return ready_; }
  void set_ready(int on) { ready_ = on; }
  // The switch fabric the adapter is on (its 64-bit network id), the windows still free of
  // windowCount(), whether a step has the adapter to itself, the connected state of each link
  // (1 connected; linkCount() is their number), the multilink list ("" when none) and the
  // adapter memory still available in rCxt blocks.
  unsigned long long networkId() const { return network_id_; }
  void set_networkId(unsigned long long id) { network_id_ = id; }
  int freeWindows() const { return free_windows_; }
  void set_freeWindows(int count) { free_windows_ = count; }
  int exclusiveUse() const { return exclusive_use_; }
  void set_exclusiveUse(int on) { exclusive_use_ = on; }
  int linkCount() const { return link_states_.size(); }
  // 1 when link i exists and is connected, else 0.
  int linkConnected(int i) const;
  Vector<int>& linkStates() { return link_states_; }
  const string& multilinkList() const { return multilink_list_; }
  void set_multilinkList(const string& list) { multilink_list_ = list; }
  long long availableMemory() const { return available_memory_; }
  void set_availableMemory(long long blocks) { available_memory_ = blocks; }
  // The switch adapters an aggregate adapter (95) manages, in order; null for other kinds and for
  // an aggregate that manages none yet. addManagedAdapter takes a reference (kind 95 only: 1, else
  // 0 and nothing kept).
  ContextList<QmAdapter>* managedAdapters() const { return managed_; }
  int addManagedAdapter(QmAdapter* adapter);

  // Whether the adapter serves a requirement: it is named by the requirement's adapter or network
  // name.
  int serves(const AdapterReq& requirement) const;

  // --- List membership -------------------------------------------------------------------------
  // A string element holding the name; the caller deallocates it.
  virtual Element* key() { return Element::allocate_string(name_); }
  // 1 when key is a string element equal to the name.
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  // --- Service tests and usages (accepting in this edition) --------------------------------------
  // Takes on, for the node, each requirement of the step's list that the adapter serves and no
  // other adapter has taken on yet (its service mark set, the requirement recorded here): the
  // instances the adapter can serve, 2147483647 (no window books in this edition), or 0 when it
  // took none on. *error is left null: no refusal has a reason here. The caller holds the
  // machine's lock.
  virtual int canService(Node& node, UiList<AdapterReq>& requirements, _can_service_when when, QmError** error,
                         int count);
  // Whether a started step's usage of the adapter can still be served: 2147483647 when the usage
  // exists, else 0.
  virtual int canServiceStartedJob(Node& node, QmAdapterUsage* usage, _can_service_when when, int mpl);
  // The requirements the last service tests took on, in order (every level alike); null at the end.
  virtual AdapterReq* getFirstAdapterReq(int mpl);
  virtual AdapterReq* getNextAdapterReq(int mpl);
  // Forgets the requirements the service tests took on (their service marks stay).
  virtual void clearReqs();
  // Takes a usage into use, or gives it back: never an error (null). The caller owns an error.
  virtual QmError* increaseRealResources(QmAdapterUsage* usage, int mpl);
  virtual QmError* decreaseRealResources(QmAdapterUsage* usage, int mpl);
  // The two steps by which a step already placed (recovered or resumed) holds a usage again: take
  // it (decreaseRealResources; an error, which the caller owns, when the adapter cannot), then
  // commit it (nothing for an adapter without window books). Neither changes the step.
  virtual QmError* takeUsage(QmAdapterUsage* usage, int mpl) { return decreaseRealResources(usage, mpl); }
  virtual void commitUsage(QmAdapterUsage*, int) {}
  // Whether a usage fits what the adapter still has over the current step's spaces, counting the
  // requirements: 0 when another usage holds or is to keep the adapter exclusively, or when the
  // usage is exclusive and the adapter is in use (or to be kept in use); else 1.
  virtual int test_schedule_with_requirements(QmAdapterUsage* usage);
  // Marks a usage preempted (1) or no longer preempted (0); the books do not change.
  virtual void setUsagePreempted(QmAdapterUsage* usage, int preempted);

  // --- Preemption marks of a time slice (the gang scheduler's preemptive placement) -------------
  // Records that the usage belongs to a step that is to be preempted in time slice mpl. This
  // edition's adapters accept every request, so the marks change no service test; they are
  // counted per slice. The gang placement that sets and clears them holds its disjoint set's lock.
  virtual void markPreemptable(QmAdapterUsage usage, int mpl);
  // Drops every mark of the time slice.
  void clearPreempt(int mpl);
  // The marks of the time slice (0 for a slice never marked).
  int preemptMarks(int mpl) const;

  // --- Placement ---------------------------------------------------------------------------------
  // The network fabric a placement tries the adapter on (0 until one is chosen). This edition's
  // adapters model no fabrics: the choice is only recorded.
  void selectFabric(unsigned long long fabric) { fabric_ = fabric; }
  unsigned long long fabric() const { return fabric_; }
  // The adapter's local switch object (kind 70): the adapter itself when it is one, else null.
  QmAdapter* localSwitch() { return isType(QM_TYPE_LOCAL_SWITCH_ADAPTER) ? this : nullptr; }
  // Whether the adapter takes part in a step's assignment: it is ready and its last service tests
  // took on a requirement.
  int takesPart() const { return ready_ != 0 && !served_.empty(); }
  // Whether the adapter accepts the requirement for one more task instance: it serves the
  // requirement's name (every instance alike: no window books in this edition).
  int acceptsForInstance(const AdapterReq& requirement) const { return serves(requirement); }
  // Gives the machine usage a usage of this adapter for the requirement and that many tasks
  // (window -1, user space for a US requirement, the adapter to itself for a NOT_SHARED one) and
  // books it in the virtual counters from the current to the last interfering space, as taking it
  // on does (the step's virtual release gives it back). An error, which the caller owns and
  // nothing changed, when there is no machine usage.
  QmError* assignUsage(NodeMachineUsage* usage, const AdapterReq& requirement, int tasks);
  // Serves one requirement for the machine usage with a usage of its own (as assignUsage fills
  // it) for that many tasks, taken into use at once (decreaseRealResources). An error, which the
  // caller owns and nothing changed, when there is no machine usage or the adapter does not serve
  // the requirement.
  QmError* serviceRequirement(NodeMachineUsage* usage, AdapterReq& requirement, int tasks, int mpl);
  // Whether the adapter can take a preempted step's usage back into use: null when it can, else an
  // error the caller owns (no usage, or a usage of another adapter).
  QmError* canTakeBack(QmAdapterUsage* usage);
  // Takes the usage back into use: its preempted mark is cleared and, when rebook is set (the
  // preemption gave the usage's resources back), the usage is taken into use again.
  void takeBack(QmAdapterUsage* usage, int mpl, int rebook);
  // The three values the adapter reports for a usage: its network id, link count and
  // operational state.
  void fillUsageIds(QmAdapterUsage* usage) const;

  // --- Look-ahead (a busy machine's adapters once its running steps have ended) ------------------
  // A switch adapter's window books for a look-ahead: the tasks of a reserved top dog that the
  // windows keep at the top dog's start. Null for an adapter without windows (every adapter this
  // edition models); an adapter with windows owns its record.
  struct WindowRecord {
    int top_dog_tasks = 0;
  };
  virtual WindowRecord* windowRecord() { return nullptr; }
  // Starts a look-ahead for one instance of the node: the usages given back from here on are
  // counted afresh (future_released). An adapter without window books keeps nothing else.
  virtual void prepareFutureUsage(Node* node);
  // The running step's usages of the adapter count as given back in the look-ahead: above 0 when
  // the adapter may serve more now (an adapter without window books always can: 1).
  virtual int releaseFutureUsage(Step* running);
  // How many requirements of the list the adapter satisfies in the look-ahead that no other adapter
  // satisfies yet; their service marks are set. An adapter without window books satisfies every
  // requirement it serves.
  virtual int futureSatisfiedRequirements(UiList<AdapterReq>& requirements);
  // Ends the look-ahead: an adapter without window books has nothing to close.
  virtual void closeFutureUsage() {}
  // The step usages given back to the adapter in the look-ahead (Step::releaseAdapterResourcesInQuark);
  // scratch of the planning thread, not sent.
  int future_released = 0;

  // --- Books (see above) -------------------------------------------------------------------------
  // Both requirements become 0.
  void initializeRequirementsOnResources();
  // The usage's share of the requirements: one use, and one exclusive use for a usage that has
  // the adapter to itself.
  void increaseRequirementsOnResourcesBy(QmAdapterUsage* usage);
  void decreaseRequirementsOnResourcesBy(QmAdapterUsage* usage);
  // The requirements given back (increase) or taken (decrease) over the current step's spaces; a
  // negative requirement counts 0.
  void increaseVirtualResourcesByRequirements();
  void decreaseVirtualResourcesByRequirements();
  // The deltas of space s and of every later space become 0.
  void initializeVirtualResources(int space);

  ResourceAmount<int> use_count{AmountConnotation::AMOUNT_IN_USE};
  ResourceAmount<int> exclusive_count{AmountConnotation::AMOUNT_IN_USE};
  int pending_apply = 0;

  // --- Items -------------------------------------------------------------------------------------
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;
  int decode(QM_Specification code, QmStream& stream) override;

 private:
  friend struct AdapterFields;
  // Marks each requirement of the list that the adapter serves and that no adapter marked yet
  // (appending it to taken when given): how many.
  int markServed(UiList<AdapterReq>& requirements, std::vector<AdapterReq*>* taken) const;
  // Takes the decoded list as the managed adapters (an aggregate only): 1, else 0.
  int take_managed(ContextList<QmAdapter>* list);
  int kind_;
  string name_;
  string network_type_;
  string interface_name_;
  string interface_address_;
  int window_count_ = 0;
  double window_connectivity_ = 0;
  std::atomic<unsigned> op_state_{kOpStateUp};
  int reported_ = 1;
  int ready_ = 1;
  unsigned long long fabric_ = 0;
  unsigned long long network_id_ = 0;
  int free_windows_ = 0;
  int exclusive_use_ = 0;
  Vector<int> link_states_{0, 5};
  string multilink_list_;
  long long available_memory_ = 0;
  ContextList<QmAdapter>* managed_ = nullptr;  // referenced
  // Not owned: the step owns its requirements, which outlive a pass's tests.
  std::vector<AdapterReq*> served_;
  size_t next_served_ = 0;
  // Per time slice, the marks of markPreemptable: the window and instances of each usage marked.
  struct PreemptMark {
    int window;
    int instances;
  };
  std::vector<std::vector<PreemptMark>> preempt_marks_;
};

#endif
