// The accounting merge's command object: it fetches the job history (or, with the reservation
// flag, the reservation history) of one machine's schedd and appends it to the global history
// file, so that the schedd's records move into the global file.
//
// Built with the program name and the reservation flag; like the job command objects
// (qm/JobCommands.h) it makes the process object and reads the configuration
// (ApiProcess::create(1)) when that has not been done, and may throw a QmError. verifyConfig
// answers as theirs (0, -1, -2, -3, -4); the schedd makes the same test on the connection's
// authenticated identity. The output directory is GLOBAL_HISTORY's value until the caller
// replaces it.
//
// sendTransaction(1, host) runs 202 TransferHistory with the host's schedd (SCHEDD_STREAM_PORT,
// the process's MUNGE identity):
//   request  int kind (0 job history, 1 reservation history), end of record;
//   reply    int code: -6 the requester is not on QMILL_ADMIN, -4 no such file, -3 no complete
//            record, -1 another transfer of that file is running or it cannot be read; or 1,
//            the 64-bit length L of its complete records and their L bytes as opaques of at
//            most 65,536 bytes each; end of record;
//   the tool: too little free space in the output directory for L bytes ends the connection
//            (status -2, nothing written); else the bytes are appended to the global file
//            (created 0644 in the existing directory, never through a symbolic link) and
//            fsync'ed, a short or broken stream truncating it back (status -5); then int 1, end
//            of record;
//   schedd   on that 1 removes the L bytes from its file and answers int 0; without it the file
//            stays whole.
// The status word: 1 transferred (bytes() is L), -1 the transmission failed, -2 not enough
// space, -3 an empty history, -4 no history file, -5 a receive error, -6 refused under the
// HCSEC security mechanism (the schedd's -6 is -1 under any other), 0 no connection.
//
// One thread uses a command object at a time.
#ifndef QM_ACCTMRGCOMMAND_H
#define QM_ACCTMRGCOMMAND_H

#include "qm/JobCommands.h"
#include "qm/String.h"

class AcctMrgCommand : public JobCommand {
 public:
  static constexpr int kTransferHistory = 202;
  static constexpr int kJobHistory = 0;
  static constexpr int kReservationHistory = 1;
  // The bytes of one opaque of the transfer, at most.
  static constexpr int kChunk = 65536;
  // The schedd's reply codes beside 1.
  enum Reply : int { NOT_ADMINISTRATOR = -6, NO_FILE = -4, EMPTY = -3, BUSY_OR_UNREADABLE = -1, SENDING = 1 };

  AcctMrgCommand(const string& program_name, int reservation_flag);

  // The directory of the new global history file (GLOBAL_HISTORY, or what the caller put here).
  string& outputDirectory() { return output_directory_; }
  // "globalhist.YYYYMMDDHHmm" ("reservation_globalhist." with the reservation flag) of the local
  // time now; the global file becomes that name in the output directory.
  string buildFileName();
  // The path of the global history file (empty before buildFileName).
  const string& globalFile() const { return global_file_; }

  // See the file comment; daemon must be 1 (the schedd). Answers the status word.
  int sendTransaction(int daemon, const string& host);
  int status() const { return status_; }
  long bytes() const { return bytes_; }

 private:
  int reservation_flag_;
  string output_directory_;
  string global_file_;
  int status_ = 0;
  long bytes_ = 0;
};

#endif
