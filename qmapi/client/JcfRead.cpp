// Reading a job command file: the keyword table, the form of a file, its directives, and the
// parser's messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "JcfInternal.h"
#include "qm/CText.h"
#include "qm/JobCommandFile.h"
#include "qm/Log.h"
#include "qm/QmError.h"

// Turns the text of a job command file into directives and gives the keyword lookup and error
// texts that go with them. A file is read whole under a size bound, cut into physical lines, and
// each "# @" line, joined with its continuations, becomes one keyword and value, or a queue mark.
// The functions outside the namespace wrap these steps: one tells the form of a file, another
// turns the directives into an allocated list that has its own release function. Whether a keyword
// is known is not checked while directives are read; that takes a separate lookup in this table.
const KeyTabEntry keytab[] = {
    {nullptr, "job_name", JCF_JOB_NAME},
    {nullptr, "cluster_list", JCF_CLUSTER_LIST},
    {nullptr, "cluster_input_file", JCF_CLUSTER_INPUT_FILE},
    {nullptr, "cluster_output_file", JCF_CLUSTER_OUTPUT_FILE},
    {nullptr, "job_type", JCF_JOB_TYPE},
    {nullptr, "executable", JCF_EXECUTABLE},
    {nullptr, "arguments", JCF_ARGUMENTS},
    {nullptr, "input", JCF_INPUT},
    {nullptr, "output", JCF_OUTPUT},
    {nullptr, "error", JCF_ERROR},
    {nullptr, "initialdir", JCF_INITIALDIR},
    {nullptr, "shell", JCF_SHELL},
    {nullptr, "environment", JCF_ENVIRONMENT},
    {nullptr, "env_copy", JCF_ENV_COPY},
    {nullptr, "class", JCF_CLASS},
    {nullptr, "group", JCF_GROUP},
    {nullptr, "account_no", JCF_ACCOUNT_NO},
    {nullptr, "comment", JCF_COMMENT},
    {nullptr, "notify_user", JCF_NOTIFY_USER},
    {nullptr, "notification", JCF_NOTIFICATION},
    {nullptr, "hold", JCF_HOLD},
    {nullptr, "startdate", JCF_STARTDATE},
    {nullptr, "user_priority", JCF_USER_PRIORITY},
    {nullptr, "step_name", JCF_STEP_NAME},
    {nullptr, "dependency", JCF_DEPENDENCY},
    {nullptr, "requirements", JCF_REQUIREMENTS},
    {nullptr, "preferences", JCF_PREFERENCES},
    {nullptr, "cpu_limit", JCF_CPU_LIMIT},
    {nullptr, "core_limit", JCF_CORE_LIMIT},
    {nullptr, "data_limit", JCF_DATA_LIMIT},
    {nullptr, "file_limit", JCF_FILE_LIMIT},
    {nullptr, "stack_limit", JCF_STACK_LIMIT},
    {nullptr, "rss_limit", JCF_RSS_LIMIT},
    {nullptr, "job_cpu_limit", JCF_JOB_CPU_LIMIT},
    {nullptr, "wall_clock_limit", JCF_WALL_CLOCK_LIMIT},
    {nullptr, "ckpt_time_limit", JCF_CKPT_TIME_LIMIT},
    {nullptr, "image_size", JCF_IMAGE_SIZE},
    {nullptr, "checkpoint", JCF_CHECKPOINT},
    {nullptr, "restart", JCF_RESTART},
    {nullptr, "restart_from_ckpt", JCF_RESTART_FROM_CKPT},
    {nullptr, "restart_on_same_nodes", JCF_RESTART_ON_SAME_NODES},
    {nullptr, "ckpt_file", JCF_CKPT_FILE},
    {nullptr, "ckpt_dir", JCF_CKPT_DIR},
    {nullptr, "ckpt_execute_dir", JCF_CKPT_EXECUTE_DIR},
    {nullptr, "node_usage", JCF_NODE_USAGE},
    {nullptr, "resources", JCF_RESOURCES},
    {nullptr, "node", JCF_NODE},
    {nullptr, "tasks_per_node", JCF_TASKS_PER_NODE},
    {nullptr, "total_tasks", JCF_TOTAL_TASKS},
    {nullptr, "blocking", JCF_BLOCKING},
    {nullptr, "task_geometry", JCF_TASK_GEOMETRY},
    {nullptr, "network.mpi", JCF_NETWORK_MPI},
    {nullptr, "network.dexi", JCF_NETWORK_DEXI},
    {nullptr, "network.mpi_dexi", JCF_NETWORK_MPI_DEXI},
    {nullptr, "large_page", JCF_LARGE_PAGE},
    {nullptr, "bulkxfer", JCF_BULKXFER},
    {nullptr, "rset", JCF_RSET},
    {nullptr, "mcm_affinity_options", JCF_MCM_AFFINITY_OPTIONS},
    {nullptr, "ob_size", JCF_OB_SIZE},
    {nullptr, "ob_shape", JCF_OB_SHAPE},
    {nullptr, "ob_rotate", JCF_OB_ROTATE},
    {nullptr, "ob_partition", JCF_OB_PARTITION},
    {nullptr, "ob_connection", JCF_OB_CONNECTION},
    {nullptr, "number", JCF_NUMBER},
    {nullptr, "min_processors", JCF_MIN_PROCESSORS},
    {nullptr, "max_processors", JCF_MAX_PROCESSORS},
    {nullptr, "parallel_path", JCF_PARALLEL_PATH},
    {nullptr, "pvm_path", JCF_PVM_PATH},
    {nullptr, "task_per_node", JCF_TASK_PER_NODE},
    {nullptr, "queue_priority", JCF_QUEUE_PRIORITY},
    {nullptr, "partition", JCF_PARTITION},
    {nullptr, "queue", JCF_QUEUE},
};
// Counted from the rows, so a new keyword needs no second edit. The table has no closing row, and
// a walk over it must stop at this count.
const int MARBEK_KEYTAB_SIZE = sizeof(keytab) / sizeof(keytab[0]);

