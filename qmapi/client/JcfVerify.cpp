// qmparseV: a built Job against the configuration in force and the submitter's files.
//
// The verifier fills the class and group a step left open (the user stanza's defaults, else
// No_Class and No_Group, which take the "default" sections) and refuses the first step that breaks
// a rule. Its messages name the directive that set the value; it finds that line by reading the
// job's text again (once), which happens only when a fault is possible.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

#include "JcfInternal.h"
#include "qm/Config.h"
#include "qm/ContextRef.h"
#include "qm/Job.h"
#include "qm/JobCommandFile.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/Stanzas.h"
#include "qm/Task.h"

namespace jcf {
namespace {

enum { kClassType = 2, kGroupType = 5, kUserType = 9 };

bool listed(const Vector<string>& names, const string& name) {
  for (int i = 0; i < names.size(); ++i) {
    if (names[i] == name) return true;
  }
  return false;
}

std::string limit_text(long long value) { return value < 0 ? std::string("unlimited") : std::to_string(value); }

class Verifier {
 public:
  Verifier(Job* job, QmError** error) : job_(job), error_(error) {
    Element* file = job->fetch(kFileAttribute);
    if (file != nullptr) {
      string text;
      file->to_string(text);
      file_ = text.chars();
      file->deallocate();
    }
  }

  int run();

 private:
  // Where the step's value of the keyword was set: the line and the keyword as written, or, for a
  // value the file does not give, the step's "queue" line and the keyword's own name. given tells
  // which.
  void origin(int step, int code, int& line, std::string& keyword, bool& given);
  int fail(Message message, int step, int code, const std::string& value, const std::string& detail = std::string()) {
    int line = 0;
    std::string keyword;
    bool given = false;
    origin(step, code, line, keyword, given);
    report(error_, message, file_, line, keyword, value, detail);
    return -1;
  }
  int check_step(Step* step, int index);
  int check_class_and_group(StepVars* vars, int index);
  int check_files(Step* step, int index);

