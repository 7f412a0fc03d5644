// One credential object for the jobs of the queue that carry identical credentials.
//
// Every job a schedd sends brings a credential of its own, and the jobs of one user carry the
// same one: at intake a job that entered jobpath gives its credential up for an identical one
// already shared, or offers its own for sharing. The central manager only reads a job's
// credential (the owner's name for queries and records): a shared one is read-only from then on.
//
// The table holds a reference to each shared credential, so an entry can never be deleted under
// it; entries whose only holder is the table are dropped when the table has doubled since its
// last purge, and all of them when the daemon object goes. The table has a lock of its own: any
// intake thread may share.
#ifndef QM_CM_SHAREDCREDENTIALS_H
#define QM_CM_SHAREDCREDENTIALS_H

class Job;

namespace shared_credentials {

// Gives the job the shared credential identical to its own (sharing its own when there is none
// yet). A credential that is not a plain one (a derived type, or one that carries tokens) is kept
// as it is.
void share(Job* job);

// Drops every entry of the table (the references it holds).
void forget_all();

// The count of entries in the table (for tests).
int entry_count();

}  // namespace shared_credentials

#endif
