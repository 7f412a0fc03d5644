// Job-step identifiers of the commands and host names made full.
//
// A PROC_ID names a job (step_number -1) or one step of it at the schedd host_name. Arrays of them
// end at the first record whose job_number is 0.
//
// Ownership: ConvertToProcId answers a pointer to a record of the calling thread, overwritten by
// that thread's next call; callers copy the record. Its host_name points to a text the library
// keeps for the life of the process (each distinct name once), so copied records stay valid and
// are freed with plain free() of their array. All functions may be called from any thread.
#ifndef QM_PROCID_H
#define QM_PROCID_H

#include "qm/String.h"

struct PROC_ID {
  int job_number;   // the job's number at its schedd; 0 ends an array
  int step_number;  // the step's number in the job; -1 the whole job
  char* host_name;  // the schedd machine's full name (the library's text)
};

// Parses "[host.]job[.step]": the last one or two parts that are all digits are the job and the
// step number, the parts before them the host, made full (adjustHostName); no host means this
// machine's official name, no step the whole job. Null for a malformed word (empty parts, no
// number, a number beyond the int range) or job number 0.
PROC_ID* ConvertToProcId(const char* text);

// Makes a host name full in place: the resolver's canonical name (lower case, as the daemons name
// machines); a name that does not resolve stays as it is.
void adjustHostName(string& name);

// As adjustHostName; a name without a dot that does not resolve gets this machine's domain (what
// follows the first dot of its official name) appended, when it has one.
void formFullHostname(string& name);

#endif