// Lookup ignores case because the keyword is lowered first, so "Job_Name" finds "job_name". The
// result points into the static table and must not be freed; null means a null or unknown keyword.
const KeyTabEntry* find_marbek_keyword(const char* keyword) {
  if (keyword == nullptr) return nullptr;
  // The table by lower-case native name, built once (thread-safe static initialisation).
  static const std::unordered_map<std::string, const KeyTabEntry*>* const by_name = [] {
    // The map is never deleted, so lookups made during program exit still find it alive.
    auto* names = new std::unordered_map<std::string, const KeyTabEntry*>;
    // The native names are stored as they stand in the table, while the search key is lower case.
    // A row with a capital letter in its name could never be found, and of two rows with the same
    // name the later one would win.
    for (const KeyTabEntry& entry : keytab) (*names)[entry.native_name] = &entry;
    return names;
  }();
  auto found = by_name->find(jcf::lower(keyword));
  return found == by_name->end() ? nullptr : found->second;
}

// Gives null whatever the name, without opening the file, so a caller cannot get entries for the
// NQS form.
MarbekEntry* read_nqs_file(const char*) { return nullptr; }

// A range test on the codes: it depends on their numeric order, not on the order of the table
// rows. A code given a value between these two bounds becomes builder-only without any change
// here.
int jcf_builder_only_keyword(int code) { return code >= JCF_MIN_PROCESSORS && code <= JCF_PARTITION ? 1 : 0; }

// Answers 1 for a line whose first non-blank character is '#' with no '@' as the next non-blank
// one. "# note" gives 1, "# @ class = a" gives 0, and so do an empty line and a plain script line.
// Leading blanks are skipped here, whereas directive_body wants the '#' in the first column.
int ckcommentln(const char* line) {
  if (line == nullptr) return 0;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '#') return 0;
  ++p;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == '@' ? 0 : 1;
}

