// qmparseM: a Job from the directives of a job command file.
//
// The directives are applied in file order to one set of settings; each "queue" makes a step of
// what is set at that moment. Everything carries into later steps except step_name and
// dependency. The first fault ends the parse with its message; nothing is built then.
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "JcfInternal.h"
#include "qm/AdapterReq.h"
#include "qm/Expr.h"
#include "qm/Job.h"
#include "qm/JobCommandFile.h"
#include "qm/MachineTable.h"
#include "qm/Node.h"
#include "qm/QmError.h"
#include "qm/ResourceReq.h"
#include "qm/Step.h"
#include "qm/Task.h"
#include "qm/UserDatabase.h"

// The calling process's own environment; apply_value hands it to parse_environment as the source
// for an "environment" directive.
extern char** environ;

namespace jcf {

// A row's position is also its index in Settings::limits, both when apply_value stores a limit and
// when make_step copies it, so this table and that array must keep the same length. The boolean is
// passed to parse_limit and is true on the rows that measure time. Keyword and member names can
// differ: job_cpu_limit fills StepVars::step_cpu_limit.
const LimitKeyword kLimitKeywords[9] = {
    {JCF_CPU_LIMIT, "cpu_limit", true, &StepVars::cpu_limit, &QmClassStanza::cpu_limit},
    {JCF_CORE_LIMIT, "core_limit", false, &StepVars::core_limit, &QmClassStanza::core_limit},
    {JCF_DATA_LIMIT, "data_limit", false, &StepVars::data_limit, &QmClassStanza::data_limit},
    {JCF_FILE_LIMIT, "file_limit", false, &StepVars::file_limit, &QmClassStanza::file_limit},
    {JCF_STACK_LIMIT, "stack_limit", false, &StepVars::stack_limit, &QmClassStanza::stack_limit},
    {JCF_RSS_LIMIT, "rss_limit", false, &StepVars::rss_limit, &QmClassStanza::rss_limit},
    {JCF_JOB_CPU_LIMIT, "job_cpu_limit", true, &StepVars::step_cpu_limit, &QmClassStanza::job_cpu_limit},
    {JCF_WALL_CLOCK_LIMIT, "wall_clock_limit", true, &StepVars::wall_clock_limit, &QmClassStanza::wall_clock_limit},
    {JCF_CKPT_TIME_LIMIT, "ckpt_time_limit", true, &StepVars::ckpt_time_limit, &QmClassStanza::ckpt_time_limit},
};

namespace {

const char* const kModeWords = "serial, parallel, orbis";

// What the directives have set so far.
struct Settings {
  // A file without job_type makes serial steps, and check_step then refuses the parallel and orbis
  // keywords.
  int mode = Step::SERIAL;
  std::string executable;
  std::string arguments;
  std::string input;
  std::string output;
  std::string error;
  std::string initialdir;
  std::string shell;
  // Parsed entries, not the directive's text; make_step copies them into each step's EnvRef.
  std::vector<std::string> environment;
  std::string job_class;
  std::string group;
  std::string account;
  std::string comment;
  std::string notify_user;
  int notification = StepVars::NOTIFY_COMPLETE;
  int hold = StepVars::NO_HOLD;
  // Stays 0 until a startdate directive is applied.
  long long start_date = 0;
  int user_priority = 50;
  std::string step_name;
  std::string dependency;
  std::string requirements;
  std::string preferences;
  // Indexed by the row number in kLimitKeywords. All nine are copied into each step, given or not.
  LimitPair limits[9];
  long long image_size = 0;
  int checkpoint = StepVars::CHECKPOINT_NO;
  // The bits of restart, restart_from_ckpt and restart_on_same_nodes; "yes" sets a bit and "no"
  // clears it.
  int vars_flags = 0;
  std::string ckpt_file;
  std::string ckpt_dir;
  std::string ckpt_execute_dir;
  int sharing = Step::SHARED;
  std::vector<ResourceAmount> resources;
  // Instance bounds of the node; they reach the Node only in a parallel step.
  int node_min = 1;
  int node_max = 1;
  // 0 means not given for both task counts. check_step lets a step have one of them at most.
  int tasks_per_node = 0;
  int total_tasks = 0;
  // Kind and factor change together: the factor is 0 for "unlimited" and counts only with
  // BLOCKING_FACTOR.
  int blocking_kind = StepVars::BLOCKING_UNSPECIFIED;
  int blocking_factor = 0;
  // The text as written goes into the step, while the parsed groups decide its nodes and their
  // task counts. Both are set by the same directive.
  std::string geometry;
  std::vector<std::vector<int>> geometry_groups;
  // One entry per network keyword, so a repeated keyword replaces its earlier network. Steps get
  // their adapters in the order of the codes, not of the file.
  std::map<int, Network> networks;  // by keyword code
  int large_page = StepVars::LARGE_PAGE_N;
  bool bulkxfer = false;
  int rset_kind = StepVars::RSET_NONE;
  std::string rset_name;
  // Slot 0 is the memory option, slot 1 the adapter (sni) option, slot 2 the task allocation.
  int mcm[3] = {StepVars::MCM_NOT_GIVEN, StepVars::MCM_NOT_GIVEN, StepVars::MCM_NOT_GIVEN};
  int ob_size = 0;
  int ob_shape[3] = {0, 0, 0};
  int ob_rotate = 0;
  std::string ob_partition;
  int ob_connection = StepVars::OB_MESH;
  // The line and the spelling of the directive that set each keyword.
  std::map<int, std::pair<int, std::string>> origin;
};

// The keywords whose value is kept as written (one word, or any text).
struct TextKeyword {
  // apply_value looks through this table before its switch, so a code listed here never reaches a
  // case there.
  int code;
  std::string Settings::*member;
  bool one_word;
};

// dependency is stored without being parsed here, because whether it is valid depends on the steps
// queued before it; check_step tests it when the "queue" comes.
const TextKeyword kTextKeywords[] = {
    {JCF_EXECUTABLE, &Settings::executable, false},
    {JCF_INPUT, &Settings::input, false},
    {JCF_OUTPUT, &Settings::output, false},
    {JCF_ERROR, &Settings::error, false},
    {JCF_INITIALDIR, &Settings::initialdir, false},
    {JCF_SHELL, &Settings::shell, false},
    {JCF_COMMENT, &Settings::comment, false},
    {JCF_DEPENDENCY, &Settings::dependency, false},
    {JCF_CKPT_FILE, &Settings::ckpt_file, false},
    {JCF_CKPT_DIR, &Settings::ckpt_dir, false},
    {JCF_CKPT_EXECUTE_DIR, &Settings::ckpt_execute_dir, false},
    {JCF_CLASS, &Settings::job_class, true},
    {JCF_GROUP, &Settings::group, true},
    {JCF_ACCOUNT_NO, &Settings::account, true},
    {JCF_NOTIFY_USER, &Settings::notify_user, true},
    {JCF_OB_PARTITION, &Settings::ob_partition, true},
};

struct Word {
  const char* text;
  int value;
};

// The value of a word of the list (case ignored); false when it is none of them.
bool word_value(std::string_view text, std::initializer_list<Word> words, int& value) {
  for (const Word& word : words) {
    if (equal_no_case(trim(text), word.text)) {
      value = word.value;
      return true;
    }
  }
  return false;
}

// A path that ends in a slash gives an empty name.
std::string base_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Pairs with base_name: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string dir_name(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An empty path stays empty instead of becoming the directory, so callers must choose their own
// default for a missing file. The root is a special case because joining it plainly would give
// "//name".
std::string absolute(const std::string& path, const std::string& directory) {
  if (path.empty() || path[0] == '/') return path;
  return directory == "/" ? "/" + path : directory + "/" + path;
}

// Replaces every "$(name)" of the table (names ignore case); other "$(…)" stay as they are.
std::string expand(const std::string& text, const std::vector<std::pair<std::string, std::string>>& names) {
  std::string out;
  std::size_t k = 0;
  while (k < text.size()) {
    std::size_t start = text.find("$(", k);
    // Text without a further "$(", or with one that is never closed, needs no more work: the
    // append after the loop copies everything from k on unchanged.
    if (start == std::string::npos) break;
    std::size_t close = text.find(')', start);
    if (close == std::string::npos) break;
    out.append(text, k, start - k);
    std::string name = text.substr(start + 2, close - start - 2);
    auto found = std::find_if(names.begin(), names.end(), [&](const auto& pair) { return equal_no_case(pair.first, name); });
    if (found != names.end()) {
      // The inserted value goes straight to the output and is not searched again, so a "$(" inside
      // a value is not expanded. With host as "n1", "$(HOST).$(foo)" becomes "n1.$(foo)".
      out += found->second;
    } else {
      out.append(text, start, close - start + 1);
    }
    k = close + 1;
  }
  out.append(text, k, std::string::npos);
  return out;
}

// The identifiers of a dependency expression (outside quoted texts).
std::vector<std::string> identifiers_of(const std::string& expression) {
  std::vector<std::string> names;
  std::size_t k = 0;
  while (k < expression.size()) {
    char c = expression[k];
    if (c == '"') {
      std::size_t close = expression.find('"', k + 1);
      // A quote that is never closed swallows the rest of the text.
      k = close == std::string::npos ? expression.size() : close + 1;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t start = k;
      while (k < expression.size() && (std::isalnum(static_cast<unsigned char>(expression[k])) ||
                                       expression[k] == '_' || expression[k] == '.')) {
        ++k;
      }
      names.push_back(expression.substr(start, k - start));
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (k < expression.size() && (std::isalnum(static_cast<unsigned char>(expression[k])) || expression[k] == '.')) ++k;
    } else {
      ++k;
    }
  }
  return names;
}

// The text is scanned as the assignment "name = (expression)", since that is the form given to
// scan. Only the verdict is wanted, so the compiled expression is freed at once and the callers
// keep the text.
bool expression_scans(const char* name, const std::string& expression) {
  std::string text = std::string(name) + " = (" + expression + ")";
  Expr* compiled = scan(text.c_str());
  if (compiled == nullptr) return false;
  free_expr(compiled);
  return true;
}

// Whether the double quotes of an argument text pair up (a backslash escapes one).
bool quotes_balanced(const std::string& text) {
  bool open = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips the escaped character, so \" neither opens nor closes. A backslash at the very end has
    // nothing to escape and is passed over as an ordinary character.
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    } else if (text[i] == '"') {
      open = !open;
    }
  }
  return !open;
}

// These keywords describe the whole job rather than a step, and apply refuses them once a step is
// queued.
bool is_job_keyword(int code) {
  return code == JCF_JOB_NAME || code == JCF_CLUSTER_LIST || code == JCF_CLUSTER_INPUT_FILE ||
         code == JCF_CLUSTER_OUTPUT_FILE;
}

// A code listed here makes check_step fail unless the step's job_type is parallel. A new keyword
// of that kind must be added, or serial steps will accept it.
bool is_parallel_keyword(int code) {
  return code == JCF_NODE || code == JCF_TASKS_PER_NODE || code == JCF_TOTAL_TASKS || code == JCF_BLOCKING ||
         code == JCF_TASK_GEOMETRY || code == JCF_NETWORK_MPI || code == JCF_NETWORK_DEXI ||
         code == JCF_NETWORK_MPI_DEXI;
}

// The counterpart for orbis steps, used by the same loop in check_step.
bool is_orbis_keyword(int code) {
  return code == JCF_OB_SIZE || code == JCF_OB_SHAPE || code == JCF_OB_ROTATE || code == JCF_OB_PARTITION ||
         code == JCF_OB_CONNECTION;
}

const char* mode_word(int mode) {
  switch (mode) {
    case Step::PARALLEL:
      return "parallel";
    case Step::ORBIS:
      return "orbis";
    default:
      return "serial";
  }
}

// The invoking user.
struct Submitter {
  // Fields keep these defaults when the user database has no entry: an empty name, and /bin/sh as
  // the shell.
  std::string user;
  int uid = -1;
  std::string group;
  int gid = -1;
  std::string shell = "/bin/sh";
};

Submitter invoking_user() {
  Submitter who;
  // The real ids of the process, not the effective ones, decide who the submitter is.
  who.uid = static_cast<int>(getuid());
  who.gid = static_cast<int>(getgid());
  UserEntry entry = user_entry_of(getuid());
  if (entry.found) {
    who.user = entry.name;
    // The group of the user's database entry takes precedence over the process's current group,
    // and the group name looked up below follows whichever was chosen.
    who.gid = static_cast<int>(entry.gid);
    if (!entry.shell.empty()) who.shell = entry.shell;
  }
  bool group_found = false;
  std::string group = group_name_of(static_cast<gid_t>(who.gid), group_found);
  if (group_found) who.group = group;
  return who;
}

// Turns directives into steps. The caller first fills in the public fields, then calls apply for
// each directive in file order, then finish once. Directives change settings_; a queue directive
// makes a step from it at once. Each method returns 0, or -1 after the fault is reported through
// error_, and the caller must stop at the first -1.
class Builder {
 public:
  Builder(std::string file, QmError** error) : file_(std::move(file)), error_(error) {}

