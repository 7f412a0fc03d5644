// qm_move_job_client: the move request below the multicluster check (qm_send_move_job), for the
// process-level tests of a single cluster, where qmmovejob stops at that check. It reads the configuration of QMILL_CONFIG like every command:
//
//   qm_move_job_client <cluster> <job id>
//
// Prints "rc <n>" and then the error object's messages. Exit 0 after the line, 2 for a bad command
// line.
#include <cstdio>

#include "qm/ApiProcess.h"
#include "qm/JobToolApi.h"
#include "qm/QmError.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  QmMoveJobRecord record = {argv[1], argv[2]};
  QmError* error = nullptr;
  int rc = qm_send_move_job(&error, record);
  std::printf("rc %d\n", rc);
  if (error != nullptr) {
    for (int i = 0; i < error->count(); ++i) std::printf("%s", error->text(i).chars());
  }
  delete error;
  return 0;
}