// Accepts 1 to 64 characters, starting with a letter and going on with letters, digits or '_'. The
// separate test of the first character matters because is_name alone would let a leading '_'
// through.
int IsAValidConsumableResourceName(const char* name) {
  if (name == nullptr) return 0;
  std::string_view text(name);
  if (text.empty() || text.size() > 64 || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  return jcf::is_name(text) ? 1 : 0;
}

namespace jcf {
namespace {

// '\r' counts as a blank because lines are cut at '\n' only: in a file with CRLF line ends the
// '\r' stays on the line, and trimming removes it before the final '\' is looked for.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The text after "#", blanks, "@", blanks of a directive line; false for a script line.
bool directive_body(std::string_view line, std::string_view& body) {
  // The '#' must stand in the first column; an indented "# @" line is script text to this reader.
  // body is set only when the answer is true.
  if (line.empty() || line[0] != '#') return false;
  std::size_t k = 1;
  while (k < line.size() && is_blank(line[k])) ++k;
  if (k == line.size() || line[k] != '@') return false;
  ++k;
  while (k < line.size() && is_blank(line[k])) ++k;
  body = line.substr(k);
  return true;
}

// The physical lines of a text (without their line ends).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// number is the message's number in the catalogue, not its place in the array. The two part ways
// where 23 is left out: FILE_TOO_LARGE has index 22 but number 24. Rows must therefore follow the
// order of the Message enum, and a new message needs a row at the matching place.
struct MessageText {
  int number;
  const char* text;
  // The text names no line: it takes the program, the file, the value and the detail.
  bool file_only = false;
};

// Indexed by Message.
const MessageText kMessages[] = {
    {1, "%1$s: 4071-701 %2$s, line %3$d: \"%4$s\" is not a job command file keyword.\n"},
    {2, "%1$s: 4071-702 %2$s, line %3$d: the keyword \"%4$s\" needs a value.\n"},
    {3, "%1$s: 4071-703 %2$s, line %3$d: the value \"%5$s\" of the keyword \"%4$s\" is not a whole number in "
        "the allowed range.\n"},
    {4, "%1$s: 4071-704 %2$s, line %3$d: the value \"%5$s\" of the keyword \"%4$s\" is not a size (a number with "
        "b, kb, mb or gb, or unlimited).\n"},
    {5, "%1$s: 4071-705 %2$s, line %3$d: the value \"%5$s\" of the keyword \"%4$s\" is not a time "
        "([[HH:]MM:]SS, or unlimited).\n"},
    {6, "%1$s: 4071-706 %2$s, line %3$d: the soft limit of the keyword \"%4$s\" (\"%5$s\") is above its hard limit.\n"},
    {7, "%1$s: 4071-707 %2$s, line %3$d: the value \"%5$s\" of the keyword \"%4$s\" is not one of: %6$s.\n"},
    {8, "%1$s: 4071-708 %2$s, line %3$d: the value \"%5$s\" of the keyword \"%4$s\" is not valid: %6$s.\n"},
    {9, "%1$s: 4071-709 %2$s, line %3$d: the keyword \"%4$s\" is not valid for a %5$s job step.\n"},
    {10, "%1$s: 4071-710 %2$s, line %3$d: the job keyword \"%4$s\" must come before the first \"queue\".\n"},
    {11, "%1$s: 4071-711 %2$s: the job command file has no \"queue\" line.\n", true},
    {12, "%1$s: 4071-712 %2$s, line %3$d: the step name \"%5$s\" of the keyword \"%4$s\" is used by an earlier "
         "step.\n"},
    {13, "%1$s: 4071-713 %2$s, line %3$d: the keyword \"%4$s\" names \"%5$s\", which is not the name of an "
         "earlier step.\n"},
    {14, "%1$s: 4071-714 %2$s, line %3$d: the dependency \"%5$s\" of the keyword \"%4$s\" cannot be parsed.\n"},
    {15, "%1$s: 4071-715 %2$s, line %3$d: the expression \"%5$s\" of the keyword \"%4$s\" cannot be parsed.\n"},
    {16, "%1$s: 4071-716 %2$s, line %3$d: the class \"%5$s\" of the keyword \"%4$s\" is not configured.\n"},
    {17, "%1$s: 4071-717 %2$s, line %3$d: the group \"%5$s\" of the keyword \"%4$s\" is not configured.\n"},
    {18, "%1$s: 4071-718 %2$s, line %3$d: the keyword \"%4$s\": %5$s may not use %6$s.\n"},
    {19, "%1$s: 4071-719 %2$s, line %3$d: the keyword \"%4$s\" asks for %5$s, above the hard limit %6$s of the "
         "class.\n"},
    {20, "%1$s: 4071-720 %2$s, line %3$d: the keyword \"%4$s\": \"%5$s\" does not exist.\n"},
    {21, "%1$s: 4071-721 %2$s, line %3$d: the keyword \"%4$s\": \"%5$s\" is not a directory.\n"},
    {22, "%1$s: 4071-722 %2$s, line %3$d: \"%4$s\" is an NQS directive; NQS job command files are not "
         "supported.\n"},
    {24, "%1$s: 4071-724 %2$s: the job command file is %3$s bytes long; at most %4$s bytes are allowed.\n", true},
    {25, "%1$s: 4071-725 %2$s: the job command file cannot be read: %3$s.\n", true},
    {26, "%1$s: 4071-726 %2$s, line %3$d: the directive \"%4$s\" is malformed: %5$s.\n"},
    {27, "%1$s: 4071-727 %2$s, line %3$d: the keyword \"%4$s\" cannot be used together with \"%5$s\".\n"},
    {28, "%1$s: 4071-728 %2$s, line %3$d: the keyword \"%4$s\" starts more than %5$s job steps.\n"},
    {29, "%1$s: 4071-729 %2$s, line %3$d: the keyword \"%4$s\": \"%5$s\" is not a file the submitter may "
         "run.\n"},
};

}  // namespace

// Only the view shrinks; nothing is copied, so the result lives no longer than the text it was cut
// from. A text of blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (is_blank(text.front()) || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// Lines that are not directives are skipped but still counted. Reading stops at the first fault,
// and the directives found before it stay in the vector, so a caller must look at the answer
// before using them.
bool read_directives(std::string_view text, std::vector<Directive>& directives, int& bad_line, std::string& problem) {
  directives.clear();
  std::vector<std::string_view> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view body;
    if (!directive_body(lines[i], body)) continue;
    Directive directive;
    directive.line = static_cast<int>(i) + 1;
    std::string joined(trim(body));
    // A final '\' continues the directive on the next directive line.
    while (!joined.empty() && joined.back() == '\\') {
      // Only one '\' is removed, and the blanks before it go too, so the join has exactly one
      // blank: "arguments = a  \" followed by "# @ b" becomes "arguments = a b".
      joined.pop_back();
      joined = std::string(trim(joined));
      std::string_view next;
      // The next physical line must itself be a directive line; an empty line, a comment or the
      // end of the text in between is a fault, not a silent end of the directive.
      if (i + 1 >= lines.size() || !directive_body(lines[i + 1], next)) {
        bad_line = directive.line;
        problem = "a continuation is not followed by a directive line";
        return false;
      }
      ++i;
      joined += ' ';
      joined += trim(next);
      // Leaves the loop as soon as the bound is passed, so a long chain of continuations is not
      // gathered in full; the test after the loop then reports it.
      if (joined.size() > kJcfMaxDirectiveBytes) break;
    }
    if (joined.size() > kJcfMaxDirectiveBytes) {
      bad_line = directive.line;
      problem = "it is longer than " + std::to_string(kJcfMaxDirectiveBytes) + " bytes";
      return false;
    }
    // The first '=' separates the two parts, so a value may hold more of them: "environment = A=1"
    // gives the keyword "environment" and the value "A=1".
    std::size_t equal = joined.find('=');
    if (equal == std::string::npos) {
      // Without '=' only the word "queue", in any case, is accepted. An empty directive, "# @"
      // with nothing after it, ends here as a fault as well.
      if (!equal_no_case(trim(joined), "queue")) {
        bad_line = directive.line;
        problem = "it is neither \"queue\" nor \"keyword = value\"";
        return false;
      }
      directive.keyword = std::string(trim(joined));
      directive.queue = true;
    } else {
      directive.keyword = std::string(trim(std::string_view(joined).substr(0, equal)));
      directive.value = std::string(trim(std::string_view(joined).substr(equal + 1)));
      // An empty keyword is a fault of form, but an empty value is not: "class =" is passed on
      // with an empty value for the caller to judge.
      if (directive.keyword.empty()) {
        bad_line = directive.line;
        problem = "it has no keyword before \"=\"";
        return false;
      }
    }
    directives.push_back(std::move(directive));
  }
  return true;
}

// On false, either problem holds the reason or too_large is set and problem is left as it was, so
// callers must test too_large first. text may then hold part of the file.
bool read_file_text(const char* path, std::string& text, std::string& problem, bool& too_large, long long& size) {
  too_large = false;
  size = 0;
  // O_NONBLOCK: a FIFO named as the file must not hold the caller up; it is refused below.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    problem = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read below,
  // even if the path is changed meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
    close(fd);
    return false;
  }
  text.clear();
  char buffer[65536];
  while (true) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // A read interrupted by a signal before any byte arrived is tried again, not taken for a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      problem = std::strerror(errno);
      close(fd);
      return false;
    }
    if (n == 0) break;
    size += n;
    // The bound is applied to the bytes actually read, because a file can grow after fstat. The
    // chunk that passes it is not appended to the text.
    if (static_cast<std::size_t>(size) > kJcfMaxFileBytes) {
      too_large = true;
      // Reading stopped early, so size holds only the bytes seen so far; the size from fstat is
      // reported when it is larger.
      if (st.st_size > size) size = st.st_size;
      close(fd);
      return false;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

bool has_nqs_directive(std::string_view text, int& line) {
  std::vector<std::string_view> lines = lines_of(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The three characters must open the line without blanks between them. substr copes with
    // shorter lines, and line is left alone when nothing is found.
    if (lines[i].substr(0, 3) == "#@$") {
      line = static_cast<int>(i) + 1;
      return true;
    }
  }
  return false;
}

void report(QmError** error, Message message, const std::string& file, int line, const std::string& keyword,
            const std::string& value, const std::string& detail) {
  // A caller that passes no place for the error gets no message at all. Otherwise the object made
  // here belongs to the caller, and later reports are added to the same one.
  if (error == nullptr) return;
  if (*error == nullptr) *error = new QmError();
  const MessageText& text = kMessages[message];
  // The two calls differ because the third argument after the format's program and file is an int
  // line in one kind of text and a string in the other; a wrong file_only mark would make the
  // format read an argument of the wrong type.
  if (text.file_only) {
    (*error)->add(QmError::ERROR, kJcfMessageSet, text.number, text.text, dprintf_command(), file.c_str(),
                  value.c_str(), detail.c_str());
  } else {
    (*error)->add(QmError::ERROR, kJcfMessageSet, text.number, text.text, dprintf_command(), file.c_str(), line,
                  keyword.c_str(), value.c_str(), detail.c_str());
  }
  (*error)->setCode(-1);
}

}  // namespace jcf

