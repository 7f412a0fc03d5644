// QmDynamicMachine: this node's network interfaces as the cluster-technology layer reports them
// (qm/Hivecore.h), for a daemon whose adapters are dynamic. The frame's configuration object holds
// one (QmConfig::getDynamicMachine), made after the configuration is read; its source asks the
// layer, and answers nothing when the layer cannot be loaded.
//
// ready() answers 1 once the first reading was made (whatever the layer answered);
// refreshDynamicMachine() reads the interfaces again and replaces the list; replaceOpState gives
// the interface of a resource handle a new operational state.
//
// Locking: the list is guarded by the object's own mutex; every operation may run on any thread.
#ifndef QM_DYNAMICMACHINE_H
#define QM_DYNAMICMACHINE_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One network interface: its name, address and network type, its operational state and the
// layer's 20-byte resource handle.
struct QmDynamicInterface {
  static constexpr int kHandleBytes = 20;
  std::string name;
  std::string address;
  std::string network_type;
  unsigned op_state = 0;
  unsigned char handle[kHandleBytes] = {};
};

class QmDynamicMachine {
 public:
  // The source fills the list and answers 0, or answers nonzero (the list then stays as it was).
  using Source = std::function<int(std::vector<QmDynamicInterface>&)>;

  explicit QmDynamicMachine(Source source) : source_(std::move(source)) {}

  int ready();
  void refreshDynamicMachine();
  // 1 when an interface has that handle (its state is then the new one), else 0.
  int replaceOpState(unsigned state, const unsigned char* handle);
  std::vector<QmDynamicInterface> interfaces();

 private:
  Source source_;
  std::mutex mutex_;
  std::vector<QmDynamicInterface> interfaces_;
  int read_ = 0;
};

#endif
