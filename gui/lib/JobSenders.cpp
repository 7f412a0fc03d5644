#include "JobSenders.h"

#include <regex.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

#include "GuiState.h"
#include "JobList.h"
#include "MachineList.h"
#include "MainWindow.h"
#include "Messages.h"
#include "Runner.h"
#include "TextUtilities.h"

int cmd_Max_FormattedProc = 0;
int cmd_Next_FormattedProc = 0;

namespace {

constexpr int kSet = 33;

void trace_command(const std::string& line) {
  xqmill_dprintf(GUI_D_FULLDEBUG, 0, "The command to be called is %s\n", line.c_str());
}

// The list's lines as the selection table reads them.
std::vector<char*> line_pointers(std::vector<std::string>& lines) {
  std::vector<char*> pointers;
  for (std::string& line : lines) pointers.push_back(line.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs one line: captured into the list, or through tkSystem.
void run_line(const std::string& line, bool capture, char*** list) {
  trace_command(line);
  if (capture) {
    capture_output(line, kNarrowBuffer, list);
  } else {
    tkSystem(line.c_str());
  }
}

void no_valid_jobs() {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 191, "4076-083 No valid jobs selected.  Command not sent\n");
}

// " host.job.step" of each step, unchecked.
std::string id_words(const JobSnapshot& steps) {
  std::string words;
  for (const SelectedStep& step : steps) words += " " + sh_word(step_id(step));
  return words;
}

char** capture_line(const std::string& line) {
  char** list = nullptr;
  capture_output(line, kNarrowBuffer, &list);
  return list;
}

}  // namespace

JobSnapshot take_job_snapshot() {
  JobSnapshot steps;
  if (job_status == nullptr) return steps;
  std::vector<char*> lines = line_pointers(cmd_ProcStrings);
  tkGetSelectedItems(job_status, lines.data());
  for (int i = 0; i < cmd_N_SelectedItems; i++) {
    int index = cmd_SelectedItems[i];
    if (index < 0 || index >= static_cast<int>(cmd_ProcList.size())) continue;
    const StepRecord& record = *cmd_ProcList[static_cast<size_t>(index)];
    steps.push_back({record.host, record.job_number, record.step_number, record.owner, record.class_name,
                     record.group});
  }
  return steps;
}

std::string step_id(const SelectedStep& step) {
  return step.host + "." + std::to_string(step.job_number) + "." + std::to_string(step.step_number);
}

std::string job_id(const SelectedStep& step) { return step.host + "." + std::to_string(step.job_number); }

bool name_in_list(const char* name, char** list, int count) {
  if (name == nullptr || list == nullptr) return false;
  for (int i = 0; i < count; i++) {
    if (list[i] != nullptr && strcmp(name, list[i]) == 0) return true;
  }
  return false;
}

bool cmdJobAccess(const SelectedStep* step, int test) {
  if (step == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 161, "4076-051 Access to this job is denied.\n");
    return false;
  }
  if (this_user.administrator) return true;
  switch (test) {
    case kTestOwner:
      if (this_user.name != nullptr && step->owner == this_user.name) return true;
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 162,
                     "4076-052 You do not own Job %1$ld.%2$ld.  Access to this job denied.\n",
                     static_cast<long>(step->job_number), static_cast<long>(step->step_number));
      return false;
    case kTestClassAdmin:
      return this_user.class_admin &&
             name_in_list(step->class_name.c_str(), this_user.admin_classes, this_user.admin_class_count);
    case kTestGroupAdmin:
      return this_user.group_admin &&
             name_in_list(step->group.c_str(), this_user.admin_groups, this_user.admin_group_count);
    default: return false;
  }
}

bool check_status(int mode, const SelectedStep& step) {
  const char* host = step.host.c_str();
  switch (mode) {
    case kAccessOwner: return cmdJobAccess(&step, kTestOwner);
    case kAccessAdmin:
      if (this_user.administrator) return true;
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 188,
                     "4076-080 You are not a Quarrymill Administrator.\n\tYou cannot access Job %s.%d.%d.\n", host,
                     step.job_number, step.step_number);
      return false;
    case kAccessOwnerClassGroup:
      if (cmdJobAccess(&step, kTestClassAdmin) || cmdJobAccess(&step, kTestGroupAdmin) ||
          cmdJobAccess(&step, kTestOwner)) {
        return true;
      }
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 189,
                     "4076-081 You do not have the needed admin privileges and you do not own this job.\n"
                     "\tYou cannot access Job %s.%d.%d.\n",
                     host, step.job_number, step.step_number);
      return false;
    case kAccessClassGroup:
      if (cmdJobAccess(&step, kTestClassAdmin) || cmdJobAccess(&step, kTestGroupAdmin)) return true;
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 190,
                     "4076-082 You do not have the needed admin privileges.\n\tYou cannot access Job "
                     "%1$s.%2$ld.%3$ld.\n",
                     host, static_cast<long>(step.job_number), static_cast<long>(step.step_number));
      return false;
    default: return false;
  }
}