int type_of_input_file(const char* file) {
  if (file == nullptr) return JCF_FORM_UNREADABLE;
  std::string text;
  std::string problem;
  bool too_large = false;
  long long size = 0;
  if (!jcf::read_file_text(file, text, problem, too_large, size)) {
    // A file above the bound counts as native although its text was not searched for NQS lines;
    // only a file that could not be read is called unreadable.
    return too_large ? JCF_FORM_NATIVE : JCF_FORM_UNREADABLE;
  }
  int line = 0;
  return jcf::has_nqs_directive(text, line) ? JCF_FORM_NQS : JCF_FORM_NATIVE;
}

// Gives null for every fault, and the line and problem found on the way are dropped; a caller that
// needs them must use the jcf functions. The list belongs to the caller and is released with
// free_marbek_list.
MarbekEntry* read_marbek_file(const char* file, int form, int flags) {
  if (file == nullptr || form != JCF_FORM_NATIVE || flags != 0) return nullptr;
  std::string text;
  std::string problem;
  bool too_large = false;
  long long size = 0;
  if (!jcf::read_file_text(file, text, problem, too_large, size)) return nullptr;
  std::vector<jcf::Directive> directives;
  int bad_line = 0;
  if (!jcf::read_directives(text, directives, bad_line, problem)) return nullptr;
  // One entry more than there are directives: calloc leaves it zero, and its null keyword ends the
  // list. A file without directives thus gives an empty list, not null.
  auto* list = static_cast<MarbekEntry*>(std::calloc(directives.size() + 1, sizeof(MarbekEntry)));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    list[i].keyword = strdupx(directives[i].keyword.c_str());
    // A null value marks a queue line, while "class =" gets an empty string, so the two can be
    // told apart.
    list[i].value = directives[i].queue ? nullptr : strdupx(directives[i].value.c_str());
    list[i].line = directives[i].line;
  }
  return list;
}

void free_marbek_list(MarbekEntry* list) {
  if (list == nullptr) return;
  // The walk ends at the first null keyword, so the list must keep its zeroed last entry. The null
  // value of a queue entry is fine, as free ignores null.
  for (MarbekEntry* entry = list; entry->keyword != nullptr; ++entry) {
    std::free(entry->keyword);
    std::free(entry->value);
  }
  std::free(list);
}
