// The accounting summary engine: reads history files (qm/HistoryFile.h) of finished jobs, selects
// their steps and either prints each selected step at once (the long form) or adds it to the
// summary lists, which display_lists prints as tables by section (user, group, class, ...) and
// report (resource usage, average, maximum and minimum throughput).
//
// The per-job routine `format` turns one Job of a record into a QM_job: the job's id, name, queue
// date, owner and Unix group, and per step its variables, completion code, dispatch and
// completion times and each machine's usages (with the dispatch usage's events when the start
// daemon kept them, ACCT = A_DETAIL). A SummaryEngine owns its lists; the procedural functions
// (qmsummary, display_lists) use one engine of the process, so that the calls for several files
// sum into one report. A command has one thread: nothing here locks anything.
//
// Layout, conversions and selection are recorded in docs/design.md ("Accounting summary").
#ifndef QM_SUMMARY_H
#define QM_SUMMARY_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qm/Status.h"

class Job;

// One usage event of a machine's dispatch: its number, text, time and the step's usage then.
struct QM_event {
  int event = 0;
  std::string text;
  int time = 0;
  RusageBlock step;
};

// One machine of a step: its name, the usage of the job's processes and of the starter there.
struct QM_machine {
  std::string name;
  RusageBlock job_usage;
  int job_extra = 0;
  RusageBlock starter_usage;
  int starter_extra = 0;
  std::vector<QM_event> events;
};

struct QM_step {
  int number = 0;
  std::string job_class;
  std::string group;
  std::string account;
  int completion_code = 0;
  int dispatch_time = 0;
  int completion_time = 0;
  std::vector<QM_machine> machines;
};

struct QM_job {
  std::string id;          // "<schedd host>.<number>"
  std::string schedd_host;
  int number = 0;
  std::string name;
  int queue_date = 0;
  std::string owner;       // the credential's user name
  std::string unix_group;  // the credential's group name
  std::vector<QM_step> steps;
};

// The library's per-job routine: fills the record from the job (earlier contents replaced); 0.
int format(Job* job, QM_job* record);
typedef int (*QM_format_function)(Job* job, QM_job* record);

// Report bits (the report set) and section bits (the section set).
enum QM_summary_report : int {
  QM_REPORT_NUMERIC = 1,
  QM_REPORT_RESOURCE = 2,
  QM_REPORT_AVGTHROUGHPUT = 4,
  QM_REPORT_MAXTHROUGHPUT = 8,
  QM_REPORT_MINTHROUGHPUT = 16,
};
enum QM_summary_section : int {
  QM_SECTION_USER = 1,
  QM_SECTION_GROUP = 2,
  QM_SECTION_CLASS = 4,
  QM_SECTION_ACCOUNT = 8,
  QM_SECTION_UNIXGROUP = 16,
  QM_SECTION_DAY = 32,
  QM_SECTION_WEEK = 64,
  QM_SECTION_MONTH = 128,
  QM_SECTION_JOBID = 256,
  QM_SECTION_JOBNAME = 512,
  QM_SECTION_ALLOCATED = 1024,
};
constexpr int QM_SUMMARY_VERSION = 210;
constexpr int QM_SUMMARY_DETAIL_MODE = 3;

// What selects a step: each given value (non-null) must match; dates in seconds, 0 no bound.
struct SummarySelection {
  const char* group = nullptr;
  const char* unixgroup = nullptr;
  const char* user = nullptr;
  const char* cls = nullptr;
  const char* alloc = nullptr;
  const char* allocLong = nullptr;
  const char* job = nullptr;
  int dates[4] = {0, 0, 0, 0};  // queue date from, to; completion time from, to

  bool selects(const QM_job& job, const QM_step& step) const;
};

class SummaryEngine {
 public:
  // Reads the file's records in order: the number of selected steps, or -1 with the reason in
  // error when the file cannot be opened or read. Long-form blocks are appended to out.
  int read(const std::string& path, QM_format_function fmt, int mode, const SummarySelection& selection,
           int reports, int sections, bool longForm, std::string& out, std::string& error);
  // Adds one job's selected steps (the long form appended to out instead): the number selected.
  int add(const QM_job& job, int mode, const SummarySelection& selection, bool longForm, std::string& out);
  // The tables of the sections and reports of the last read (or those given).
  std::string tables() const { return tables(reports_, sections_); }
  std::string tables(int reports, int sections) const;
  // The same text handed to the sink in pieces of about 64 KiB (so that a table of a million
  // jobs is never held whole).
  void write_tables(int reports, int sections, const std::function<void(const std::string&)>& sink) const;
  void clear();
  int reports() const { return reports_; }
  int sections() const { return sections_; }

  // The long-form block of one step.
  static std::string long_block(const QM_job& job, const QM_step& step, int mode);
  // A key of a date section ("MM/DD/YYYY" of the day or of its week's Sunday, "MM/YYYY"); empty
  // for time 0.
  static std::string day_key(int time);
  static std::string week_key(int time);
  static std::string month_key(int time);

 private:
  struct Totals {
    long long jobs = 0;
    long long steps = 0;
    long long job_cpu_usec = 0;
    long long starter_cpu_usec = 0;
    long long last_job = -1;  // the serial of the last job counted here
    long long dispatched = 0;
    long long queue_sum = 0, queue_max = 0, queue_min = 0;
    long long wall_sum = 0, wall_max = 0, wall_min = 0;
  };
  void count(Totals& totals, const QM_job& job, const QM_step& step, const QM_machine* only);
  static void table(int report, const char* section, const std::map<std::string, Totals>& rows,
                    const Totals& total, bool numeric, std::string& out,
                    const std::function<void(const std::string&)>& sink);

  std::map<std::string, Totals> lists_[11];
  Totals total_;
  long long job_serial_ = 0;
  int reports_ = QM_REPORT_RESOURCE;
  int sections_ = 15;
};

// The engine of the process: see the file comment. version must be QM_SUMMARY_VERSION (else -1).
// An empty file name reads the local machine's HISTORY. Failures print "%1$s: Unable to read the
// history file %2$s: %3$s\n" with the program's name.
int qmsummary(const char* file, QM_format_function fmt, int mode, const char* group, const char* unixgroup,
              const char* user, const char* cls, const char* alloc, const char* allocLong, const char* job,
              int reports, int sections, int dates[4], int version, int longForm);
// Prints the summary tables of the process's engine.
void display_lists();

// "MM/DD/YYYY" or "MM/DD/YY": "MMDDYY" over the first six characters of the 12-character buffer;
// all digits: seconds since 1970, all twelve as "MMDDYYhhmmss" of that local time. 0, or non-zero
// for any other value (buffer unchanged). key names the value (for the caller's message).
int get_start_date(const char* key, const char* value, char* buffer);
// The local time "MMDDYYhhmmss" (years 69-99 19yy, others 20yy) in seconds; -1 for a malformed
// text or an impossible date or time.
long time_cvt(const char* buffer);
// The local host's full name after its first dot (empty without one), cut to size - 1 characters.
void getDomain(char* buffer, size_t size);

#endif