int add_string(char*** list, const std::string& text) {
  if (*list == nullptr) {
    cmd_Max_FormattedProc = 5;
    cmd_Next_FormattedProc = 0;
    *list = static_cast<char**>(gui_list_realloc(nullptr, 0, &cmd_Max_FormattedProc, 5, sizeof(char*)));
  } else if (cmd_Next_FormattedProc >= cmd_Max_FormattedProc) {
    *list = static_cast<char**>(
        gui_list_realloc(*list, cmd_Next_FormattedProc, &cmd_Max_FormattedProc, 5, sizeof(char*)));
  }
  (*list)[cmd_Next_FormattedProc++] = strdup(text.c_str());
  return cmd_Next_FormattedProc;
}

std::string format_line(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  int length = vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

void capture_output(const std::string& command, int buffer_size, char*** list) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  std::vector<char> piece(static_cast<size_t>(buffer_size));
  while (fgets(piece.data(), buffer_size, pipe) != nullptr) add_string(list, format_line("%s", piece.data()));
  pclose(pipe);
}

std::string job_command_line(const std::string& command, bool append_ids, int mode, const JobSnapshot& steps,
                             int* added) {
  std::string line = command + X_option;
  *added = 0;
  if (!append_ids) return line;
  for (const SelectedStep& step : steps) {
    if (!check_status(mode, step)) continue;
    line += " " + sh_word(step_id(step));
    (*added)++;
  }
  return line;
}

std::vector<std::string> job_command_lines(const std::string& command, bool with_cluster, bool by_job, int mode,
                                           const JobSnapshot& steps) {
  std::vector<std::string> lines;
  for (const SelectedStep& step : steps) {
    if (!check_status(mode, step)) continue;
    lines.push_back(command + (with_cluster ? X_option : std::string()) + " " +
                    sh_word(by_job ? job_id(step) : step_id(step)));
  }
  return lines;
}

char** cmdSendJobCommand(const std::string& command, bool append_ids, bool need_ids, bool capture, int mode,
                         const JobSnapshot& steps) {
  int added = 0;
  std::string line = job_command_line(command, append_ids, mode, steps, &added);
  if (need_ids && added == 0) {
    no_valid_jobs();
    return nullptr;
  }
  char** list = nullptr;
  run_line(line, capture, &list);
  return list;
}

namespace {

char** send_one_by_one(const std::string& command, bool append_ids, bool need_selection, bool capture, int mode,
                       const JobSnapshot& steps, bool with_cluster, bool by_job) {
  if (need_selection && steps.empty()) {
    no_valid_jobs();
    return nullptr;
  }
  if (!append_ids) return nullptr;
  char** list = nullptr;
  for (const std::string& line : job_command_lines(command, with_cluster, by_job, mode, steps)) {
    run_line(line, capture, &list);
  }
  return list;
}

}  // namespace

char** cmdSendJob1by1Command(const std::string& command, bool append_ids, bool need_selection, bool capture, int mode,
                             const JobSnapshot& steps) {
  return send_one_by_one(command, append_ids, need_selection, capture, mode, steps, true, false);
}

char** cmdSendJob1by1(const std::string& command, bool append_ids, bool need_selection, bool capture, int mode,
                      const JobSnapshot& steps) {
  return send_one_by_one(command, append_ids, need_selection, capture, mode, steps, false, true);
}

namespace {

// Favour (0) or remove favour (1); any other mode is refused with its message.
bool order_mode_known(int mode) {
  if (mode == 0 || mode == 1) return true;
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 165, "4076-055 Unrecognized ORDER type %1$ld.  No action taken\n",
                 static_cast<long>(mode));
  return false;
}

}  // namespace

void cmdJobOrderProc(int mode, const JobSnapshot& steps) {
  if (steps.empty()) return;
  if (!this_user.administrator) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 164, "4076 -054 Only the Quarrymill administrator may order jobs.\n");
    return;
  }
  if (!order_mode_known(mode)) return;
  std::string command = mode == 0 ? "qmfavorjob -q " : "qmfavorjob -q -u ";
  if (mode == 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 92, "Favoring jobs:\n");
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 93, "Removing favor from jobs:\n");
  }
  cmdSendJobCommand(command, true, true, false, kAccessAdmin, steps);
  for (const SelectedStep& step : steps) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 94, "   Job %1$s.%2$ld.%3$ld\n", step.host.c_str(),
                   static_cast<long>(step.job_number), static_cast<long>(step.step_number));
  }
}

