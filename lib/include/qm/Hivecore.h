// The cluster-technology layer: the object through which the daemons reach the machine's
// cluster services (adapter lists and events, resource monitoring).
//
// This edition carries no such layer: get() answers null, as it does wherever the layer cannot be
// loaded, and every caller goes on without it (static adapters keep working, nothing subscribes
// to adapter events). NetProcess::minHivecoreinstalled() answers 0 for the same reason.
#ifndef QM_HIVECORE_H
#define QM_HIVECORE_H

class Hivecore {
 public:
  virtual ~Hivecore() = default;
  // The layer's object, or null when the layer cannot be loaded (always, here).
  static Hivecore* get();
  // Tells the layer that the daemon has started its work; the answer is the layer's.
  virtual int ready() = 0;
};

#endif
