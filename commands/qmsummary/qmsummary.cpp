// qmsummary: summarises the accounting records of finished jobs in history files (the local
// machine's HISTORY by default, or the global files qmacctmrg writes): resource use and
// throughput by user, group, class, account, day, week, month, job and machine. The library's
// summary engine reads, selects, sums and prints (qm/Summary.h); this command turns its command
// line into the engine's arguments and calls it once per file.
//
//   qmsummary [-?] [-H] [-v] [-x] [-l] [-s <date> to <date>] [-e <date> to <date>] [-g <group>]
//             [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>]
//             [-c <class>] [-u <user>] [<filelist>]
//
// Exit status: 0 after -?, -H, -v and a summary (also an empty one); 1 after a usage error and
// when a history file cannot be read (the files after it are not read). A file is read with the
// caller's own rights: its permissions decide who may summarise it.
#include <getopt.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ToolFrame.h"
#include "qm/Summary.h"
#include "qm/Version.h"

using jobtools::kMessage;
using jobtools::Message;
using jobtools::say;

namespace {

constexpr int kSet = 16;

const Message kUsage = {
    kSet, 8,
    "%1$s: Usage: qmsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
    "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] "
    "[-c <class>] [-u <user>] [<filelist>]\n"};
const Message kDateForms = {kSet, 10, "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n"};
const Message kEmptyLine = {15, 6, "%1$s\n"};
const Message kOptionHelp = {
    kSet, 9,
    "Options:\n"
    " -?  Prints a one line usage statement.\n"
    " -H  Prints this extended help.\n"
    " -v  Prints the name of the command, release number, service level, service\n"
    "     level date and operating system used to build the command.\n"
    " -x  Adds each machine's resource usage counters and usage events to the long\n"
    "     form; needs \"ACCT = A_ON A_DETAIL\" in the Qmill_config file and matters\n"
    "     only with -l.\n"
    " -l  Prints every selected job step in long form instead of the summary tables.\n"
    " -s  Selects the jobs whose queue date lies in the range; a date is MM/DD/YYYY,\n"
    "     MM/DD/YY or a count of seconds since 1970, \"all\" leaves that end open.\n"
    " -e  Selects the job steps whose completion date lies in the range (as -s).\n"
    " -g  Selects the job steps of the group.\n"
    " -G  Selects the jobs of the UNIX group.\n"
    " -a  Selects the job steps that ran on the machine (allocated host).\n"
    " -r  Selects a report; may be repeated:\n"
    "       all            every report below\n"
    "       resource       jobs, steps and CPU time of the job and of the starter\n"
    "       throughput     avgthroughput, maxthroughput and minthroughput\n"
    "       avgthroughput  average queue time and wall clock time of the steps\n"
    "       maxthroughput  maximum queue time and wall clock time of the steps\n"
    "       minthroughput  minimum queue time and wall clock time of the steps\n"
    "       numeric        times in seconds instead of hours:minutes:seconds\n"
    "     The default is resource.\n"
    " -j  Selects the job host.jobid, the job id that qmsubmit reported.\n"
    " -d  Selects a section of the reports; may be repeated:\n"
    "       all            every section below\n"
    "       user           by the owner of the job\n"
    "       group          by the group of the step\n"
    "       class          by the class of the step\n"
    "       account        by the account number of the step\n"
    "       unixgroup      by the UNIX group of the owner\n"
    "       day            by the day the step completed\n"
    "       week           by the week (from Sunday) the step completed\n"
    "       month          by the month the step completed\n"
    "       jobid          by the job id\n"
    "       jobname        by the job name\n"
    "       allocated      by each machine the step ran on\n"
    "     The default is user, group, class and account.\n"
    " -c  Selects the job steps of the class.\n"
    " -u  Selects the jobs of the user.\n"
    " filelist  The history files to read; the default is the local history file.\n"
    "     qmacctmrg merges the history files of several schedd machines into one.\n"};
const Message kBadReport = {kSet, 4,
                            "%1$s: 4071-311 %2$s is not a valid option for the -r flag.\n"
                            "Valid options are: all, resource, throughput, avgthroughput,\n"
                            " minthroughput, maxthroughput, numeric.\n"};
const Message kBadSection = {kSet, 7,
                             "%1$s: 4071-318 %2$s is not a valid option for the -d flag.\n"
                             "Valid options are: all, user, group, class, account, unixgroup, day, week,\n"
                             " month, jobid, jobname, allocated.\n"};
const Message kMissingDate = {kSet, 5, "%1$s: 4071-312 Missing date for -s or -e flag\n"};
const Message kBadRange = {kSet, 6, "%1$s: 4071-313 The date range specified is not valid.\n"};
const Message kBadDate = {kSet, 80, "%1$s: 4071-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n"};

const char kOptions[] = "H?vxlg:G:u:c:a:j:r:d:e:s:";

struct Keyword {
  const char* word;
  int bits;
};
const Keyword kReports[] = {{"all", 31},           {"resource", 2},      {"throughput", 28}, {"avgthroughput", 4},
                            {"minthroughput", 16}, {"maxthroughput", 8}, {"numeric", 1}};
const Keyword kSections[] = {{"all", 2047}, {"user", 1},    {"group", 2},    {"class", 4},
                             {"account", 8}, {"unixgroup", 16}, {"day", 32},   {"week", 64},
                             {"month", 128}, {"jobid", 256}, {"jobname", 512}, {"allocated", 1024}};

template <class... Words>
void tell(const Message& message, Words... words) {
  dprintfx(kMessage, 0, message.set, message.number, message.text, MyName, words...);
}

void print_usage() {
  say(kUsage);
  say(kDateForms);
}

[[noreturn]] void usage(int status) {
  print_usage();
  exit(status);
}

void extended_usage() {
  say(kUsage);
  dprintfx(kMessage, 0, kEmptyLine.set, kEmptyLine.number, kEmptyLine.text, "");
  say(kOptionHelp);
  say(kDateForms);
}

// The keyword's bits ORed into the set; false for a word of no keyword.
template <size_t N>
bool set_flag(const Keyword (&table)[N], const char* word, int& set) {
  for (const Keyword& keyword : table) {
    if (strcasecmp(word, keyword.word) == 0) {
      set |= keyword.bits;
      return true;
    }
  }
  return false;
}

void set_report_flag(const char* word, int& reports) {
  if (set_flag(kReports, word, reports)) return;
  tell(kBadReport, word);
  exit(1);
}

void set_section_flag(const char* word, int& sections) {
  if (set_flag(kSections, word, sections)) return;
  tell(kBadSection, word);
  exit(1);
}

// Takes the word at optind out of the argument list (so getopt does not see it): the word.
const char* take_word(int& argc, char** argv) {
  const char* word = argv[optind];
  for (int i = optind; i < argc; ++i) argv[i] = argv[i + 1];
  --argc;
  return word;
}

// One date of a range in seconds ("all" 0), over a buffer preset to the day's start or end.
int range_date(const char* value, const char* preset) {
  if (strcmp(value, "all") == 0) return 0;
  char buffer[13];
  snprintf(buffer, sizeof buffer, "%s", preset);
  if (get_start_date("date", value, buffer) != 0) usage(1);
  long seconds = time_cvt(buffer);
  if (seconds < 0) {
    tell(kBadDate, "date", buffer);
    usage(1);
  }
  return static_cast<int>(seconds);
}

// -s or -e: the option's value, and after a following "to" the next word, as the two bounds.
void read_date_range(int& argc, char** argv, int* bounds) {
  bounds[0] = range_date(optarg, "000000000000");
  if (optind >= argc || argv[optind] == nullptr || strcmp(argv[optind], "to") != 0) return;
  take_word(argc, argv);
  if (optind >= argc || argv[optind] == nullptr || argv[optind][0] == '\0') {
    say(kMissingDate);
    usage(1);
  }
  bounds[1] = range_date(take_word(argc, argv), "000000235959");
  if (bounds[0] != 0 && bounds[1] != 0 && bounds[0] > bounds[1]) {
    say(kBadRange);
    usage(1);
  }
}

// A selection value of the command line: null when the option was not given.
struct Value {
  std::string text;
  bool given = false;
  void set(const char* value) {
    text = value;
    given = true;
  }
  const char* get() const { return given ? text.c_str() : nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  static char name[] = "qmsummary";
  MyName = name;
  const jobtools::ToolHooks hooks = {&usage, &extended_usage, nullptr};
  jobtools::ToolFrame frame(argc, argv, hooks, false);
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "-?", 2) == 0) {
      frame.standard_default();
      print_usage();
      frame.finish(0);
    }
  }

  int mode = 2;
  int longForm = 0;
  int reports = 0;
  int sections = 0;
  int dates[4] = {0, 0, 0, 0};
  Value group, unixgroup, user, cls, alloc, allocLong, job;
  opterr = 0;
  for (int letter; (letter = getopt(argc, argv, kOptions)) != -1;) {
    int quiet = 0;
    switch (letter) {
      case 'H':
      case 'v':
        frame.getopt_standard_option(letter, quiet);
        break;
      case 'x':
        mode = 3;
        break;
      case 'l':
        longForm = 1;
        break;
      case 'g':
        group.set(optarg);
        break;
      case 'G':
        unixgroup.set(optarg);
        break;
      case 'u':
        user.set(optarg);
        break;
      case 'c':
        cls.set(optarg);
        break;
      case 'j':
        job.set(optarg);
        break;
      case 'a': {
        alloc.set(optarg);
        char domain[1024];
        getDomain(domain, sizeof domain);
        allocLong.set((std::string(optarg) + "." + domain).c_str());
        break;
      }
      case 'r':
        set_report_flag(optarg, reports);
        break;
      case 'd':
        set_section_flag(optarg, sections);
        break;
      case 's':
        read_date_range(argc, argv, &dates[0]);
        break;
      case 'e':
        read_date_range(argc, argv, &dates[2]);
        break;
      default:
        frame.standard_default();
        usage(1);
    }
  }
  if (reports == 0) reports = QM_REPORT_RESOURCE;
  if (sections == 0) sections = QM_SECTION_USER | QM_SECTION_GROUP | QM_SECTION_CLASS | QM_SECTION_ACCOUNT;

  std::vector<const char*> files;
  for (int i = optind; i < argc; ++i) files.push_back(argv[i]);
  if (files.empty() || files[0][0] == '\0') files.assign(1, "");
  for (const char* file : files) {
    int selected = qmsummary(file, &format, mode, group.get(), unixgroup.get(), user.get(), cls.get(), alloc.get(),
                             allocLong.get(), job.get(), reports, sections, dates, QM_SUMMARY_VERSION, longForm);
    if (selected < 0) frame.finish(1);
  }
  if (!longForm) display_lists();
  frame.finish(0);
}
