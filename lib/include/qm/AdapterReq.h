// AdapterReq: one adapter requirement of a job step (the network or adapter asked for, the
// protocol, how it is shared, the subsystem, the communication level, the instances and the
// rCxt blocks).
//
// The enumerations are numbered as the step dump names them: sharing 0 SHARED, 1 STEP_SHARED,
// 2 NOT_SHARED; subsystem 0 IP, 1 US (user space); communication level 0 LOW, 1 AVERAGE, 2 HIGH.
//
// A requirement is owned by its step (a reference in the step's list) and guarded by the step's
// lock; it travels in the step's record as sub_type 59.
#ifndef QM_ADAPTERREQ_H
#define QM_ADAPTERREQ_H

#include "qm/Context.h"
#include "qm/String.h"

class QmStream;

class AdapterReq : public Context {
 public:
  enum { SHARED = 0, STEP_SHARED = 1, NOT_SHARED = 2 };
  enum { IP = 0, US = 1 };
  enum { LOW = 0, AVERAGE = 1, HIGH = 2 };

  AdapterReq();
  // A requirement of those values (comm level AVERAGE): the central manager builds one for an
  // IP adapter it chooses itself.
  AdapterReq(const string& name, const string& protocol, int subsystem, int sharing, int instances, int rcxt_blocks);
  ~AdapterReq() override;

  int sub_type() override { return 59; }
  const char* type_name() const override { return "AdapterReq"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int do_insert(QM_Specification code, Element* value) override;

  // The listing's text of the requirement: "name(protocol,subsystem,sharing,comm level,instances)"
  // with the names of the enumerations, e.g. "sn_all(MPI,US,NOT_SHARED,HIGH,2)".
  string format() const;

  static const char* sharingName(int value);
  static const char* subsystemName(int value);
  static const char* commLevelName(int value);

  string name;      // the adapter or network asked for
  string protocol;  // "comm" in the dump
  int sharing = SHARED;
  int subsystem = IP;
  int comm_level = AVERAGE;
  int instances = 1;
  int rcxt_blocks = 0;
  int _service_class = 0;
  // Set by the adapter service test that took the requirement on for the step (QmAdapter::canService);
  // cleared before each test of a machine. Scratch state of a pass: not sent.
  int service_mark = 0;
};

#endif
