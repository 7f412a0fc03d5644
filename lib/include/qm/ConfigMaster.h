// QmConfigMaster: the master daemon's configuration object (the frame's allocateConfig of the
// master). It is a QmConfig whose tree print is the master's (QmConfig::print_MASTER_btree_info:
// the machine stanzas); reading and lookups are QmConfig's.
#ifndef QM_CONFIGMASTER_H
#define QM_CONFIGMASTER_H

#include "qm/Config.h"

class QmConfigMaster : public QmConfig {
 public:
  using QmConfig::type_name;
  const char* type_name() const override { return "QmConfigMaster"; }
  // The stanza trees the master logs after each reading (under D_STANZAS).
  void print_btree_info() { QmConfig::print_MASTER_btree_info(); }
};

#endif
