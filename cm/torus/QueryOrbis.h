// QueryOrbis (150): the state of the torus machine for users and the status tools.
//
// The request is a QueryParms record: its flag word is the kind of query (1 the whole machine,
// 0x4000 the base partitions named in its first name list, a first name "all" in any case naming
// all of them) and its first name list the names. The command refreshes the query model from the
// control system (cmObManager::loadResources in mode 2), stores the torus step counts and the time
// of the refresh in it, and answers an int in its own record (1 success, 0 failure) and a second
// record holding the routed model on success (ObMachine::routeFastPath under route flag
// 0x38000096), empty on failure. A request that does not decode is a failed query. Flag word
// 0x8000 asks for the control system's partitions (the first name "all" for every one, else the
// named ones it knows): a listing model made for the one query holds them, routed the same way and
// deleted after the reply. Any other flag word fails without a message.
//
// Locks: the query model's ("ob_query_machine.lock", for writing) from before the refresh to after
// the reply was written; queries wait for each other on it. The listing model's lock bears the
// same name. The scheduling model and the partition table are never touched; the counts' lock is
// taken briefly inside getObJobCounts.
#ifndef QM_CM_QUERYORBIS_H
#define QM_CM_QUERYORBIS_H

#include "UserCommand.h"

class QueryOrbis : public UserCommand {
 public:
  static constexpr unsigned int kRouteFlag = 0x38000096;
  // The query's flag words.
  static constexpr int kWholeMachine = 1;
  static constexpr int kBasePartitions = 0x4000;
  static constexpr int kPartitions = 0x8000;

  QueryOrbis(QmStream& stream, QmMachine* peer) : UserCommand(stream, peer) {}
  void do_command() override;
};

#endif
