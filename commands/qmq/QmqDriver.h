// The driver of qmq, the job queue query command: the program start, the option loop with its
// conflict rules, the steps after it, the loop over clusters, the central-manager query and the
// per-job display with its step counters and summary line.
//
// The command has one thread. Its state is the process globals below (the listings and the later
// parts of the command read them) and one QmqRequest, the lists and modes the command line gave.
// Word lists are null-terminated arrays of heap strings owned by the request (released by
// free_request). Every message goes to the default printer (the standard-output printer) as a
// catalogue message with MyName ("qmq") as its first argument; the process ends through exit()
// with the exit code of get_rc() or the code a refusal names.
#ifndef QM_COMMANDS_QMQ_QMQDRIVER_H
#define QM_COMMANDS_QMQ_QMQDRIVER_H

#include <functional>
#include <memory>

#include "QmqFormat.h"
#include "QmqLong.h"
#include "qm/Query.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class Job;
class Printer;

// Query modes (what is asked) and display modes (how it is shown).
enum QmqQueryMode : int {
  QMQ_ASK_CENTRAL_MANAGER = 0x1,
  QMQ_ASK_SCHEDDS = 0x2,
  QMQ_ASK_ANALYSIS = 0x4,
  QMQ_ASK_WORKLOAD = 0x40,
  QMQ_ASK_ORBIS = 0x80,
};
enum QmqDisplayMode : int {
  QMQ_SHOW_LONG = 0x1,
  QMQ_SHOW_STANDARD = 0x2,
  QMQ_SHOW_FORMAT = 0x4,
  QMQ_SHOW_RAW_FORMAT = 0x8,
  QMQ_SHOW_JCF = 0x40,
};

// The daemons the error messages name.
inline constexpr const char* kNegotiatorName = "Qmill_negotiator";
inline constexpr const char* kScheddName = "Qmill_schedd";

// Process state that the listings and the later parts of the command read.
extern char* activeCM;             // the machine asked as central manager
extern char* LogDir;               // the local machine's log directory
extern string UserName;            // the invoking user's login name
extern const char* User_Name;      // its text
extern int UserIsAdministrator;    // 1 when UserName is on the cluster's administrator list
extern int X_option;               // -X given
extern int query_all_jobs;         // 0 once any selection was given: the summary says "in query"
extern char** Host_List;           // the -h hosts, for the analysis and the workload statistics
extern int Host_List_len;
extern int keep_looping, first_trip;
// The printers of the run: the silent one is made default while a schedd is asked, so that a
// schedd that does not answer leaves no library message.
extern Printer* silent_printer;
extern Printer* stdout_printer;
extern int TotalJobSteps_qmqx, WaitingJobSteps_qmqx, PendingJobSteps_qmqx, RunningJobSteps_qmqx,
    HeldJobSteps_qmqx, PreemptedJobSteps_qmqx;

void set_rc(int rc);
int get_rc();

// What the command line asked, after the option loop and the checks that follow it.
struct QmqRequest {
  int query_mode = 0;
  int display_mode = 0;
  int job_list_given = 0;  // -j or job words
  char** job_ids = nullptr;  // "host.job"
  int job_id_count = 0;
  char** step_ids = nullptr;  // "host.job.step"
  int step_id_count = 0;
  char** users = nullptr;  // -u
  int user_count = 0;
  char** hosts = nullptr;  // -h
  int host_count = 0;
  char** classes = nullptr;  // -c
  int class_count = 0;
  char** reservations = nullptr;  // -R, each made full
  int reservation_count = 0;
  int formats[kMaxUserFormats] = {};  // the category values of the -f or -r keywords
  int format_count = 0;
  SimpleVector<string> cluster_list{0, 5};  // -X
  int cluster_index = 0;
  int remote_analysis = 0;  // -s with -X: the analysis is asked of each cluster's central manager
  string cluster_name;
  string local_cluster_name;
};
void free_request(QmqRequest& request);

// Reads the command line into the request: the option loop, then the checks after it. Every
// refusal prints its message (and the usage line where the rules say so) and ends the process;
// -?, -H, -v and "No multicluster environment found." end it with 0.
void parse_command_line(int argc, char** argv, QmqRequest& request);

// The exchange of one central-manager query: getObjs of the daemon by default; the tests put a
// prepared reply in its place. Answers the first job or null, with the count and the error value
// of getObjs.
using QmqAsk = std::function<Job*(QmQueryJobs& query, const char* host, int* count, int* err)>;
Job* ask_the_daemon(QmQueryJobs& query, const char* host, int* count, int* err);

// The loop over the clusters of the request (once without -X): the banner, the query of each
// cluster and its display, the clean-up between clusters. Failed queries set the exit code 1. The
// first cluster is asked with the query given (a new one when null), each further one with a new
// query.
void run_cluster_loop(QmqRequest& request, const QmqAsk& ask, std::unique_ptr<QmQueryJobs> query = nullptr);

// Shows the jobs of one answer, adds their steps to the counters and prints the summary line. The
// formats are the category values of -f or -r. In the long listing, the command ends with exit
// code 1 when the invoking user's password entry cannot be read.
void DisplayJobInfo(QmQueryJobs* query, Job* first, int count, const int* formats, int format_count, int display_mode,
                    int query_mode);

// The whole command: what main runs.
int qmq_main(int argc, char** argv);

#endif