  // Everything of the call that the steps depend on.
  std::string submit_directory;
  std::string job_file;  // the job command file's absolute path on the submitting machine
  std::string submit_host;
  Submitter submitter;
  // The requirements of a step that gives none itself.
  std::string default_requirements;
  // Above 0 it makes $(jobid) and $(stepid) known in file names; together with schedd_host it also
  // numbers the job in finish.
  int job_number = 0;
  std::string schedd_host;
  // Taken once before parsing, so every startdate in the file is read against the same moment.
  long long now = 0;

  int apply(const Directive& directive);
  int queue(const Directive& directive);
  int finish(Job* job, const std::string& default_name);

 private:
  // Always returns -1, so a caller can report and leave in one statement.
  int fail(Message message, int line, const std::string& keyword, const std::string& value,
           const std::string& detail = std::string()) {
    report(error_, message, file_, line, keyword, value, detail);
    return -1;
  }
  int fail_at(Message message, int code, const std::string& value, const std::string& detail = std::string()) {
    const auto& [line, keyword] = settings_.origin[code];
    return fail(message, line, keyword, value, detail);
  }
  int apply_value(int code, const Directive& directive);
  int check_step(const Directive& queue_line);
  Step* make_step();

  // The name shown in messages, which finish also stores as an attribute of the job.
  std::string file_;
  QmError** error_;
  Settings settings_;
  std::vector<Step*> steps_;  // one reference each, handed to the job by finish
  // Filled only after a step is made, so a dependency can name earlier steps but neither its own
  // step nor a later one.
  std::set<std::string> step_names_;
  std::string job_name_;
  std::string cluster_list_;
  // Unlike most settings these gather: each directive adds a "local,remote" pair.
  std::vector<std::string> cluster_input_files_, cluster_output_files_;
  bool failed_ = false;

