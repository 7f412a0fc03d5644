// What the job command file reader, builder and verifier share: the directive reader over a text,
// the messages of the parser and the value parsers. Internal to qmapi_client; std types.
#ifndef QMAPI_CLIENT_JCFINTERNAL_H
#define QMAPI_CLIENT_JCFINTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qm/Stanzas.h"
#include "qm/StepVars.h"

class QmError;

namespace jcf {

// One directive: its keyword as written, its value (trimmed; continuations joined with one blank),
// whether it is "queue", and the line of its first physical line.
struct Directive {
  std::string keyword;
  std::string value;
  bool queue = false;
  int line = 0;
};

// Reads the directives of a native file's text. false with the line and the problem of the first
// fault: a directive above the bound, a continuation that no directive line follows, a directive
// that is neither "queue" nor "keyword = value".
bool read_directives(std::string_view text, std::vector<Directive>& directives, int& bad_line, std::string& problem);
// The whole file (at most the bound). false with errno's text, or with too_large set and the size.
bool read_file_text(const char* path, std::string& text, std::string& problem, bool& too_large, long long& size);
// Whether the text holds an NQS directive line ("#@$"), and the first such line.
bool has_nqs_directive(std::string_view text, int& line);

// The parser's messages (catalogue set kJcfMessageSet). A text takes, in this order, the program,
// the file, the line, the keyword, the value, a detail, and uses a leading run of them (no gaps);
// the texts that name no line (NO_QUEUE, FILE_TOO_LARGE, FILE_NOT_READABLE)
// take the program, the file, the value, the detail.
constexpr int kJcfMessageSet = 3;
enum Message {
  UNKNOWN_KEYWORD,
  MISSING_VALUE,
  NOT_A_NUMBER,
  NOT_A_SIZE,
  NOT_A_TIME,
  SOFT_ABOVE_HARD,
  UNKNOWN_WORD,
  MALFORMED_VALUE,
  WRONG_JOB_TYPE,
  JOB_KEYWORD_AFTER_QUEUE,
  NO_QUEUE,
  DUPLICATE_STEP_NAME,
  DEPENDENCY_UNKNOWN_STEP,
  DEPENDENCY_NOT_PARSING,
  EXPRESSION_NOT_PARSING,
  CLASS_NOT_CONFIGURED,
  GROUP_NOT_CONFIGURED,
  USER_REFUSED,
  LIMIT_ABOVE_CLASS,
  EXECUTABLE_MISSING,
  INITIALDIR_NOT_DIRECTORY,
  NQS_FILE,
  FILE_TOO_LARGE,
  FILE_NOT_READABLE,
  DIRECTIVE_MALFORMED,
  KEYWORD_CONFLICT,
  TOO_MANY_STEPS,
  EXECUTABLE_NOT_RUNNABLE,
};

// Adds the message (severity 1) to *error, making the error object when it is null.
void report(QmError** error, Message message, const std::string& file, int line, const std::string& keyword,
            const std::string& value, const std::string& detail);

// --- Value parsers: each answers false when the text is not of its form ---------------------------
std::string_view trim(std::string_view text);
std::string lower(std::string_view text);
bool equal_no_case(std::string_view a, std::string_view b);
// Words separated by blanks or commas.
std::vector<std::string> split_words(std::string_view text);
bool parse_int(std::string_view text, int& value);
// Letters, digits and '_', not starting with a digit.
bool is_name(std::string_view text);

// A limit "hard[,soft]" or "unlimited" of times ([[HH:]MM:]SS) or sizes (b, kb, mb, gb; bytes by
// default); soft defaults to hard; -1 is none. fault is NOT_A_TIME, NOT_A_SIZE or SOFT_ABOVE_HARD.
bool parse_limit(std::string_view text, bool time, std::int64_t& hard, std::int64_t& soft, Message& fault);
// A size in kilobytes (plain numbers are kilobytes; b, kb, mb, gb convert, rounding up).
bool parse_kilobytes(std::string_view text, std::int64_t& kilobytes);
// "MM/DD/YYYY HH:MM[:SS]", either order, or one of the two: the local time it names.
bool parse_startdate(std::string_view text, long long now, long long& when);
// "{(0,1) (2)}": the groups of task ids; every id 0..n-1 exactly once.
bool parse_geometry(std::string_view text, std::vector<std::vector<int>>& groups, std::string& detail);

// A network statement's parts.
struct Network {
  std::string type;
  int sharing = 0;     // AdapterReq::SHARED
  int subsystem = 0;   // AdapterReq::IP
  int comm_level = 1;  // AdapterReq::AVERAGE
  int instances = 1;   // -1: max
  int rcxt_blocks = 0;
};
bool parse_network(std::string_view text, Network& network, std::string& detail);

// "Name(amount[ unit]) ...": memory amounts in megabytes.
struct ResourceAmount {
  std::string name;
  long long amount = 0;
};
bool parse_resources(std::string_view text, std::vector<ResourceAmount>& resources, std::string& detail);

// The environment statement applied to the submitter's environment: the "NAME=value" entries.
bool parse_environment(std::string_view text, char** submitter, std::vector<std::string>& entries,
                       std::string& detail);

// The limit keywords: the step variable each sets and the class stanza's limit it may not pass.
struct LimitKeyword {
  int code;
  const char* name;
  bool time;
  LimitPair StepVars::*vars;
  const QmStanzaLimit& (QmClassStanza::*class_limit)() const;
};
extern const LimitKeyword kLimitKeywords[9];

// The name attribute of the Job under which the builder leaves the file's name for the messages
// of the verifier (not a step name: ':' cannot stand in one).
constexpr const char* kFileAttribute = "jcf:file";

}  // namespace jcf

#endif
