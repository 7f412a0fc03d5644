// The module-bound switch adapter's affinity test (qm/ZephanAdapter.h).
#include "qm/ZephanAdapter.h"

#include "qm/AdapterReq.h"
#include "qm/AdapterUsage.h"

int QmZephanAdapter::check_affinity_usage(const AdapterReq* requirement, int instances,
                                          std::vector<QmAdapterUsage*>& usages, int, ResourceSpace_t) {
  // Serves the smaller of the two numbers and never less than zero: 5 instances on 3 windows give
  // 3 usages, for windows 0, 1 and 2. The caller sees the shortage in the returned count.
  int served = instances < windowCount() ? instances : windowCount();
  if (served < 0) served = 0;
  for (int window = 0; window < served; ++window) {
    auto* usage = new QmAdapterUsage;
    usage->adapter_name = adapterName();
    usage->interface_address = interfaceAddress();
    usage->window = window;
    usage->window2 = window;
    // Without a requirement these four members keep the values a new QmAdapterUsage starts with.
    // With one, exactly one of user_space and ip is set.
    if (requirement != nullptr) {
      usage->protocol = requirement->protocol;
      usage->user_space = requirement->subsystem == AdapterReq::US ? 1 : 0;
      usage->ip = usage->user_space ? 0 : 1;
      usage->exclusive = requirement->sharing == AdapterReq::NOT_SHARED ? 1 : 0;
    }
    usage->instance_number = window;
    fillUsageIds(usage);
    usages.push_back(usage);
  }
  return served;
}