 public:
  ~Builder() {
    // Releases the steps of a parse that failed part way. After a successful finish the list is
    // empty and nothing is released twice.
    for (Step* step : steps_) step->rel_ref("qmparseM");
  }
};

int Builder::apply(const Directive& directive) {
  const KeyTabEntry* entry = find_marbek_keyword(directive.keyword.c_str());
  if (entry == nullptr || jcf_builder_only_keyword(entry->code)) {
    return fail(UNKNOWN_KEYWORD, directive.line, directive.keyword, "");
  }
  // A bare "queue" has no value, so it must leave here before the check for missing values.
  if (directive.queue) return queue(directive);
  // Reached only by a "queue" that the reader did not mark as a queue directive.
  if (entry->code == JCF_QUEUE) return fail(DIRECTIVE_MALFORMED, directive.line, directive.keyword, "\"queue\" takes no value");
  if (is_job_keyword(entry->code) && !steps_.empty()) {
    return fail(JOB_KEYWORD_AFTER_QUEUE, directive.line, directive.keyword, directive.value);
  }
  // An empty value is a fault and not a way to reset a keyword, so a setting carried over from an
  // earlier step can be replaced but not blanked.
  if (directive.value.empty()) return fail(MISSING_VALUE, directive.line, directive.keyword, "");
  if (apply_value(entry->code, directive) != 0) return -1;
  // Recorded only after the value was accepted, so origin lists exactly the keywords in effect.
  // check_step uses it both to tell what was given and to point at the right line.
  settings_.origin[entry->code] = {directive.line, directive.keyword};
  return 0;
}

// Checks one value and stores it. The helpers below return 0 or -1 like the method itself, so a
// case can return their result directly. Rules that involve several keywords are left to
// check_step, since the directives may come in any order before the "queue".
int Builder::apply_value(int code, const Directive& directive) {
  const std::string& value = directive.value;
  Settings& s = settings_;
  auto bad = [&](Message message, const std::string& detail = std::string()) {
    return fail(message, directive.line, directive.keyword, value, detail);
  };
  auto words = [&](std::initializer_list<Word> list, int& into, const char* names) {
    return word_value(value, list, into) ? 0 : bad(UNKNOWN_WORD, names);
  };
  auto yes_no = [&](bool& into) {
    int v = 0;
    if (!word_value(value, {{"yes", 1}, {"no", 0}}, v)) return bad(UNKNOWN_WORD, "yes, no");
    into = v != 0;
    return 0;
  };
  // Changes one bit and leaves the others as earlier directives set them.
  auto flag = [&](int bit) {
    bool on = false;
    if (yes_no(on) != 0) return -1;
    s.vars_flags = on ? (s.vars_flags | bit) : (s.vars_flags & ~bit);
    return 0;
  };
  // Both bounds are included, and the target is written only when the value passes.
  auto number = [&](int low, int high, int& into) {
    int v = 0;
    if (!parse_int(value, v) || v < low || v > high) return bad(NOT_A_NUMBER);
    into = v;
    return 0;
  };
  auto one_word = [&](std::string& into) {
    if (value.find_first_of(" \t") != std::string::npos) return bad(MALFORMED_VALUE, "it must be one word");
    into = value;
    return 0;
  };
  for (const TextKeyword& text : kTextKeywords) {
    if (text.code != code) continue;
    if (text.one_word) return one_word(s.*text.member);
    s.*text.member = value;
    return 0;
  }
  for (const LimitKeyword& limit : kLimitKeywords) {
    if (limit.code != code) continue;
    // The pair is filled by parse_limit, which also picks the message to report; NOT_A_SIZE is
    // only its starting value.
    std::int64_t hard = -1, soft = -1;
    Message fault = NOT_A_SIZE;
    if (!parse_limit(value, limit.time, hard, soft, fault)) return bad(fault);
    // The row's distance from the start of the table is the slot in limits.
    s.limits[&limit - kLimitKeywords] = LimitPair{hard, soft};
    return 0;
  }
  switch (code) {
    case JCF_JOB_NAME:
      return one_word(job_name_);
    case JCF_CLUSTER_LIST:
      cluster_list_ = value;
      return 0;
    case JCF_CLUSTER_INPUT_FILE:
    case JCF_CLUSTER_OUTPUT_FILE: {
      std::size_t comma = value.find(',');
      // Without a comma both halves are left empty, so the single test below refuses it. "a , b"
      // is stored as "a,b"; "a", "a," and "a,b,c" are all malformed.
      std::string_view local = comma == std::string::npos ? std::string_view() : trim(std::string_view(value).substr(0, comma));
      std::string_view remote = comma == std::string::npos ? std::string_view() : trim(std::string_view(value).substr(comma + 1));
      if (local.empty() || remote.empty() || remote.find(',') != std::string_view::npos) {
        return bad(MALFORMED_VALUE, "the form is local_file, remote_file");
      }
      (code == JCF_CLUSTER_INPUT_FILE ? cluster_input_files_ : cluster_output_files_)
          .push_back(std::string(local) + "," + std::string(remote));
      return 0;
    }
    case JCF_JOB_TYPE:
      return words({{"serial", Step::SERIAL}, {"parallel", Step::PARALLEL}, {"orbis", Step::ORBIS}}, s.mode, kModeWords);
    case JCF_ARGUMENTS:
      if (!quotes_balanced(value)) return bad(MALFORMED_VALUE, "a double quote is not closed");
      s.arguments = value;
      return 0;
    case JCF_ENVIRONMENT: {
      std::string detail;
      if (!parse_environment(value, environ, s.environment, detail)) return bad(MALFORMED_VALUE, detail);
      return 0;
    }
    case JCF_ENV_COPY: {
      int v = 0;
      return words({{"master", 0}, {"all", 1}}, v, "master, all");
    }
    case JCF_NOTIFICATION:
      return words({{"always", StepVars::NOTIFY_ALWAYS},
                    {"error", StepVars::NOTIFY_ERROR},
                    {"start", StepVars::NOTIFY_START},
                    {"never", StepVars::NOTIFY_NEVER},
                    {"complete", StepVars::NOTIFY_COMPLETE}},
                   s.notification, "always, error, start, never, complete");
    case JCF_HOLD:
      return words({{"user", StepVars::USER_HOLD}, {"system", StepVars::SYSTEM_HOLD}, {"usersys", StepVars::USERSYS_HOLD}},
                   s.hold, "user, system, usersys");
    case JCF_STARTDATE:
      if (!parse_startdate(value, now, s.start_date)) {
        return bad(MALFORMED_VALUE, "the form is MM/DD/YYYY HH:MM[:SS], the date or the time alone");
      }
      return 0;
    case JCF_USER_PRIORITY:
      return number(0, 100, s.user_priority);
    case JCF_STEP_NAME:
      if (!is_name(value)) return bad(MALFORMED_VALUE, "a step name is letters, digits and _, not starting with a digit");
      s.step_name = value;
      return 0;
    case JCF_REQUIREMENTS:
    case JCF_PREFERENCES:
      // Parsed now, so a bad expression is reported at its own line even if no "queue" follows.
      if (!expression_scans(code == JCF_REQUIREMENTS ? "REQUIREMENTS" : "PREFERENCES", value)) {
        return bad(EXPRESSION_NOT_PARSING);
      }
      (code == JCF_REQUIREMENTS ? s.requirements : s.preferences) = value;
      return 0;
    case JCF_IMAGE_SIZE: {
      std::int64_t kilobytes = 0;
      if (!parse_kilobytes(value, kilobytes)) return bad(NOT_A_SIZE);
      s.image_size = kilobytes;
      return 0;
    }
    case JCF_CHECKPOINT:
      return words({{"no", StepVars::CHECKPOINT_NO}, {"yes", StepVars::CHECKPOINT_YES}, {"interval", StepVars::CHECKPOINT_INTERVAL}},
                   s.checkpoint, "no, yes, interval");
    case JCF_RESTART:
      return flag(StepVars::RESTART);
    case JCF_RESTART_FROM_CKPT:
      return flag(StepVars::RESTART_FROM_CKPT);
    case JCF_RESTART_ON_SAME_NODES:
      return flag(StepVars::RESTART_ON_SAME_NODES);
    case JCF_NODE_USAGE:
      return words({{"shared", Step::SHARED}, {"not_shared", Step::NOT_SHARED}, {"slice_not_shared", Step::SLICE_NOT_SHARED}},
                   s.sharing, "shared, not_shared, slice_not_shared");
    case JCF_RESOURCES: {
      std::string detail;
      if (!parse_resources(value, s.resources, detail)) return bad(MALFORMED_VALUE, detail);
      return 0;
    }
    case JCF_NODE: {
      std::size_t comma = value.find(',');
      // Without a comma the count runs to the end of the text, so low is the whole value and high
      // copies it. "3" gives 3 to 3, "2,5" gives 2 to 5, ",4" gives 1 to 4, and "3," gives 3 to 3.
      // "0" is refused as a number and "5,2" as a maximum below the minimum.
      std::string low(trim(std::string_view(value).substr(0, comma)));
      std::string high = comma == std::string::npos ? low : std::string(trim(std::string_view(value).substr(comma + 1)));
      int min = 1, max = 0;
      if ((!low.empty() && (!parse_int(low, min) || min < 1)) || (!high.empty() && (!parse_int(high, max) || max < 1))) {
        return bad(NOT_A_NUMBER);
      }
      // A missing maximum means the minimum, and this must come before the comparison because max
      // still holds 0 here.
      if (high.empty()) max = min;
      if (max < min) return bad(MALFORMED_VALUE, "the maximum is below the minimum");
      s.node_min = min;
      s.node_max = max;
      return 0;
    }
    case JCF_TASKS_PER_NODE:
      return number(1, 1 << 20, s.tasks_per_node);
    case JCF_TOTAL_TASKS:
      return number(1, 1 << 20, s.total_tasks);
    case JCF_BLOCKING:
      if (equal_no_case(value, "unlimited")) {
        s.blocking_kind = StepVars::BLOCKING_UNLIMITED;
        s.blocking_factor = 0;
        return 0;
      }
      // The kind is switched only after the factor has passed, so a bad number leaves the earlier
      // kind in place.
      if (number(1, 1 << 20, s.blocking_factor) != 0) return -1;
      s.blocking_kind = StepVars::BLOCKING_FACTOR;
      return 0;
    case JCF_TASK_GEOMETRY: {
      std::string detail;
      if (!parse_geometry(value, s.geometry_groups, detail)) return bad(MALFORMED_VALUE, detail);
      s.geometry = value;
      return 0;
    }
    case JCF_NETWORK_MPI:
    case JCF_NETWORK_DEXI:
    case JCF_NETWORK_MPI_DEXI: {
      std::string detail;
      Network network;
      if (!parse_network(value, network, detail)) return bad(MALFORMED_VALUE, detail);
      s.networks[code] = network;
      return 0;
    }
    case JCF_LARGE_PAGE:
      return words({{"Y", StepVars::LARGE_PAGE_Y}, {"M", StepVars::LARGE_PAGE_M}, {"N", StepVars::LARGE_PAGE_N}},
                   s.large_page, "Y, M, N");
    case JCF_BULKXFER:
      return yes_no(s.bulkxfer);
    case JCF_RSET:
      if (word_value(value, {{"RSET_MCM_AFFINITY", StepVars::RSET_MCM_AFFINITY}, {"RSET_CONSUMABLE_CPUS", StepVars::RSET_CONSUMABLE_CPUS}},
                     s.rset_kind)) {
        // A predefined set has no name of its own; without this a name from an earlier rset
        // directive would go into the step along with the new kind.
        s.rset_name.clear();
        return 0;
      }
      if (!is_name(value)) return bad(MALFORMED_VALUE, "a resource set is RSET_MCM_AFFINITY, RSET_CONSUMABLE_CPUS or a name");
      s.rset_kind = StepVars::RSET_USER_DEFINED;
      s.rset_name = value;
      return 0;
    case JCF_MCM_AFFINITY_OPTIONS: {
      // Collected apart from the settings and copied at the end, so the directive replaces the
      // earlier options as a whole: a kind it leaves out goes back to not given.
      int chosen[3] = {StepVars::MCM_NOT_GIVEN, StepVars::MCM_NOT_GIVEN, StepVars::MCM_NOT_GIVEN};
      for (const std::string& option : split_words(value)) {
        int v = 0;
        if (!word_value(option, {{"mcm_mem_req", StepVars::MCM_MEM_REQ}, {"mcm_mem_pref", StepVars::MCM_MEM_PREF},
                                 {"mcm_mem_none", StepVars::MCM_MEM_NONE}, {"mcm_sni_req", StepVars::MCM_SNI_REQ},
                                 {"mcm_sni_pref", StepVars::MCM_SNI_PREF}, {"mcm_sni_none", StepVars::MCM_SNI_NONE},
                                 {"mcm_accumulate", StepVars::MCM_ACCUMULATE}, {"mcm_distribute", StepVars::MCM_DISTRIBUTE}},
                        v)) {
          return bad(UNKNOWN_WORD, "mcm_mem_req, mcm_mem_pref, mcm_mem_none, mcm_sni_req, mcm_sni_pref, mcm_sni_none, "
                                   "mcm_distribute, mcm_accumulate");
        }
        // Sorts the option into its slot by comparing enum values, which relies on the memory
        // options being numbered before the sni options and those before accumulate and
        // distribute. "mcm_mem_pref mcm_distribute" fills slots 0 and 2; "mcm_mem_req
        // mcm_mem_pref" hits slot 0 twice and fails.
        int kind = v <= StepVars::MCM_MEM_NONE ? 0 : v <= StepVars::MCM_SNI_NONE ? 1 : 2;
        if (chosen[kind] != StepVars::MCM_NOT_GIVEN) return bad(MALFORMED_VALUE, "two options of the same kind");
        chosen[kind] = v;
      }
      std::copy(std::begin(chosen), std::end(chosen), s.mcm);
      return 0;
    }
    case JCF_OB_SIZE:
      return number(1, 1 << 20, s.ob_size);
    case JCF_OB_SHAPE: {
      int dims[3] = {0, 0, 0};
      char tail = 0;
      // The extra %c detects text after the third number: "4x4x8" converts exactly three items,
      // "4x4" two and "4x4x8x2" four, so only the first is accepted.
      if (std::sscanf(value.c_str(), "%dx%dx%d%c", &dims[0], &dims[1], &dims[2], &tail) != 3 || dims[0] < 1 ||
          dims[1] < 1 || dims[2] < 1) {
        return bad(MALFORMED_VALUE, "the form is XxYxZ");
      }
      std::copy(std::begin(dims), std::end(dims), s.ob_shape);
      return 0;
    }
    case JCF_OB_ROTATE:
      return words({{"true", 1}, {"false", 0}}, s.ob_rotate, "true, false");
    case JCF_OB_CONNECTION:
      return words({{"torus", StepVars::OB_TORUS}, {"mesh", StepVars::OB_MESH}, {"prefer_torus", StepVars::OB_PREFER_TORUS}},
                   s.ob_connection, "torus, mesh, prefer_torus");
    case JCF_NUMBER: {
      int v = 0;
      return number(INT32_MIN, INT32_MAX, v);
    }
    default:
      // A keyword can be in the keyword table and still have no case here; it is then reported
      // just like an unknown one.
      return bad(UNKNOWN_KEYWORD);
  }
}

// The rules a step must meet as a whole, checked when its "queue" comes.
int Builder::check_step(const Directive& queue_line) {
  Settings& s = settings_;
  // Tested before the step is made, so a job can have kJcfMaxSteps steps but not one more.
  if (static_cast<int>(steps_.size()) >= kJcfMaxSteps) {
    return fail(TOO_MANY_STEPS, queue_line.line, queue_line.keyword, std::to_string(kJcfMaxSteps));
  }
  // The test waits for the "queue" because job_type may come after the keywords it governs. Since
  // origin carries over, a file that queues a parallel step with node set and then changes to
  // serial fails at the next "queue", with the line of the node directive.
  for (const auto& [code, origin] : s.origin) {
    if ((is_parallel_keyword(code) && s.mode != Step::PARALLEL) || (is_orbis_keyword(code) && s.mode != Step::ORBIS)) {
      return fail(WRONG_JOB_TYPE, origin.first, origin.second, mode_word(s.mode));
    }
  }
  auto given = [&](int code) { return s.origin.count(code) != 0; };
  // The two are different ways to fix the number of tasks, and make_step would otherwise silently
  // prefer total_tasks.
  if (given(JCF_TASKS_PER_NODE) && given(JCF_TOTAL_TASKS)) {
    return fail_at(KEYWORD_CONFLICT, JCF_TOTAL_TASKS, s.origin[JCF_TASKS_PER_NODE].second);
  }
  // A geometry already settles the nodes and the tasks on each, so none of the keywords that count
  // them may stand beside it.
  if (given(JCF_TASK_GEOMETRY)) {
    for (int other : {JCF_NODE, JCF_TASKS_PER_NODE, JCF_TOTAL_TASKS}) {
      if (given(other)) return fail_at(KEYWORD_CONFLICT, JCF_TASK_GEOMETRY, s.origin[other].second);
    }
  }
  // The value shown is rebuilt from the settings, because the directive's own text is not kept.
  if (given(JCF_BLOCKING) && !given(JCF_TOTAL_TASKS)) {
    return fail_at(MALFORMED_VALUE, JCF_BLOCKING, s.blocking_kind == StepVars::BLOCKING_UNLIMITED ? "unlimited" : std::to_string(s.blocking_factor),
                   "blocking needs total_tasks");
  }
  // Must match the default name make_step gives: the first step is "0", the second "1". It cannot
  // clash with a given name, which may not start with a digit.
  std::string name = s.step_name.empty() ? std::to_string(steps_.size()) : s.step_name;
  if (step_names_.count(name) != 0) return fail_at(DUPLICATE_STEP_NAME, JCF_STEP_NAME, name);
  if (!s.dependency.empty()) {
    if (!expression_scans("DEPENDENCY", s.dependency)) return fail_at(DEPENDENCY_NOT_PARSING, JCF_DEPENDENCY, s.dependency);
    for (const std::string& identifier : identifiers_of(s.dependency)) {
      // Constants of the dependency language rather than steps. Any other identifier must be the
      // name of a step already queued, in the same letter case.
      if (identifier == "CC_NOTRUN" || identifier == "CC_REMOVED" || identifier == "T" || identifier == "F") continue;
      if (step_names_.count(identifier) == 0) return fail_at(DEPENDENCY_UNKNOWN_STEP, JCF_DEPENDENCY, identifier);
    }
  }
  return 0;
}

// Builds a complete step from the current settings. It expects check_step to have passed and
// reports no faults itself. The step comes back with one reference held under "qmparseM", which
// belongs to the Builder until finish or the destructor releases it.
Step* Builder::make_step() {
  Settings& s = settings_;
  // The number is the count of steps before this one, so queue must add the step to steps_ only
  // after this call.
  const int number = static_cast<int>(steps_.size());
  Step* step = new Step;
  step->get_ref("qmparseM");
  step->setNumber(number);
  step->setName(s.step_name.empty() ? string(number) : string(s.step_name.c_str()));
  step->mode = s.mode;
  step->state = Step::IDLE;
  step->dependency = s.dependency.c_str();
  // The central manager holds a step back for its dependency only when this count is above 0:
  // the earlier steps the expression names (at least 1 for any dependency text).
  if (!s.dependency.empty()) {
    std::set<std::string> named;
    for (const std::string& identifier : identifiers_of(s.dependency)) {
      // A set, so a step named twice counts once: "(s1 == 0) || (s1 == 2)" gives 1. An expression
      // without step names, such as "T", would give 0 and is raised to 1 below.
      if (step_names_.count(identifier) != 0) named.insert(identifier);
    }
    step->dependency_count = std::max<int>(1, static_cast<int>(named.size()));
  }
  step->user_priority = s.user_priority;
  step->sharing = s.sharing;
  step->task_geometry = s.geometry.c_str();
  if (s.bulkxfer) step->flags |= Step::BULKXFER;

  // Files: initialdir from the submit directory, the others from initialdir.
  const bool explicit_executable = !s.executable.empty();
  // The executable is resolved from the submit directory, not from initialdir, and its text is not
  // expanded, as it is itself one of the names below. Without one the step runs the job command
  // file.
  const std::string executable = explicit_executable ? absolute(s.executable, submit_directory) : job_file;
  std::vector<std::pair<std::string, std::string>> names = {
      {"host", submit_host.substr(0, submit_host.find('.'))},
      {"domain", submit_host.find('.') == std::string::npos ? std::string() : submit_host.substr(submit_host.find('.') + 1)},
      {"user", submitter.user},
      {"executable", executable},
      {"base_executable", base_name(executable)},
  };
  // Without a job number these names stay out of the table, so "$(jobid)" remains in the file
  // names as written. With job 12 and the first step, "out.$(jobid).$(stepid)" becomes "out.12.0".
  if (job_number > 0) {
    names.push_back({"jobid", std::to_string(job_number)});
    names.push_back({"stepid", std::to_string(number)});
  }
  // Computed before the file lambda is used, since relative input, output and error names are
  // resolved against it.
  const std::string initialdir =
      s.initialdir.empty() ? submit_directory : absolute(expand(s.initialdir, names), submit_directory);
  auto file = [&](const std::string& given) {
    // The default has to be chosen here, because absolute returns an empty path unchanged.
    return given.empty() ? std::string("/dev/null") : absolute(expand(given, names), initialdir);
  };

  StepVars* vars = step->stepVars();
  vars->image_size = s.image_size;
  vars->job_class = s.job_class.c_str();
  vars->user_priority = s.user_priority;
  vars->account = s.account.c_str();
  vars->comment = s.comment.c_str();
  vars->group = s.group.c_str();
  vars->shell = (s.shell.empty() ? submitter.shell : s.shell).c_str();
  vars->initial_dir = initialdir.c_str();
  vars->input_file = file(s.input).c_str();
  vars->output_file = file(s.output).c_str();
  vars->error_file = file(s.error).c_str();
  vars->start_date = static_cast<int>(s.start_date);
  vars->checkpoint = static_cast<StepVars::checkpoint_type>(s.checkpoint);
  vars->ckpt_dir = s.ckpt_dir.c_str();
  vars->ckpt_execute_dir = s.ckpt_execute_dir.c_str();
  vars->ckpt_exec_dir_source = s.ckpt_execute_dir.empty() ? StepVars::CKPT_DIR_NOT_SET : StepVars::CKPT_DIR_FROM_JOB;
  vars->ckpt_file = s.ckpt_file.c_str();
  vars->flags = s.vars_flags;
  vars->hold = static_cast<StepVars::hold_type>(s.hold);
  vars->notification = static_cast<StepVars::notify_type>(s.notification);
  vars->notify_user = (s.notify_user.empty() ? submitter.user + "@" + submit_host : s.notify_user).c_str();
  for (const LimitKeyword& limit : kLimitKeywords) vars->*limit.vars = s.limits[&limit - kLimitKeywords];
  // Must follow the loop that fills in the limits, or it would record the value from before the
  // directive was applied.
  vars->original_wall_clock_limit = vars->wall_clock_limit;
  Vector<string> environment(0, 5);
  for (const std::string& entry : s.environment) environment.insert(string(entry.c_str()));
  vars->env_ref = std::make_unique<EnvRef>(environment);
  vars->ob_size = s.ob_size;
  std::copy(std::begin(s.ob_shape), std::end(s.ob_shape), vars->ob_shape);
  vars->ob_connection = s.ob_connection;
  vars->ob_partition = s.ob_partition.c_str();
  vars->ob_rotate = s.ob_rotate;
  vars->rset_kind = s.rset_kind;
  vars->rset_name = s.rset_name.c_str();
  vars->mcm_memory_affinity = s.mcm[0];
  vars->mcm_adapter_affinity = s.mcm[1];
  vars->mcm_task_allocation = s.mcm[2];
  vars->blocking_kind = s.blocking_kind;
  vars->blocking_factor = s.blocking_factor;
  // 0 when total_tasks is not given.
  vars->max_req_tasks = s.total_tasks;
  vars->large_page = s.large_page;

  // make_step looks protocols up with at(), which throws for an absent code. Each network keyword
  // that apply_value stores in networks therefore needs a row here.
  static const std::map<int, const char*> kProtocols = {
      {JCF_NETWORK_MPI, "MPI"}, {JCF_NETWORK_DEXI, "DEXI"}, {JCF_NETWORK_MPI_DEXI, "MPI_DEXI"}};
  if (s.mode == Step::PARALLEL) {
    for (const auto& [code, network] : s.networks) {
      AdapterReq* adapter = new AdapterReq;
      adapter->name = network.type.c_str();
      adapter->protocol = kProtocols.at(code);
      adapter->sharing = network.sharing;
      adapter->subsystem = network.subsystem;
      adapter->comm_level = network.comm_level;
      adapter->instances = network.instances;
      adapter->rcxt_blocks = network.rcxt_blocks;
      step->addAdapterReq(adapter);
    }
  }

  Node* node = new Node;
  node->requirements = (s.requirements.empty() ? default_requirements : s.requirements).c_str();
  node->preferences = s.preferences.c_str();
  // How the parallel counts come out, with node = 2: total_tasks = 8 gives 2 instances and a task
  // count of 8; adding blocking = 4 gives 8 instances with a count of 1; tasks_per_node = 4 gives
  // 2 instances with a count of 4. Geometry groups of two and one tasks give two nodes with counts
  // 2 and 1. Other modes have one task and leave the node's instance bounds alone.
  int parallel_tasks = 1;
  if (s.mode == Step::PARALLEL) {
    if (!s.geometry_groups.empty()) {
      // Each group is a node of its own on one machine, with the group's tasks (below).
      s.node_min = s.node_max = 1;
      parallel_tasks = static_cast<int>(s.geometry_groups.front().size());
    } else if (s.total_tasks > 0 && s.blocking_kind != StepVars::BLOCKING_UNSPECIFIED) {
      // Packing and blocking hand out single tasks: the total is the node's instance count.
      s.node_min = s.node_max = s.total_tasks;
      parallel_tasks = 1;
    } else if (s.total_tasks > 0) {
      parallel_tasks = s.total_tasks;
    } else if (s.tasks_per_node > 0) {
      parallel_tasks = s.tasks_per_node;  // the tasks of each node instance
    } else {
      parallel_tasks = 1;  // one task per node
    }
    node->min_instances = s.node_min;
    node->max_instances = s.node_max;
  }
  struct stat st {};
  // Rounded up to whole kilobytes: 1 byte counts as 1, 1025 bytes as 2. A file that cannot be
  // examined on this machine gives 0 and is not a fault, so the step is still made.
  const long long size_kb = stat(executable.c_str(), &st) == 0 ? (st.st_size + 1023) / 1024 : 0;
  // The node parameter hides the outer variable of the same name, so the task goes to the node
  // that is passed in. That matters for the extra geometry nodes below.
  auto add_task = [&](Node* node, int type, int instances, bool with_resources) {
    Task* task = new Task;
    task->parallel_type = type;
    task->num_tasks = instances;
    TaskVars* task_vars = task->taskVars();
    task_vars->executable = executable.c_str();
    task_vars->exec_args = s.arguments.c_str();
    task_vars->exec_base = base_name(executable).c_str();
    task_vars->exec_path = dir_name(executable).c_str();
    task_vars->exec_size = size_kb;
    // 1 when no executable was given, that is, when the path above is the job command file itself.
    task_vars->runs_job_text = explicit_executable ? 0 : 1;
    if (with_resources) {
      for (const ResourceAmount& resource : s.resources) task->addResourceReq(new QmResourceReq(resource.name.c_str(), resource.amount));
    }
    node->addTask(task);
  };
  if (s.mode == Step::PARALLEL) {
    // The master task carries no resources; they are requested on the parallel task only. It
    // exists just once, on the first node.
    add_task(node, Task::MASTER, 1, false);
    add_task(node, Task::PARALLEL, parallel_tasks, true);
  } else {
    add_task(node, Task::UNSPECIFIED, 1, true);
  }
  step->addNode(node);
  if (s.mode == Step::PARALLEL) {
    // Starts at 1 because group 0 became the first node above. The nodes are added in the order of
    // the groups, each with one instance and its own task count.
    for (size_t group = 1; group < s.geometry_groups.size(); ++group) {
      Node* other = new Node;
      other->requirements = node->requirements;
      other->preferences = node->preferences;
      other->min_instances = other->max_instances = 1;
      add_task(other, Task::PARALLEL, static_cast<int>(s.geometry_groups[group].size()), true);
      step->addNode(other);
    }
  }
  return step;
}

// Checks, makes and records a step. On a fault nothing is added, so the steps before it stay
// intact for the destructor to release.
int Builder::queue(const Directive& directive) {
  if (check_step(directive) != 0) return -1;
  Step* step = make_step();
  step_names_.insert(step->name().chars());
  steps_.push_back(step);
  // Everything carries into the next step but its name and its dependency.
  settings_.step_name.clear();
  settings_.dependency.clear();
  // The origins go with the values, so that origin never lists a keyword that is no longer in
  // effect.
  settings_.origin.erase(JCF_STEP_NAME);
  settings_.origin.erase(JCF_DEPENDENCY);
  return 0;
}

int Builder::finish(Job* job, const std::string& default_name) {
  if (steps_.empty()) return fail(NO_QUEUE, 0, "queue", "");
  job->setName(job_name_.empty() ? string(default_name.c_str()) : string(job_name_.c_str()));
  job->submit_host = submit_host.c_str();
  job->job_type = Job::BATCH;
  job->requested_cluster = cluster_list_.c_str();
  for (const std::string& pair : cluster_input_files_) job->cluster_input_files.insert(string(pair.c_str()));
  for (const std::string& pair : cluster_output_files_) job->cluster_output_files.insert(string(pair.c_str()));
  Credential* credential = job->credential();
  credential->user_name = submitter.user.c_str();
  credential->uid = submitter.uid;
  credential->group_name = submitter.group.c_str();
  credential->gid = submitter.gid;
  job->steps()->ordering = StepList::INDEPENDENT;
  // Both are needed: with the number alone the job stays unnumbered, although $(jobid) has already
  // been expanded in the steps.
  if (job_number > 0 && !schedd_host.empty()) {
    job->setNumber(job_number);
    job->setScheddHost(schedd_host.c_str());
  }
  int index = 0;
  for (Step* step : steps_) {
    // The position follows the order of the steps, so environments[i] belongs to step number i.
    job->environments[index++] = *step->stepVars()->env_ref->strings;
    job->steps()->addStep(step);
    // Released only after the job has the step; in the other order this could be the last
    // reference and destroy the step too early.
    step->rel_ref("qmparseM");
  }
  // The references are gone by now, so the list must be emptied or the destructor would release
  // them a second time.
  steps_.clear();
  job->add_attribute(kFileAttribute, Element::allocate_string(string(file_.c_str())));
  return 0;
}

// Asks for a machine like the submitting one, for example (Arch == "x86_64") && (OpSys ==
// "Linux"). If uname fails the text is empty, and a step without requirements of its own then has
// none.
std::string default_requirements_text() {
  struct utsname names {};
  if (uname(&names) != 0) return std::string();
  return std::string("(Arch == \"") + names.machine + "\") && (OpSys == \"" + names.sysname + "\")";
}

}  // namespace
}  // namespace jcf