void cmdJobOrderUser(const char* users, int mode) {
  if (!this_user.administrator) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 166, "4076-057 Only the Quarrymill administrator may order users.\n");
    return;
  }
  if (!order_mode_known(mode)) return;
  // The typed names, each one shell word.
  std::istringstream typed(users != nullptr ? users : "");
  std::string names;
  for (std::string word; typed >> word;) names += (names.empty() ? "" : " ") + sh_word(word);
  std::string command = std::string("qmfavoruser -q ") + (mode == 1 ? "-u " : "") + names;
  if (mode == 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 95, "Favoring users: %s\n", users);
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 96, "Removing favor from users: %s\n", users);
  }
  cmdSendJobCommand(command, false, false, false, kAccessAdmin, {});
}

std::string user_output_word(const char* output) {
  if (output == nullptr || output[0] == '\0' || strcmp(output, "stdout") == 0) return "";
  if (strcmp(output, "window") == 0) return "window";
  if (strcmp(output, "none") == 0) return ">/dev/null ";
  return std::string("> ") + output + " ";
}

namespace {

// The user command's line with the words (each one shell word) and the output word, run by the
// word's runner.
void run_user_command(const char* command, const std::vector<std::string>& words, const std::string& word) {
  std::string line = command != nullptr ? command : "";
  for (const std::string& each : words) line += " " + sh_word(each);
  line += " 2>&1 ";
  bool window = strcasecmp(word.c_str(), "window") == 0;
  if (!word.empty() && !window) line += word;
  trace_command(line);
  if (window) {
    tkPopen(line.c_str());
  } else {
    tkSystem(line.c_str());
  }
}

}  // namespace

void run_user_option(int number, const UserOption* options,
                     void (*run)(const char* command, bool parameter, const std::string& word)) {
  if (number < 1 || number > kUserOptions) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 137, "4076-021 Unknown pulldown number: %1$d.\n", number);
    return;
  }
  const UserOption& option = options[number - 1];
  if (option.command == nullptr || option.command[0] == '\0') return;
  run(option.command, option.parameter, user_output_word(option.output));
}

void cmdUserJobCommand(const char* command, bool parameter, const std::string& word) {
  JobSnapshot steps = take_job_snapshot();
  if (parameter && steps.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 108, "No job is selected.\n");
    return;
  }
  std::vector<std::string> ids;
  if (parameter) {
    for (const SelectedStep& step : steps) ids.push_back(step_id(step));
  }
  run_user_command(command, ids, word);
}

void cmdUserMachineCommand(const char* command, bool parameter, const std::string& word) {
  std::vector<std::string> names;
  if (machine_status != nullptr) {
    std::vector<char*> lines = line_pointers(cmd_StatusStrings);
    tkGetSelectedItems(machine_status, lines.data());
    for (int i = 0; i < cmd_N_SelectedItems; i++) {
      int index = cmd_SelectedItems[i];
      if (index >= 0 && index < static_cast<int>(cmd_StatusList.size())) {
        names.push_back(cmd_StatusList[static_cast<size_t>(index)]->name);
      }
    }
  }
  if (parameter && names.empty()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 109, "No machine is selected.\n");
    return;
  }
  if (!parameter) names.clear();
  run_user_command(command, names, word);
}

int regcheck(const char* pattern) {
  regex_t expression;
  int error = regcomp(&expression, pattern, REG_EXTENDED | REG_NOSUB);
  if (error == 0) {
    regfree(&expression);
    return 0;
  }
  char text[512] = "";
  regerror(error, &expression, text, sizeof text);
  if (text[0] != '\0') {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 195, "4076-087 Problem with regular expression:\n\t%s\n", text);
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 194,
                   "4076-086 Problem with regular expression, regex.h error no. = %1$ld\n", static_cast<long>(error));
  }
  return error;
}

std::string job_details_line(const JobSnapshot& steps) { return "qmq -l " + id_words(steps) + X_option; }

std::vector<std::string> res_use_lines(const char* host, const JobSnapshot& steps) {
  if (host == nullptr || host[0] == '\0') return {"qmq -w " + id_words(steps)};
  std::vector<std::string> lines;
  for (const SelectedStep& step : steps) lines.push_back("qmq -w " + id_words({step}) + " -h " + sh_word(host));
  return lines;
}

std::string ex_status_line(bool long_form, const JobSnapshot& steps) {
  return std::string("qmq -x ") + (long_form ? "-l " : "   ") + id_words(steps);
}

std::string status_ob_line(const JobSnapshot& steps) { return "qmq -b " + id_words(steps) + X_option; }

char** cmdJobDetails(const JobSnapshot& steps) { return capture_line(job_details_line(steps)); }

char** cmdJobResUse(const char* host, const JobSnapshot& steps) {
  char** list = nullptr;
  for (const std::string& line : res_use_lines(host, steps)) capture_output(line, kNarrowBuffer, &list);
  return list;
}

char** cmdFormatExStatus(bool long_form, const JobSnapshot& steps) {
  return capture_line(ex_status_line(long_form, steps));
}

char** cmdJobStatusOB(const JobSnapshot& steps) {
  std::string line = status_ob_line(steps);
  trace_command(line);
  return capture_line(line);
}
