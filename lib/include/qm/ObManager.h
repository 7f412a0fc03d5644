// ObManager: the loader of the torus machine's control-system library, and the process's one
// table of the library's operations (qm/ObBridge.h).
//
// initializeOb loads the library ORBIS_BRIDGE_LIBRARY names (an absolute path only: a bare name
// would search the library path) and fills the table; a library once loaded stays loaded for the
// process's life, and a second call fills the same pointers again. It then fills the model's
// machine id and default boot images (the configuration's, else the control system's) and sets
// the cluster's active flag. The wrappers call through the table; before a successful load each
// answers LOAD_FAILED.
//
// Thread-safe: one mutex serialises initializeOb; the pointers are atomic, so a wrapper may run on
// any thread while another loads. cmObManager derives from this class.
#ifndef QM_OBMANAGER_H
#define QM_OBMANAGER_H

#include <atomic>

#include "qm/ObBridge.h"
#include "qm/String.h"

class ObMachine;

class ObManager {
 public:
  enum return_codes { OK = 0, ERROR = 1, NOT_SUPPORTED = 2, LOAD_FAILED = 3, OTHER_MACHINE = 5 };

  // 0 loaded and the model filled; 2 ORBIS_ENABLED is false; 3 the library cannot be loaded or
  // lacks an operation; 5 the control system reports another machine than ORBIS_MACHINE_ID.
  int initializeOb(ObMachine* machine);
  // initializeOb's loading alone: the library at `path` (absolute) loaded and the table filled.
  // 0, or 3 with the error line.
  static int loadLibrary(const string& path);

  // The table: one pointer per operation, named after it with "_p".
#define QM_OB_POINTER(name) static std::atomic<name##_fn> name##_p;
  RM_BRIDGE_OPERATIONS(QM_OB_POINTER)
#undef QM_OB_POINTER

  // The operations through the table (LOAD_FAILED while it is empty).
#define QM_OB_WRAPPER(name)                                            \
  template <class... Arguments>                                        \
  static int name(Arguments... arguments) {                            \
    name##_fn function = name##_p.load(std::memory_order_acquire);     \
    return function != nullptr ? function(arguments...) : LOAD_FAILED; \
  }
  RM_BRIDGE_OPERATIONS(QM_OB_WRAPPER)
#undef QM_OB_WRAPPER
};

#endif
