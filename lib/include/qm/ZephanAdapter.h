// QmZephanAdapter: a switch adapter (kind 67) that sits on one multi-chip module of its machine,
// as the module affinity check asks it (least form).
//
// The adapter offers windowCount() windows; its affinity test serves at most that many task
// instances and makes one adapter usage per instance served (window numbers 0, 1, ... in order),
// whatever the time frame: this edition keeps no window books. No start daemon of this edition
// reports such adapters (nor modules); the central manager's tests build them. A module's adapter
// list holds a reference on each (QmMcm::adapters). Values are set before the adapter is shared.
#ifndef QM_ZEPHANADAPTER_H
#define QM_ZEPHANADAPTER_H

#include <vector>

#include "qm/Adapter.h"

class AdapterReq;
class QmAdapterUsage;

class QmZephanAdapter : public QmAdapter {
 public:
  // The resource space an affinity test counts in (1: the adapter's windows).
  enum ResourceSpace_t { REAL_SPACE = 0, WINDOW_SPACE = 1 };

  QmZephanAdapter() : QmAdapter(QM_TYPE_SWITCH_ADAPTER) {}
  const char* type_name() const override { return "QmZephanAdapter"; }

  // The module the adapter sits on.
  int mcmId() const { return mcm_id_; }
  void set_mcmId(int id) { mcm_id_ = id; }

  // The instances of the requirement the adapter serves, at most instances and at most its window
  // count (0 for a negative count); one new usage per instance is appended to usages (the caller
  // takes them over, each with a count of 0 references).
  virtual int check_affinity_usage(const AdapterReq* requirement, int instances, std::vector<QmAdapterUsage*>& usages,
                                   int when, ResourceSpace_t space);

 private:
  int mcm_id_ = 0;
};

#endif
