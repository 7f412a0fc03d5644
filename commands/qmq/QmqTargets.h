// The schedd targets of qmq -x: which schedd machines are asked, and for which jobs and steps.
//
// A job or step list is grouped by the schedd that holds each job, as the central manager answers
// the job query 147; a host list gives one target per host; with neither every active schedd the
// central manager knows is asked. Word lists here are null-terminated arrays of heap texts sized
// exactly (one more slot than entries); their texts and the lists are released with free().
#ifndef QM_COMMANDS_QMQ_QMQTARGETS_H
#define QM_COMMANDS_QMQ_QMQTARGETS_H

#include "qm/String.h"
#include "util/SimpleVector.h"

class Job;
class Machine;
class QmQueryMachines;
class QmQueryJobs;

// One schedd to ask. The targets form a null-terminated array in the order the schedds were
// first met.
struct QMQ_SCHEDD_TARGET {
  char* schedd_host;  // heap text
  char** job_ids;     // word list, or null
  char** step_ids;    // word list, or null
  char** reserved;    // stays null
};

// Number of entries before the first null; 0 for null.
int size_of_list(char** list);
// A new two-slot list holding a heap copy of the text; null for a null text.
char** create_new_list(const char* text);
// Appends a heap copy of the text unless the list already holds an equal one: the list's address,
// or null when the text is null or already there; nothing happens when the list itself is null.
char*** add_string_to_list(char*** list, const char* text);
// A new list of heap copies; null for a null or empty list.
char** copy_list(char** list);
// The text before the identifier's last dot as a heap copy; null for null, for texts of one
// character or less, or when no dot stands after the first character.
char* jobname_to_hostname(const char* job_id);
// The text before the identifier's second-last dot as a heap copy; null for null, for texts of two
// characters or less, or when there is no such dot after the first character.
char* stepname_to_hostname(const char* step_id);

// The targets: from job and step identifiers (grouped by the central manager's 147 answer), else
// from the host list (the local machine's official name when it is null). The fourth list is not
// used. A central manager that cannot be asked prints 4071-301 and ends the command with 1.
QMQ_SCHEDD_TARGET** CreateScheddRecords(char** job_ids, char** step_ids, char** hosts, char** unused);
// The grouping of CreateScheddRecords over an answer already received (count jobs from first, the
// rest through the query's nextObj): identifiers whose job the answer does not hold are dropped.
QMQ_SCHEDD_TARGET** GroupScheddTargets(QmQueryJobs& answer, Job* first, int count, char** job_ids, char** step_ids);
// Releases the array, its targets and their lists (null is fine).
void FreeScheddRecords(QMQ_SCHEDD_TARGET** targets);

// The names of the machines whose schedd is active (schedd state not 7), appended to names: their
// number; -1 when the central manager reports no machine (error -6); 0 with no answer otherwise.
// A central manager that cannot be asked prints 4071-301 and ends the command with 1.
int getActiveScheddList(Vector<string>& names);
// Its choice over an answer already received (count machines from first, the rest through the
// query's nextObj): the names appended.
int ActiveScheddNames(QmQueryMachines& answer, Machine* first, int count, Vector<string>& names);

#endif
