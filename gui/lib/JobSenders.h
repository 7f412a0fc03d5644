// The layer between a jobs window action and the tool it runs: the selection snapshot, the access
// checks that decide which selected steps may be named, the three senders (all ids in one command,
// one command a step, and the move variant naming host.job), the capture of a tool's output into
// a list of pieces, the favour commands, the user-defined job and machine commands, and the job
// back ends of the details pop-ups.
//
// Every value that reaches a command line from outside the interface (a job id from the central
// manager, a typed value, a chosen name) passes through sh_word; the command texts from the X
// resources of the user-defined commands stay as written. Everything runs on the event loop.
#ifndef QM_GUI_JOBSENDERS_H
#define QM_GUI_JOBSENDERS_H

#include <string>
#include <vector>

struct UserOption;

// One selected step as its menu entry saw it: a question or list box answered later acts on these
// copies, whatever the list shows by then.
struct SelectedStep {
  std::string host;
  int job_number = 0;
  int step_number = 0;
  std::string owner;
  std::string class_name;
  std::string group;
};
using JobSnapshot = std::vector<SelectedStep>;

// Fills the selection table from the job list and copies the selected steps' records.
JobSnapshot take_job_snapshot();
// host.job.step and host.job of a step.
std::string step_id(const SelectedStep& step);
std::string job_id(const SelectedStep& step);

// Access-check modes.
constexpr int kAccessOwner = 1;
constexpr int kAccessAdmin = 2;
constexpr int kAccessOwnerClassGroup = 3;
constexpr int kAccessClassGroup = 4;
// The tests of cmdJobAccess.
constexpr int kTestOwner = 1;
constexpr int kTestClassAdmin = 4;
constexpr int kTestGroupAdmin = 8;

// Whether the step passes the mode's check; a refusal shows its message.
bool check_status(int mode, const SelectedStep& step);
// One test of the step (null: 4076-051 and false); an administrator passes every test.
bool cmdJobAccess(const SelectedStep* step, int test);
// Whether the name equals one of the first count names of the list.
bool name_in_list(const char* name, char** list, int count);

// The captured output list: a null-terminated array of heap strings built one at a time (its
// capacity and fill count are the two globals); the caller frees it with free_strings.
extern int cmd_Max_FormattedProc;
extern int cmd_Next_FormattedProc;
// Appends a copy of the text, creating the list when it is null: the new fill count.
int add_string(char*** list, const std::string& text);
// The formatted text (of any length).
std::string format_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Runs the command through popen and appends what it prints, in pieces of at most
// buffer_size - 1 characters (each ends at a newline or at that limit), to the list.
void capture_output(const std::string& command, int buffer_size, char*** list);
constexpr int kNarrowBuffer = 81;
constexpr int kWideBuffer = 1024;

// The all-at-once line: the command, X_option, and (with append_ids) " host.job.step" for each
// step that passes the check, in selection order; *added counts the ids on it.
std::string job_command_line(const std::string& command, bool append_ids, int mode, const JobSnapshot& steps,
                             int* added);
// The lines of the one-a-job senders: one per step that passes the check, each the command, the
// cluster option (with_cluster) and the step's id (host.job.step, or host.job for by_job).
std::vector<std::string> job_command_lines(const std::string& command, bool with_cluster, bool by_job, int mode,
                                           const JobSnapshot& steps);

// The senders: the captured list with capture, else null (the commands run through tkSystem).
char** cmdSendJobCommand(const std::string& command, bool append_ids, bool need_ids, bool capture, int mode,
                         const JobSnapshot& steps);
char** cmdSendJob1by1Command(const std::string& command, bool append_ids, bool need_selection, bool capture, int mode,
                             const JobSnapshot& steps);
char** cmdSendJob1by1(const std::string& command, bool append_ids, bool need_selection, bool capture, int mode,
                      const JobSnapshot& steps);

// Favour (mode 0) or remove favour (1) from the steps, or from the users of the typed text.
void cmdJobOrderProc(int mode, const JobSnapshot& steps);
void cmdJobOrderUser(const char* users, int mode);

// The output word of a user-defined command's output resource: "stdout" or empty give "",
// "window" gives "window", "none" ">/dev/null ", any other text "> " with the text and a blank.
std::string user_output_word(const char* output);
// Run a user-defined command on a fresh snapshot of the job or machine list: the command text,
// the selected ids or names with parameter, " 2>&1 " and the word (unless empty or "window");
// "window" shows the output in a pop-up once it ends, else it goes to the message area.
void cmdUserJobCommand(const char* command, bool parameter, const std::string& word);
void cmdUserMachineCommand(const char* command, bool parameter, const std::string& word);
// The user-defined entry number (1 to kUserOptions) of the options run by run: 4076-021 for
// another number; an entry without a command runs nothing.
void run_user_option(int number, const UserOption* options,
                     void (*run)(const char* command, bool parameter, const std::string& word));

// 0 when the pattern compiles as an extended expression, else its error number (4076-087 with
// the error's text, or 4076-086 with the number when there is none).
int regcheck(const char* pattern);

// The command lines of the job back ends: details ("qmq -l", with X_option), resource use ("qmq
// -w", one line a step when a host is given), extended status or details ("qmq -x") and the
// supercomputer job status ("qmq -b", with X_option); each id follows a blank.
std::string job_details_line(const JobSnapshot& steps);
std::vector<std::string> res_use_lines(const char* host, const JobSnapshot& steps);
std::string ex_status_line(bool long_form, const JobSnapshot& steps);
std::string status_ob_line(const JobSnapshot& steps);
// The job back ends of the details pop-ups: the lines above run with their output captured
// (null when nothing was printed).
char** cmdJobDetails(const JobSnapshot& steps);
char** cmdJobResUse(const char* host, const JobSnapshot& steps);
char** cmdFormatExStatus(bool long_form, const JobSnapshot& steps);
char** cmdJobStatusOB(const JobSnapshot& steps);

#endif