  Job* job_;
  QmError** error_;
  std::string file_;
  // Reads the job's text once: for each step, where each keyword it has was set.
  void index_directives();
  std::vector<std::map<int, std::pair<int, std::string>>> origins_;
  std::vector<int> queue_lines_;
  bool read_ = false;
  std::string user_;
};

void Verifier::origin(int step, int code, int& line, std::string& keyword, bool& given) {
  if (!read_) index_directives();
  const KeyTabEntry* entry = nullptr;
  for (int i = 0; i < MARBEK_KEYTAB_SIZE && entry == nullptr; ++i) {
    if (keytab[i].code == code) entry = &keytab[i];
  }
  keyword = entry != nullptr ? entry->native_name : "";
  line = step < static_cast<int>(queue_lines_.size()) ? queue_lines_[step] : 0;
  given = false;
  if (step >= static_cast<int>(origins_.size())) return;
  auto found = origins_[step].find(code);
  if (found == origins_[step].end()) return;
  line = found->second.first;
  keyword = found->second.second;
  given = true;
}

void Verifier::index_directives() {
  read_ = true;
  std::vector<Directive> directives;
  int bad_line = 0;
  std::string problem;
  read_directives(job_->command_file.chars(), directives, bad_line, problem);
  std::map<int, std::pair<int, std::string>> set_so_far;
  for (const Directive& directive : directives) {
    if (directive.queue) {
      origins_.push_back(set_so_far);
      queue_lines_.push_back(directive.line);
      continue;
    }
    const KeyTabEntry* found = find_marbek_keyword(directive.keyword.c_str());
    if (found != nullptr) set_so_far[found->code] = {directive.line, directive.keyword};
  }
}

int Verifier::check_class_and_group(StepVars* vars, int index) {
  // Only a class or group the file names must be configured; the defaults take the "default"
  // sections when they have none.
  const bool class_named = vars->job_class.length() != 0;
  const bool group_named = vars->group.length() != 0;
  ContextRef<QmConfig> user("qmparseV");
  user.adopt(QmConfig::get_stanza(user_.c_str(), kUserType));
  auto* principal = dynamic_cast<QmPrincipalStanza*>(user.get());
  if (vars->job_class.length() == 0) {
    vars->job_class = principal != nullptr && principal->default_class().size() > 0 ? principal->default_class()[0]
                                                                                     : string("No_Class");
  }
  if (vars->group.length() == 0) {
    vars->group = principal != nullptr && principal->default_group().length() > 0 ? principal->default_group()
                                                                                  : string("No_Group");
  }
  const bool implicit_class = !class_named || vars->job_class == "No_Class";
  const bool implicit_group = !group_named || vars->group == "No_Group";
  ContextRef<QmConfig> class_stanza("qmparseV");
  class_stanza.adopt(QmConfig::find_stanza(vars->job_class.chars(), kClassType));
  if (class_stanza.get() == nullptr) {
    if (!implicit_class) return fail(CLASS_NOT_CONFIGURED, index, JCF_CLASS, vars->job_class.chars());
    class_stanza.adopt(QmConfig::get_stanza(vars->job_class.chars(), kClassType));
  }
  ContextRef<QmConfig> group_stanza("qmparseV");
  group_stanza.adopt(QmConfig::find_stanza(vars->group.chars(), kGroupType));
  if (group_stanza.get() == nullptr) {
    if (!implicit_group) return fail(GROUP_NOT_CONFIGURED, index, JCF_GROUP, vars->group.chars());
    group_stanza.adopt(QmConfig::get_stanza(vars->group.chars(), kGroupType));
  }
  int line = 0;
  std::string keyword;
  bool given = false;

  const string user_name(user_.c_str());
  const std::string who = "the user " + user_;
  auto* klass = dynamic_cast<QmClassStanza*>(class_stanza.get());
  if (klass != nullptr) {
    const std::string class_text = "the class " + std::string(vars->job_class.chars());
    if (!parse_user_in_class(user_name.chars(), vars->job_class.chars(), klass)) {
      return fail(USER_REFUSED, index, JCF_CLASS, who, class_text);
    }
    if (!parse_group_in_class(vars->group.chars(), vars->job_class.chars(), klass)) {
      return fail(USER_REFUSED, index, JCF_CLASS, "the group " + std::string(vars->group.chars()), class_text);
    }
    for (const LimitKeyword& limit : kLimitKeywords) {
      const QmStanzaLimit& allowed = (klass->*limit.class_limit)();
      const LimitPair& asked = vars->*limit.vars;
      if (allowed.hard < 0 || (asked.hard >= 0 && asked.hard <= allowed.hard)) continue;
      origin(index, limit.code, line, keyword, given);
      if (!given) continue;  // the file leaves this limit to the class
      return fail(LIMIT_ABOVE_CLASS, index, limit.code, limit_text(asked.hard), limit_text(allowed.hard));
    }
  }
  auto* group = dynamic_cast<QmGroupStanza*>(group_stanza.get());
  if (group != nullptr && ((group->include_users().size() > 0 && !listed(group->include_users(), user_name)) ||
                           listed(group->exclude_users(), user_name))) {
    return fail(USER_REFUSED, index, JCF_GROUP, who, "the group " + std::string(vars->group.chars()));
  }
  return 0;
}

int Verifier::check_files(Step* step, int index) {
  StepVars* vars = step->stepVars();
  struct stat st {};
  if (stat(vars->initial_dir.chars(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(INITIALDIR_NOT_DIRECTORY, index, JCF_INITIALDIR, vars->initial_dir.chars());
  }
  UiListCursor nodes = nullptr;
  for (Node* node = step->nodes().next(nodes); node != nullptr; node = step->nodes().next(nodes)) {
    UiListCursor tasks = nullptr;
    for (Task* task = node->tasks().next(tasks); task != nullptr; task = node->tasks().next(tasks)) {
      TaskVars* task_vars = task->taskVars();
      if (task_vars->runs_job_text) continue;  // the file itself: it was read already
      const char* executable = task_vars->executable.chars();
      if (stat(executable, &st) != 0) {
        return fail(EXECUTABLE_MISSING, index, JCF_EXECUTABLE, executable);
      }
      if (!S_ISREG(st.st_mode) || access(executable, X_OK) != 0) {
        return fail(EXECUTABLE_NOT_RUNNABLE, index, JCF_EXECUTABLE, executable);
      }
    }
  }
  return 0;
}

int Verifier::check_step(Step* step, int index) {
  if (check_class_and_group(step->stepVars(), index) != 0) return -1;
  // The paths of a job submitted on another machine are that machine's.
  if (job_->remote_submission) return 0;
  return check_files(step, index);
}

int Verifier::run() {
  user_ = job_->credential()->user_name.chars();
  int index = 0;
  UiListCursor cursor = nullptr;
  for (Step* step = job_->steps()->first(cursor); step != nullptr; step = job_->steps()->next(cursor), ++index) {
    if (check_step(step, index) != 0) return -1;
  }
  return 0;
}

}  // namespace
}  // namespace jcf

int qmparseV(Job* job, QmConfig* /*configuration*/, QmError** error, int flags) {
  if (job == nullptr || flags != 0 || job->stepCount() == 0) {
    jcf::report(error, jcf::NO_QUEUE, "(no job)", 0, "", "", "");
    return -1;
  }
  return jcf::Verifier(job, error).run();
}
