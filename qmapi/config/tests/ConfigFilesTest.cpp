// The keyword file and the administration file: values, precedence and the one message of a
// malformed file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Configuration.h"
#include "ScratchDir.h"

using qm_config::BuiltIns;
using qm_config::ResolvedKeyword;
using qm_config::Sources;

namespace {

// Fixed values keep the expected texts independent of the machine and account that run the tests.
// host and hostname differ on purpose: $(host) gives "node7" and $(hostname) gives
// "node7.example.org".
BuiltIns test_builtins() {
  BuiltIns b;
  b.host = "node7";
  b.hostname = "node7.example.org";
  b.domain = "example.org";
  b.home = "/home/qmill";
  b.user = "qmill";
  return b;
}

// A keyword file and an administration file in a scratch directory; the keyword file names the
// administration file first, so the cases only write what they test.
struct Files {
  ScratchDir dir;
  std::string config;

  explicit Files(const std::string& keywords, const std::string& admin = "") {
    std::string admin_path = dir.write("Qmill_admin", admin);
    config = dir.write("Qmill_config", "ADMIN_FILE = " + admin_path + "\n" + keywords);
  }
  // The caller supplies out and error, and some tests below pass the same Sources to a second
  // read.
  bool read(Sources& out, std::string& error) const {
    return qm_config::read_sources("test", config, test_builtins(), out, error);
  }
};

// Null means that the keyword has no resolved entry, which is the case for an unknown name and for
// a known keyword with neither a definition nor a default.
const ResolvedKeyword* resolved(const Sources& s, const char* name) { return s.resolved.find(name); }

// Expands the keyword at the moment of the call, from the definitions of the files and the
// built-in names. A keyword without a value gives "", so this helper does not tell an unset
// keyword from an empty one; resolved() does that.
std::string effective(const Sources& s, const char* name) {
  std::string v;
  qm_config::effective_text(s.keywords, s.builtins, name, v);
  return v;
}

struct TextCase {
  const char* what;
  std::string file;
  const char* keyword;
  std::string expected;
};

// Covers how a value's text comes about: trimming, continuation, precedence and $(NAME). With
// SPOOL = /sp alone, HISTORY becomes "/sp/history" because its default refers to SPOOL; without a
// definition of SPOOL, $(SPOOL) takes SPOOL's own default. In "$$(host)" the first dollar is not
// followed by a parenthesis and stays, giving "$node7".
TEST(KeywordFile, TextValues) {
  const TextCase cases[] = {
      {"plain", "MAIL = /usr/lib/sendmail\n", "MAIL", "/usr/lib/sendmail"},
      {"blanks trimmed", "   LOG   =    /var/log/q   \n", "LOG", "/var/log/q"},
      {"comments and blank lines", "# a comment\n\n  # indented\nSPOOL = /s\n", "SPOOL", "/s"},
      {"continuation", "QMILL_ADMIN = alice \\\n   bob \\\n carol\n", "QMILL_ADMIN", "alice bob carol"},
      {"later wins", "SPOOL = /one\nSPOOL = /two\n", "SPOOL", "/two"},
      {"keywords ignore case", "spool = /lower\n", "SPOOL", "/lower"},
      {"$(hostname)", "LOG = /logs/$(hostname)\n", "LOG", "/logs/node7.example.org"},
      {"$(host) $(domain) $(user) $(home)", "X = $(host)|$(domain)|$(user)|$(home)\n", "X",
       "node7|example.org|qmill|/home/qmill"},
      {"an earlier keyword", "RELEASEDIR = /opt/q\nBIN = $(RELEASEDIR)/bin2\n", "BIN", "/opt/q/bin2"},
      {"an earlier keyword, any case", "top = /t\nEXECUTE = $(TOP)/x\n", "EXECUTE", "/t/x"},
      {"a known keyword's default", "HISTORY = $(SPOOL)/h\n", "HISTORY", "/var/qmill/spool/h"},
      {"a lone dollar stays", "X = cost$5 $ (not)\n", "X", "cost$5 $ (not)"},
      {"no shell, no command substitution", "X = `id` $(host) $$(host)\n", "X", "`id` node7 $node7"},
      {"unknown keywords are kept", "MY_OWN_SETTING = 42\n", "MY_OWN_SETTING", "42"},
      {"default with its keyword set", "RELEASEDIR = /opt/q\n", "STARTER", "/opt/q/bin/Qmill_starter"},
      {"default of a default", "SPOOL = /sp\n", "HISTORY", "/sp/history"},
      {"reservation history under the spool", "SPOOL = /sp\n", "RESERVATION_HISTORY", "/sp/reservation_history"},
      {"no save-log directory", "", "SAVELOG_DIR", ""},
      {"default referring to an unset keyword is empty", "", "STARTER", ""},
      {"empty value", "JOB_PROLOG =\n", "JOB_PROLOG", ""},
      {"value with '='", "X = a=b\n", "X", "a=b"},
      {"last line without a newline", "SPOOL = /s\nLOG = /l", "LOG", "/l"},
      {"continuation at the end of the file", "QMILL_ADMIN = alice \\", "QMILL_ADMIN", "alice"},
      {"carriage returns trimmed", "SPOOL = /crlf\r\n", "SPOOL", "/crlf"},
  };
  for (const TextCase& c : cases) {
    // A new pair of files and a new Sources per case, so no definition carries over to the next
    // one.
    Files f(c.file);
    Sources s;
    std::string error;
    ASSERT_TRUE(f.read(s, error)) << c.what << ": " << error;
    EXPECT_EQ(effective(s, c.keyword), c.expected) << c.what;
  }
}

// Looks at the number a value is parsed into; an empty file tests the default. Units multiply by
// 1024, so "2 mb" is 2 * 1024 * 1024 = 2097152. The words of ACCT combine into one number, 0x3 for
// "A_ON A_DETAIL" and 0x9 for "A_RES, A_ON", with a blank or a comma between them.
TEST(KeywordFile, TypedValues) {
  struct Case {
    const char* file;
    const char* keyword;
    long long number;
  } cases[] = {
      {"POLLING_FREQUENCY = 9\n", "POLLING_FREQUENCY", 9},
      {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL = -4\n", "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", -4},
      {"", "NEGOTIATOR_STREAM_PORT", 9614},
      {"", "RESTARTS_PER_HOUR", 12},
      {"MAX_STARTD_LOG = 2 mb\n", "MAX_STARTD_LOG", 2LL * 1024 * 1024},
      {"MAX_STARTD_LOG = 3KB\n", "MAX_STARTD_LOG", 3 * 1024},
      {"MAX_STARTD_LOG = 1gb\n", "MAX_STARTD_LOG", 1024LL * 1024 * 1024},
      {"MAX_STARTD_LOG = 4096\n", "MAX_STARTD_LOG", 4096},
      {"", "MAX_MASTER_LOG", 64LL * 1024 * 1024},
      {"MACHINE_AUTHENTICATE = yes\n", "MACHINE_AUTHENTICATE", 1},
      {"MACHINE_AUTHENTICATE = FALSE\n", "MACHINE_AUTHENTICATE", 0},
      {"MACHINE_AUTHENTICATE = 1\n", "MACHINE_AUTHENTICATE", 1},
      {"", "PUBLISH_OBITUARIES", 1},
      {"SCHEDULER_TYPE = BACKFILL\n", "SCHEDULER_TYPE", 1},
      {"SCHEDULER_TYPE = gang\n", "SCHEDULER_TYPE", 0},
      {"SCHEDULER_TYPE = 7\n", "SCHEDULER_TYPE", 7},
      {"ACCT = A_ON A_DETAIL\n", "ACCT", 0x3},
      {"ACCT = A_RES, A_ON\n", "ACCT", 0x9},
      {"ACCT = A_OFF\n", "ACCT", 0},
      {"", "ACCT", 0},
      {"PREEMPTION_SUPPORT = no_adapter\n", "PREEMPTION_SUPPORT", 3},
      {"", "RESERVATION_PREEMPTION", 0},
      {"RESERVATION_PREEMPTION = true\n", "RESERVATION_PREEMPTION", 1},
      {"", "RESERVATION_PREEMPTION_METHOD", 1},
      {"RESERVATION_PREEMPTION_METHOD = su\n", "RESERVATION_PREEMPTION_METHOD", 0},
      {"RESERVATION_PREEMPTION_METHOD = UH\n", "RESERVATION_PREEMPTION_METHOD", 4},
      {"RESERVATION_PREEMPTION_METHOD = 2\n", "RESERVATION_PREEMPTION_METHOD", 2},
  };
  for (const auto& c : cases) {
    Files f(c.file);
    Sources s;
    std::string error;
    ASSERT_TRUE(f.read(s, error)) << c.file << error;
    const ResolvedKeyword* r = resolved(s, c.keyword);
    // Cases with an empty file get here too: a keyword that has a default is resolved without
    // being defined.
    ASSERT_NE(r, nullptr) << c.keyword;
    EXPECT_EQ(r->value.number, c.number) << c.file;
  }
}

// Every known keyword holds what param would give it: a definition of either file (marked defined)
// or its default, expanded against the files' definitions, parsed in the keyword's form; looked
// up by any spelling of its name.
TEST(KeywordFile, EveryKeywordResolvesToItsEffectiveText) {
  ScratchDir dir;
  std::string admin = dir.write("admin", "");
  // The global file's LOCAL_CONFIG line leads to this file. Its lower-case spool has to override
  // the global SPOOL, so HISTORY, which is not defined, resolves through its default to
  // "/local/spool/history".
  dir.write("local", "spool = /local/spool\nMAX_STARTD_LOG = 3kb\n");
  std::string global = dir.write("global", "ADMIN_FILE = " + admin + "\nRELEASEDIR = /opt/q\nSPOOL = /global\n" +
                                               "Polling_Frequency = 9\nLOCAL_CONFIG = " + dir.path() + "/local\n");
  Sources s;
  std::string error;
  ASSERT_TRUE(qm_config::read_sources("test", global, test_builtins(), s, error)) << error;
  for (const qm_config::Spec& spec : qm_config::keyword_specs()) {
    const qm_config::Definition* definition = s.keywords.find(spec.name);
    const ResolvedKeyword* r = resolved(s, qm_config::upper(spec.name).c_str());
    // Neither a definition nor a default: such a keyword must have no entry at all, not an empty
    // one.
    if (definition == nullptr && !spec.has_default) {
      EXPECT_EQ(r, nullptr) << spec.name;
      continue;
    }
    ASSERT_NE(r, nullptr) << spec.name;
    // Compares addresses, so the loop has to take spec by reference; a copy would have an address
    // of its own and fail.
    EXPECT_EQ(r->spec, &spec) << spec.name;
    EXPECT_EQ(r->defined, definition != nullptr) << spec.name;
    qm_config::Typed expected;
    std::string problem;
    // Works the expected value out a second time, from the effective text through parse_typed, and
    // compares it with what read_sources stored. Text, number and words are compared because the
    // kind of the keyword decides which of them carries the value.
    ASSERT_TRUE(qm_config::parse_typed(spec.kind, spec.name, effective(s, std::string(spec.name).c_str()), expected, problem))
        << spec.name << ": " << problem;
    EXPECT_EQ(r->value.text, expected.text) << spec.name;
    EXPECT_EQ(r->value.number, expected.number) << spec.name;
    EXPECT_EQ(r->value.words, expected.words) << spec.name;
  }
  struct Case {
    const char* spelling;
    const char* text;
    bool defined;
  } cases[] = {
      {"SPOOL", "/local/spool", true},         {"Spool", "/local/spool", true},
      {"history", "/local/spool/history", false}, {"starter", "/opt/q/bin/Qmill_starter", false},
      {"POLLING_frequency", "9", true},        {"max_startd_log", "3kb", true},
      {"NEGOTIATOR_STREAM_PORT", "9614", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective(s, c.spelling), c.text) << c.spelling;
    // defined is about the files, not about having a value: HISTORY has a text here but no
    // definition.
    EXPECT_EQ(s.keywords.find(c.spelling) != nullptr, c.defined) << c.spelling;
    EXPECT_EQ(qm_config::find_keyword(c.spelling), qm_config::find_keyword(qm_config::upper(c.spelling)))
        << c.spelling;
    // Needed beside the comparison above, which two null results would pass as well.
    EXPECT_NE(qm_config::find_keyword(c.spelling), nullptr) << c.spelling;
  }
  EXPECT_EQ(resolved(s, "MAX_STARTD_LOG")->value.number, 3 * 1024);
}

// The file-system marks: "low,high", sizes in bytes (a plain number too) or inode counts.
TEST(KeywordFile, MarkRanges) {
  // The low mark is expected in value.number and the high one in value.soft. "512 , 2 kb" gives
  // 512 and 2048: the plain number is in bytes, and blanks are accepted around the comma and
  // before the unit. Equal marks are accepted, and a keyword that is not set has 0 for both.
  struct Case {
    const char* file;
    const char* keyword;
    long long low, high;
  } cases[] = {
      {"", "FS_SIZE_SUSPEND", 0, 0},
      {"", "FS_INODE_TERMINATE", 0, 0},
      {"FS_SIZE_SUSPEND = 4mb,8mb\n", "FS_SIZE_SUSPEND", 4LL << 20, 8LL << 20},
      {"FS_SIZE_NOTIFY = 512 , 2 kb\n", "FS_SIZE_NOTIFY", 512, 2048},
      {"FS_SIZE_TERMINATE = 3gb,3gb\n", "FS_SIZE_TERMINATE", 3LL << 30, 3LL << 30},
      {"FS_INODE_NOTIFY = 500,800\n", "FS_INODE_NOTIFY", 500, 800},
  };
  for (const auto& c : cases) {
    Files f(c.file);
    Sources s;
    std::string error;
    ASSERT_TRUE(f.read(s, error)) << c.file << error;
    const ResolvedKeyword* r = resolved(s, c.keyword);
    ASSERT_NE(r, nullptr) << c.keyword;
    EXPECT_EQ(r->value.number, c.low) << c.file;
    EXPECT_EQ(r->value.soft, c.high) << c.file;
  }
}

// Blanks and commas both separate words, and an empty place between two commas makes no word:
// "alice, bob  carol,,dave" gives four. In a PREEMPT_CLASS rule "all" becomes type 0 and "enough"
// type 1, and the entries keep the order of the line.
TEST(KeywordFile, ListsAndRules) {
  Files f("QMILL_ADMIN = alice, bob  carol,,dave\n"
          "START_CLASS.medium = small<2 allclasses<4\n"
          "PREEMPT_CLASS.large = all:small enough:medium\n"
          "NEGOTIATOR_LOADAVG_INCREMENT = 0.25\n");
  Sources s;
  std::string error;
  ASSERT_TRUE(f.read(s, error)) << error;
  EXPECT_EQ(resolved(s, "QMILL_ADMIN")->value.words, (std::vector<std::string>{"alice", "bob", "carol", "dave"}));
  // A reference into s, which has to stay alive and unread-into while the checks use it.
  const auto& start = resolved(s, "START_CLASS.MEDIUM")->value.start_class;
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[0].name, "small");
  EXPECT_EQ(start[0].limit, 2);
  EXPECT_EQ(start[1].name, "allclasses");
  EXPECT_EQ(start[1].limit, 4);
  const auto& preempt = resolved(s, "PREEMPT_CLASS.LARGE")->value.preempt_class;
  ASSERT_EQ(preempt.size(), 2u);
  EXPECT_EQ(preempt[0].name, "small");
  EXPECT_EQ(preempt[0].type, 0);
  EXPECT_EQ(preempt[1].name, "medium");
  EXPECT_EQ(preempt[1].type, 1);
  EXPECT_DOUBLE_EQ(resolved(s, "NEGOTIATOR_LOADAVG_INCREMENT")->value.real, 0.25);
}

// The resolved keywords are found by any spelling of their names: known keywords (defined or by
// their defaults) and the START_CLASS and PREEMPT_CLASS rules of each class.
TEST(KeywordFile, ResolvedKeywordsAreFoundInAnyCase) {
  // MY_OWN is read without an error but gets no resolved entry, since it is not a known keyword.
  // The absent names also show that the whole name has to match: one letter less or more than
  // POLLING_FREQUENCY finds nothing, and neither does the bare prefix "START_CLASS.".
  Files f("start_class.Medium = small<2\nPreempt_Class.big = all:small\npolling_frequency = 3\nMY_OWN = 1\n");
  Sources s;
  std::string error;
  ASSERT_TRUE(f.read(s, error)) << error;
  struct Case {
    const char* spelling;
    const char* text;  // null: absent
  } cases[] = {
      {"START_CLASS.MEDIUM", "small<2"}, {"Start_Class.medium", "small<2"}, {"PREEMPT_CLASS.BIG", "all:small"},
      {"preempt_class.BIG", "all:small"}, {"START_CLASS.BIG", nullptr},    {"START_CLASS.", nullptr},
      {"POLLING_FREQUENCY", "3"},        {"Polling_Frequency", "3"},       {"max_master_log", "64mb"},
      {"RELEASEDIR", nullptr},           {"MY_OWN", nullptr},              {"POLLING_FREQUENC", nullptr},
      {"POLLING_FREQUENCYY", nullptr},   {"", nullptr},
  };
  for (const Case& c : cases) {
    const ResolvedKeyword* r = resolved(s, c.spelling);
    // A null text means that the lookup itself must give null; the continue keeps the checks below
    // from dereferencing it.
    if (c.text == nullptr) {
      EXPECT_EQ(r, nullptr) << c.spelling;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.spelling;
    EXPECT_EQ(r->value.text, c.text) << c.spelling;
  }
  // at(0) throws on an empty list, which gtest reports as a failure of this test, where [0] would
  // be undefined.
  EXPECT_EQ(resolved(s, "start_class.medium")->value.start_class.at(0).limit, 2);
  EXPECT_EQ(resolved(s, "preempt_class.big")->value.preempt_class.at(0).name, "small");
}

// A third field names the victims' method; without it the method is suspend (0).
TEST(KeywordFile, PreemptClassMethods) {
  // "enough:low:vacate" splits into type 1, class "low" and method 1. The methods run from 0 for
  // suspend to 4 for user_hold, the same numbers that preemptMethodName is tested with, and their
  // words are accepted in upper case too.
  struct Case {
    const char* entry;
    int type;
    int method;
  } cases[] = {
      {"enough:low:vacate", 1, 1}, {"all:low", 0, 0},          {"all:low:suspend", 0, 0},
      {"all:low:REMOVE", 0, 2},    {"enough:low:system_hold", 1, 3}, {"enough:low:user_hold", 1, 4},
  };
  for (const Case& c : cases) {
    Files f(std::string("PREEMPT_CLASS.high = ") + c.entry + "\n");
    Sources s;
    std::string error;
    ASSERT_TRUE(f.read(s, error)) << c.entry << error;
    const auto& preempt = resolved(s, "PREEMPT_CLASS.HIGH")->value.preempt_class;
    ASSERT_EQ(preempt.size(), 1u) << c.entry;
    EXPECT_EQ(preempt[0].name, "low") << c.entry;
    EXPECT_EQ(preempt[0].type, c.type) << c.entry;
    // The victims' method is kept in the entry's value field.
    EXPECT_EQ(preempt[0].value, c.method) << c.entry;
  }
}

TEST(KeywordFile, LocalConfigIsReadAfterTheGlobalFile) {
  // Files writes a single keyword file, and this case needs two, with the scratch directory's path
  // inside the global one.
  ScratchDir dir;
  std::string admin = dir.write("admin", "");
  // LOG is expanded with the SPOOL of this file, so it becomes "/local/spool/log" and not a path
  // under "/global/spool".
  dir.write("node7.local", "SPOOL = /local/spool\nLOG = $(SPOOL)/log\n");
  std::string global = dir.write("global", "ADMIN_FILE = " + admin + "\nSPOOL = /global/spool\nEXECUTE = /x\n" +
                                               "LOCAL_CONFIG = " + dir.path() + "/$(host).local\n");
  Sources s;
  std::string error;
  ASSERT_TRUE(qm_config::read_sources("test", global, test_builtins(), s, error)) << error;
  // The path is recorded after expansion, with $(host) replaced by "node7".
  EXPECT_EQ(s.local_config_file, dir.path() + "/node7.local");
  EXPECT_EQ(effective(s, "SPOOL"), "/local/spool");
  EXPECT_EQ(effective(s, "LOG"), "/local/spool/log");
  // EXECUTE stands in the global file alone: the local file overrides single keywords and does not
  // replace the whole set.
  EXPECT_EQ(effective(s, "EXECUTE"), "/x");
}

// A LOCAL_CONFIG that names no existing file is not an error, unlike an ADMIN_FILE that cannot be
// found, which MissingFilesAreReported covers.
TEST(KeywordFile, MissingLocalConfigIsSkipped) {
  Files f("LOCAL_CONFIG = /nonexistent/$(host).local\nSPOOL = /g\n");
  Sources s;
  std::string error;
  ASSERT_TRUE(f.read(s, error)) << error;
  EXPECT_EQ(effective(s, "SPOOL"), "/g");
}

TEST(KeywordFile, ExpansionIsBoundedInLength) {
  // Each line doubles the text: the 20th would be 2 MiB.
  std::string lines = "A0 = xxxxxxxxxxxxxxxx\n";
  // Each name refers twice to the one before it, so Ak stands for 2^k copies of A0: A3 for 8
  // copies, A19 for 524288. The file itself stays short, and only a bound on the expanded text can
  // stop the growth.
  for (int k = 1; k < 20; ++k) lines += "A" + std::to_string(k) + " = $(A" + std::to_string(k - 1) + ")$(A" +
                                        std::to_string(k - 1) + ")\n";
  Files f(lines);
  Sources s;
  std::string error;
  EXPECT_FALSE(f.read(s, error));
  EXPECT_NE(error.find("after expansion"), std::string::npos) << error;
}

// Holds the text of both files, though a case puts its bad line in just one of them; in_admin
// tells which file the message must name.
struct BadCase {
  const char* what;
  std::string keywords;
  std::string admin;
  int line;          // in the file named by in_admin
  bool in_admin;
  const char* fragment;
};

TEST(MalformedFiles, OneMessageNamingFileAndLine) {
  // Keyword-file lines count from 2: line 1 names the administration file.
  const BadCase cases[] = {
      {"no '='", "SPOOL = /s\nJUST_A_WORD\n", "", 3, false, "no \"=\""},
      {"bad name", "2BAD = x\n", "", 2, false, "not a keyword name"},
      {"bad number", "POLLING_FREQUENCY = five\n", "", 2, false, "not a whole number"},
      {"number too big", "NEGOTIATOR_INTERVAL = 99999999999\n", "", 2, false, "not a whole number"},
      {"bad boolean", "\nRQV_ENABLED = perhaps\n", "", 3, false, "not true or false"},
      {"bad size", "MAX_STARTD_LOG = 12 parsecs\n", "", 2, false, "not a size"},
      {"mark range without a high end", "FS_SIZE_NOTIFY = 4mb\n", "", 2, false, "not a range low,high of sizes"},
      {"inode marks with a unit", "FS_INODE_NOTIFY = 1kb,2kb\n", "", 2, false, "not a range low,high of whole"},
      {"low mark above the high mark", "FS_SIZE_SUSPEND = 8mb,4mb\n", "", 2, false,
       "FS_SIZE_SUSPEND: the low mark 8mb is above the high mark 4mb"},
      {"unknown $(NAME)", "LOG = $(NOWHERE)/log\n", "", 2, false, "unknown name"},
      {"unset keyword without default", "BIN = $(RELEASEDIR)/bin\n", "", 2, false, "unknown name"},
      {"unterminated $(", "LOG = $(SPOOL/log\n", "", 2, false, "unterminated"},
      {"bad expression", "START = (LoadAvg < &&\n", "", 2, false, "not a valid expression"},
      {"bad MACHPRIO", "MACHPRIO = 0 - \n", "", 2, false, "not a valid expression"},
      {"bad scheduler", "SCHEDULER_TYPE = FASTEST\n", "", 2, false, "scheduler type"},
      {"bad reservation preempt method", "RESERVATION_PREEMPTION_METHOD = pause\n", "", 2, false, "preempt method"},
      {"reservation preempt method above 4", "RESERVATION_PREEMPTION_METHOD = 5\n", "", 2, false,
       "\"5\" is not a preempt method"},
      {"bad reservation preemption switch", "RESERVATION_PREEMPTION = often\n", "", 2, false, "true or false"},
      {"three boot images", "ORBIS_BOOT_IMAGES = cn.img io.img rd.img\n", "", 2, false, "is not four words"},
      {"a partition size below 0", "ORBIS_MIN_PARTITION_SIZE = -32\n", "", 2, false, "\"-32\" is below 0"},
      {"bad accounting word", "ACCT = A_ON A_MAYBE\n", "", 2, false, "A_MAYBE"},
      {"bad debug flag", "STARTD_DEBUG = D_ALWAYS D_NONSENSE\n", "", 2, false, "D_NONSENSE"},
      {"floating resource without an amount", "FLOATING_RESOURCES = Licenses(ALL)\n", "", 2, false,
       "needs an amount"},
      {"floating resource without an amount, keyword in lower case", "floating_resources = Seats(2) Keys(ALL)\n", "",
       2, false, "\"Keys(ALL)\": a floating resource needs an amount"},
      {"bad START_CLASS", "START_CLASS.x = small<\n", "", 2, false, "class<number"},
      {"bad PREEMPT_CLASS", "PREEMPT_CLASS.x = some:small\n", "", 2, false, "all:class"},
      {"bad PREEMPT_CLASS method", "PREEMPT_CLASS.x = enough:low:pause\n", "", 2, false, "enough:low:pause"},
      {"empty PREEMPT_CLASS method", "PREEMPT_CLASS.x = enough:low:\n", "", 2, false, ":vacate"},
      {"continued bad line", "POLLING_FREQUENCY = 5 \\\n 6\n", "", 2, false, "not a whole number"},
      {"unknown admin key", "", "[class batch]\nmax_jobs = 4\nmax_jobz = 5\n", 3, true, "max_jobz"},
      {"open section header", "", "[machine node1\ncentral_manager = true\n", 1, true, "not closed"},
      {"unknown section type", "", "[robot r2d2]\n", 1, true, "not a section header"},
      {"header without a name", "", "[class]\n", 1, true, "not a section header"},
      {"key outside a section", "", "max_jobs = 3\n", 1, true, "outside any section"},
      {"no '=' in a section", "", "[user bob]\nmaxjobs\n", 2, true, "no \"=\""},
      {"bad value in a section", "", "[user bob]\nmaxqueued = lots\n", 2, true, "not a whole number"},
      {"bad limit", "", "[class c]\nwall_clock_limit = 1:xx\n", 2, true, "not a limit"},
      {"bad resources", "", "[machine m]\nresources = Cpus(4\n", 2, true, "Name(amount|ALL)"},
      {"bad central_manager", "", "[machine m]\ncentral_manager = sometimes\n", 2, true, "alternate"},
      {"bad expression in a machine", "", "[machine m]\nSTART = ((1)\n", 2, true, "not a valid expression"},
      {"bad pool name", "", "[pool deep]\n", 1, true, "not a number"},
      {"substanza of a user", "", "[user bob : class x]\n", 1, true, "substanza"},
      {"unknown $(NAME) in a section", "", "[class c]\nckpt_dir = $(NOPE)\n", 2, true, "unknown name"},
      {"the word all as a cluster", "", "[cluster all]\n", 1, true, "\"all\" is not a cluster name"},
      {"a path as a cluster", "", "[cluster ../b]\n", 1, true, "is not a cluster name"},
      {"unknown cluster key", "", "[cluster b]\nhosts = h1\n", 2, true, "\"hosts\" is not a key of a cluster"},
  };
  for (const BadCase& c : cases) {
    Files f(c.keywords, c.admin);
    Sources s;
    std::string error;
    // EXPECT_ lets the remaining cases run after one that was wrongly accepted; its error is then
    // empty, and the two checks below fail as well.
    EXPECT_FALSE(f.read(s, error)) << c.what;
    std::string file = c.in_admin ? f.dir.file("Qmill_admin") : f.config;
    std::string where = file + ", line " + std::to_string(c.line) + ": ";
    // rfind with position 0 can match only at the very start, so this tests for a prefix: nothing
    // may stand before the file name.
    EXPECT_EQ(error.rfind(where, 0), 0u) << c.what << ": " << error;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.what << ": " << error;
  }
}

TEST(MalformedFiles, MissingFilesAreReported) {
  Sources s;
  std::string error;
  EXPECT_FALSE(qm_config::read_sources("test", "/nonexistent/Qmill_config", test_builtins(), s, error));
  // A file that cannot be read has no line to report, so the check asks just for its path in the
  // message.
  EXPECT_NE(error.find("/nonexistent/Qmill_config"), std::string::npos);

  ScratchDir dir;
  // The keyword file itself is readable here; reading fails one step later, at the administration
  // file that it names.
  std::string config = dir.write("c", "ADMIN_FILE = /nonexistent/admin\n");
  EXPECT_FALSE(qm_config::read_sources("test", config, test_builtins(), s, error));
  EXPECT_NE(error.find("/nonexistent/admin"), std::string::npos);
}

TEST(AdminFile, SectionsKeysAndSubstanzas) {
  Files f("", "# the classes\n"
              "[class batch]\n"
              "max_jobs = 10\n"
              "[class batch : user alice]\n"
              "maxjobs = 2\n"
              "[CLASS batch]\n"
              "priority = $(host)0\n"   // not a number: "node70"
              "\n");
  Sources s;
  std::string error;
  EXPECT_FALSE(f.read(s, error));  // priority must be a number
  // The later [Class batch] header, in another case, continues the same section, so batch ends up
  // with both MAX_JOBS and PRIORITY. The substanza for alice keeps its own keys inside that
  // section.
  Files g("", "[class batch]\nmax_jobs = 10\n[class batch : user alice]\nMaxJobs = 2\n"
              "[Class batch]\npriority = 5\n[machine node1]\nSTART = LoadAvg < 2\nclass = a a b\n");
  ASSERT_TRUE(g.read(s, error)) << error;
  // The sections are grouped by a number for their type: 2 holds the classes, 6 the machines and,
  // in the next test, 9 the users. Finding one class here also shows that nothing of it was split
  // off by the repeated header.
  const auto& classes = s.admin.sections.at(2);
  ASSERT_EQ(classes.size(), 1u);
  const auto& batch = classes.at("batch");
  // Keys are stored in upper case whatever the file's spelling, so MaxJobs is found below as
  // MAXJOBS.
  EXPECT_EQ(batch.keys.at("MAX_JOBS").value.number, 10);
  EXPECT_EQ(batch.keys.at("PRIORITY").value.number, 5);
  EXPECT_EQ(batch.substanzas.at("alice").keys.at("MAXJOBS").value.number, 2);
  EXPECT_EQ(s.admin.machine_order, (std::vector<std::string>{"node1"}));
  // START is kept as a parsed expression, so what counts is that expr is not null.
  EXPECT_NE(s.admin.sections.at(6).at("node1").keys.at("START").value.expr, nullptr);
}

// A key given again, in whatever case and under a repeated header too, takes the later line's
// value; it is kept under its key's own name.
TEST(AdminFile, AKeyGivenAgainTakesTheLaterValue) {
  struct Case {
    const char* admin;
    int type;
    const char* section;
    const char* substanza;  // null: the section itself
    const char* key;
    long long number;
  } cases[] = {
      {"[class c]\nmax_jobs = 1\nMAX_JOBS = 2\n", 2, "c", nullptr, "MAX_JOBS", 2},
      {"[machine m]\nmax_starters = 3\nMax_Starters = 4\n", 6, "m", nullptr, "MAX_STARTERS", 4},
      {"[machine m]\npolling_frequency = 3\n[machine m]\nPOLLING_FREQUENCY = 9\n", 6, "m", nullptr,
       "POLLING_FREQUENCY", 9},
      {"[user u]\nmaxqueued = 5\nMAXQUEUED = -1\n", 9, "u", nullptr, "MAXQUEUED", -1},
      {"[class c : user u]\nmaxidle = 1\n[class c : user u]\nMaxIdle = 7\n", 2, "c", "u", "MAXIDLE", 7},
  };
  for (const Case& c : cases) {
    Files f("", c.admin);
    Sources s;
    std::string error;
    ASSERT_TRUE(f.read(s, error)) << c.admin << error;
    // A pointer, because the next line may move it on to a substanza. at() throws when the section
    // does not exist, so a wrong type number ends the test and does not create an empty section.
    const qm_config::RawSection* section = &s.admin.sections.at(c.type).at(c.section);
    if (c.substanza != nullptr) section = &section->substanzas.at(c.substanza);
    // Two spellings of a key have to end up as one entry; with a second entry the number below
    // might come from the earlier line.
    ASSERT_EQ(section->keys.size(), 1u) << c.admin;
    EXPECT_EQ(section->keys.at(c.key).value.number, c.number) << c.admin;
  }
  Files bad("", "[class c]\nmax_jobs = 1\nMAX_JOBS = lots\n");
  Sources s;
  std::string error;
  EXPECT_FALSE(bad.read(s, error));
  EXPECT_NE(error.find("line 3: MAX_JOBS: \"lots\" is not a whole number"), std::string::npos) << error;
}

// A header expands $(NAME) as body lines do: one administration file names "this machine" on
// every machine; an unknown name is the line's error.
TEST(AdminFile, HeadersExpandNames) {
  // The built-in host is "node7", so the header reads as [machine node7], and both machine_order
  // and the section's name hold the expanded form.
  Files f("", "[machine $(host)]\nmax_starters = 2\n");
  Sources s;
  std::string error;
  ASSERT_TRUE(f.read(s, error)) << error;
  EXPECT_EQ(s.admin.machine_order, (std::vector<std::string>{"node7"}));
  EXPECT_EQ(s.admin.sections.at(6).at("node7").keys.at("MAX_STARTERS").value.number, 2);
  Files g("", "[machine node1]\n[machine $(nosuch)]\n");
  EXPECT_FALSE(g.read(s, error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

}  // namespace
