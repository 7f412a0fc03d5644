// The keyboard activity datagram (28, "XEvent") as the keyboard daemon sends it: the library's
// header, then only the end of the record. Made by Kbdd::update_startd and owned by the datagram
// queue from its enQueue on. The start daemon's inbound class of the same name is its own.
#ifndef QM_KBDD_XEVENTCOMMAND_H
#define QM_KBDD_XEVENTCOMMAND_H

#include "qm/TransAction.h"

namespace kbdd {

class XEventCommand : public OutboundTransAction {
 public:
  static constexpr int kCode = 28;

  XEventCommand() : OutboundTransAction(kCode, SOCKET_DGRAM) {}
  ~XEventCommand() override {}

  // The status is that of the end of the record.
  void do_command() override;
};

}  // namespace kbdd

#endif
