// CMtimeoutOutboundTransaction (66): a daemon tells the master of its own machine that it could
// not reach the named central manager; the central manager's name as one string, then the end of
// the record, by stream to the local master. The frame's central-manager recovery sends it
// (NetProcess::report_cm_timeout).
#ifndef QM_CMTIMEOUT_H
#define QM_CMTIMEOUT_H

#include "qm/String.h"
#include "qm/TransAction.h"

class CMtimeoutOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kCode = 66;

  explicit CMtimeoutOutboundTransaction(const string& central_manager);
  ~CMtimeoutOutboundTransaction() override {}
  void do_command() override;

  const string& centralManager() const { return central_manager_; }

 private:
  string central_manager_;
};

#endif
