// CtlParms: the control request record (sub_type 74), a CmdParms with the control code and one
// word list: the class list of a class drain or resume, the machine list of a purge, the event
// name of a capture (its first word). Routed in the item encoding like the other request records
// (qm/CmdParms.h; items 48181 code, 48182 list after the CmdParms part), so a receiver decodes it
// with Element::route_decode into an empty CtlParms.
//
// As for every request record, the user name and uid of the CmdParms part are what the sender
// says of itself: a receiver takes the requester from the connection's authenticated identity.
//
// A record belongs to the transaction that holds it; it has no lock of its own.
#ifndef QM_CTLPARMS_H
#define QM_CTLPARMS_H

#include "qm/CmdParms.h"

class CtlParms : public CmdParms {
 public:
  // The control codes, as the control tool sets them from its keywords.
  enum ControlCode : int {
    START = 0,
    SHUTDOWN = 1,
    RECYCLE = 2,
    RECONFIG = 3,
    DRAIN = 4,
    DRAIN_STARTD = 5,
    DRAIN_SCHEDD = 6,
    DRAIN_CLASS = 7,
    FLUSH = 8,
    PURGE = 9,
    SUSPEND = 10,
    RESUME = 11,
    RESUME_STARTD = 12,
    RESUME_SCHEDD = 13,
    RESUME_CLASS = 14,
    CAPTURE = 15,
    VERSION = 16,
    PURGE_SCHEDD = 17,
    START_DRAINED = 18,
  };

  explicit CtlParms(CmdType type);
  ~CtlParms() override;

  int sub_type() override { return 74; }
  using Context::type_name;
  const char* type_name() const override { return "CtlParms"; }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  using Context::fetch;

  // Reads the control tool's keyword argv[index] and the words after it (argc words in all):
  // sets control_code, the word list (the words after the keyword), and the caller's user name
  // and uid. 0; -1 "purge" without machines; -2 an unknown keyword; -3 "capture" without an
  // event name.
  int setCtlParms(int argc, char** argv, int index);

  int control_code = START;
  Vector<string> list;
};

#endif