// Reads the file, applies its directives and builds the job. Returns 0 with the job in *job, whose
// reference passes to the caller, or -1 with *job null and the fault reported through error. The
// reserved pointers must be null and flags must be 0.
int qmparseM(const char* path, Job** job, void* reserved_a, void* reserved_b, int /*caller_version*/, void* reserved_c,
             int job_number, const char* schedd_host, QmConfig* /*configuration*/, QmError** error, int flags,
             const char* submit_directory, const char* executable_name, int remote) {
  using namespace jcf;
  // Cleared before anything can fail, so each -1 return leaves a null job behind.
  if (job != nullptr) *job = nullptr;
  const bool from_stdin = executable_name != nullptr && std::strcmp(executable_name, "-") == 0;
  // The name used in messages. The text is always read from path; a given executable_name other
  // than "-" only replaces it in what the user sees.
  const std::string shown = path == nullptr ? std::string("(null)")
                            : executable_name != nullptr && !from_stdin ? std::string(executable_name)
                                                                        : std::string(path);
  if (path == nullptr || job == nullptr || reserved_a != nullptr || reserved_b != nullptr || reserved_c != nullptr ||
      flags != 0) {
    report(error, FILE_NOT_READABLE, shown, 0, "", "the call's arguments are not valid", "");
    return -1;
  }
  std::string text;
  std::string problem;
  bool too_large = false;
  long long size = 0;
  if (!read_file_text(path, text, problem, too_large, size)) {
    if (too_large) {
      report(error, FILE_TOO_LARGE, shown, 0, "", std::to_string(size), std::to_string(kJcfMaxFileBytes));
    } else {
      report(error, FILE_NOT_READABLE, shown, 0, "", problem, "");
    }
    return -1;
  }
  int nqs_line = 0;
  // Looked for before the directives are read, so such a file gets its own message instead of a
  // complaint about a malformed directive.
  if (has_nqs_directive(text, nqs_line)) {
    report(error, NQS_FILE, shown, nqs_line, "#@$", "", "");
    return -1;
  }
  std::vector<Directive> directives;
  int bad_line = 0;
  if (!read_directives(text, directives, bad_line, problem)) {
    std::size_t start = 0;
    for (int line = 1; line < bad_line && start != std::string::npos; ++line) {
      start = text.find('\n', start);
      if (start != std::string::npos) ++start;
    }
    std::string line_text = start == std::string::npos ? std::string() : text.substr(start, text.find('\n', start) - start);
    // Keeps the message short: at most 80 characters of the line are quoted, followed by dots.
    if (line_text.size() > 80) line_text = line_text.substr(0, 80) + "...";
    report(error, DIRECTIVE_MALFORMED, shown, bad_line, line_text, problem, "");
    return -1;
  }

  // The fields below must all be set before the first apply, because a "queue" makes its step at
  // once and reads them then.
  Builder builder(shown, error);
  char cwd[4096];
  // An empty submit_directory counts as not given. The current directory comes next, and "/" is
  // the last resort, so relative paths always have a base.
  builder.submit_directory = submit_directory != nullptr && *submit_directory != '\0' ? submit_directory
                             : getcwd(cwd, sizeof(cwd)) != nullptr                      ? cwd
                                                                                         : "/";
  // The file as the submitter named it: the executable of a step that runs the file's text.
  const std::string named = remote && executable_name != nullptr && !from_stdin ? executable_name : path;
  builder.job_file = absolute(named, builder.submit_directory);
  builder.submit_host = local_host_name().chars();
  builder.submitter = invoking_user();
  builder.default_requirements = default_requirements_text();
  builder.job_number = job_number;
  builder.schedd_host = schedd_host != nullptr ? schedd_host : "";
  builder.now = static_cast<long long>(time(nullptr));
  for (const Directive& directive : directives) {
    // On a fault the Builder's destructor releases the steps made so far.
    if (builder.apply(directive) != 0) return -1;
  }
  // Created only once all directives have passed. If finish fails, this holder drops the job and
  // the Builder drops the steps.
  ContextRef<Job> built(new Job, "qmparseM");
  // Used as the job's name when the file has no job_name: the last part of the file's path, or
  // "stdin".
  const std::string default_name = from_stdin ? std::string("stdin") : base_name(named);
  if (builder.finish(built.get(), default_name) != 0) return -1;
  // The whole text goes into the job, not only the directives; a step without an executable has
  // the job command file as its program.
  built->command_file = text.c_str();
  built->remote_submission = remote ? 1 : 0;
  *job = built.release();
  return 0;
}
