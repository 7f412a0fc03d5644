// The accounting summary engine (qm/Summary.h). Times in the records are seconds since 1970;
// CPU sums are kept in microseconds and shown in whole seconds.
#include "qm/Summary.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qm/ApiProcess.h"
#include "qm/ClientText.h"
#include "qm/Config.h"
#include "qm/Credential.h"
#include "qm/DebugFlags.h"
#include "qm/HistoryFile.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/Stanzas.h"
#include "qm/Step.h"
#include "qm/StepVars.h"

namespace {

// Boils job history records down to accounting figures and prints them as tables or as one text
// block per step. A run goes from qmsummary to the engine's read, which has each job turned into a
// flat QM_job by the caller's format function and passes it to add, where the selection is tested
// step by step. Selected steps are either written out in long form or counted into one grand total
// and one map of rows per requested section. The engine is a single object for the process, so
// display_lists can later print what qmsummary gathered, using the report and section bits of the
// last read. The date helpers at the end turn user input into a twelve-digit MMDDYYhhmmss buffer
// and that buffer into seconds.
constexpr DebugMask kUserText = D_ALWAYS | D_NOHEADER;

// The sections in their bit order, with the word of their titles.
const char* const kSectionNames[] = {"user",  "group", "class",  "account", "unixgroup", "day",
                                     "week",  "month", "jobid",  "jobname", "allocated"};
// Index i ties together bit 1 << i of the sections mask, kSectionNames[i] and the engine's
// lists_[i], so a new section needs the same position in all of them.
constexpr int kSections = 11;
// The one section whose rows are charged per machine instead of per step; add() branches on this
// index.
constexpr int kAllocated = 10;

long long cpu_usec(const RusageBlock& usage, int extra) {
  return (static_cast<long long>(usage.utime_sec) + usage.stime_sec + extra) * 1000000LL + usage.utime_usec +
         usage.stime_usec;
}

// The sign is taken off before the division, because the quotient of a value between -1 s and 0 is
// 0 and would lose it: sec -1 with usec 500000 totals -500000 and prints as "-0.500000".
// Microseconds above a million carry over into the seconds.
std::string seconds_text(long long sec, long long usec) {
  long long total = sec * 1000000LL + usec;
  bool negative = total < 0;
  if (negative) total = -total;
  char text[64];
  snprintf(text, sizeof text, "%s%lld.%06lld", negative ? "-" : "", total / 1000000LL, total % 1000000LL);
  return text;
}

// Hours are not wrapped into days: 90061 seconds give "25:01:01", or "90061" in numeric form.
std::string duration_text(long long seconds, bool numeric) {
  char text[64];
  if (numeric) {
    snprintf(text, sizeof text, "%lld", seconds);
  } else {
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  }
  return text;
}

std::string date_key(int time, const char* layout, int back_to_sunday) {
  // A zero time means the event has not happened. Its empty key gathers such steps in one row,
  // which the tables label "(none)".
  if (time == 0) return std::string();
  time_t moment = time;
  struct tm local = {};
  if (localtime_r(&moment, &local) == nullptr) return std::string();
  if (back_to_sunday) {
    // tm_wday is 0 on Sunday, so this lands on the Sunday that starts the week. The day may drop
    // to zero or below, which mktime carries into the previous month: Tuesday 1 October gives day
    // -1, which becomes 29 September.
    local.tm_mday -= local.tm_wday;
    local.tm_hour = 12;  // away from a daylight-saving change at midnight
    // The daylight-saving flag of the original day may not hold for the Sunday, so mktime has to
    // work it out again.
    local.tm_isdst = -1;
    if (mktime(&local) == static_cast<time_t>(-1)) return std::string();
  }
  char text[32];
  if (strftime(text, sizeof text, layout, &local) == 0) return std::string();
  return text;
}

// A null filter accepts everything, whereas an empty string is a real filter that accepts just
// empty values.
bool matches(const char* wanted, const std::string& value) { return wanted == nullptr || value == wanted; }

// The job value "host.number": the number equal and the host the same machine.
bool job_matches(const char* wanted, const QM_job& job) {
  if (wanted == nullptr) return true;
  // The last dot is the separator because host names contain dots themselves: "c1.site.42" is host
  // "c1.site" and number 42. When nothing numeric follows that dot, the whole text is compared
  // with the job id instead.
  const char* dot = strrchr(wanted, '.');
  if (dot == nullptr || dot[1] == '\0') return job.id == wanted;
  char* end = nullptr;
  long number = strtol(dot + 1, &end, 10);
  if (*end != '\0') return job.id == wanted;
  std::string host(wanted, static_cast<size_t>(dot - wanted));
  return number == job.number && Machine::nameCompare(host.c_str(), job.schedd_host.c_str()) == 0;
}

// Both limits are inclusive and 0 leaves that side open. A value of 0, such as the completion time
// of an unfinished step, fails a lower limit but passes when there is just an upper one.
bool within(int value, int from, int to) { return (from == 0 || value >= from) && (to == 0 || value <= to); }

std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // vsnprintf returns the full length without the terminating null, so 1023 characters still fit
  // and 1024 take the second pass.
  if (n < static_cast<int>(sizeof text)) return text;
  std::string whole(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started again for the second
  // pass. The string is one byte larger for the terminating null, which the resize below cuts off.
  va_start(ap, format);
  vsnprintf(whole.data(), whole.size(), format, ap);
  va_end(ap);
  whole.resize(static_cast<size_t>(n));
  return whole;
}

// The machine's HISTORY, as the schedd takes it: the keyword, else the spool's "history".
std::string local_history(std::string& error) {
  ApiProcess::create(1);
  if (ApiProcess::config() == nullptr) {
    error = "no configuration could be read";
    return std::string();
  }
  // The stanza comes with a reference that must be given back on each path out, including the one
  // where it turns out not to be a machine stanza.
  QmConfig* found = QmConfig::get_stanza(local_host_name().chars(), 6);
  QmMachineStanza* stanza = dynamic_cast<QmMachineStanza*>(found);
  if (stanza == nullptr) {
    if (found != nullptr) found->rel_ref("local_history");
    error = "the configuration has no machine stanza for this host";
    return std::string();
  }
  // The values are copied into a std::string so that nothing points into the stanza once its
  // reference is released.
  std::string history = stanza->history().chars();
  if (history.empty() && stanza->spool().length() > 0) history = std::string(stanza->spool().chars()) + "/history";
  stanza->rel_ref("local_history");
  // The empty result is what tells the caller of the failure; error then carries the reason.
  if (history.empty()) error = "HISTORY is not set";
  return history;
}

// Shared by qmsummary and display_lists. qmsummary does not clear it, so the figures of several
// calls in one process add up.
SummaryEngine& process_engine() {
  static SummaryEngine engine;
  return engine;
}

}  // namespace

// --- The per-job routine -----------------------------------------------------------------------

int format(Job* job, QM_job* record) {
  *record = QM_job();
  // A null job yields a reset record and still returns 0. The reset comes before this test and
  // before any filling because read() passes the same record for each job, and steps are appended
  // to it.
  if (job == nullptr) return 0;
  record->id = job->id().chars();
  record->schedd_host = job->scheddHost().chars();
  record->number = job->number();
  record->name = job->name().chars();
  record->queue_date = job->queue_date;
  // Without a credential owner and unix_group stay empty, so the job is counted under "(none)" in
  // the user and unixgroup tables.
  if (Credential* credential = job->credential()) {
    record->owner = credential->user_name.chars();
    record->unix_group = credential->group_name.chars();
  }
  UiListCursor cursor = nullptr;
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    QM_step entry;
    entry.number = step->number();
    if (StepVars* vars = step->stepVars()) {
      entry.job_class = vars->job_class.chars();
      entry.group = vars->group.chars();
      entry.account = vars->account.chars();
    }
    entry.completion_code = step->completion_code;
    entry.dispatch_time = step->dispatch_time;
    entry.completion_time = step->completion_time;
    UiListCursor machines = nullptr;
    for (Machine* machine = step->getFirstMachine(machines); machine != nullptr;
         machine = step->getNextMachine(machines)) {
      QM_machine used;
      used.name = machine->name().chars();
      // A machine without a status is still added by name, so it counts as an allocated host and
      // can match a host filter.
      if (Status* status = step->machineStatus(machine)) {
        used.job_usage = status->job_usage.usage;
        used.job_extra = status->job_usage.extra;
        used.starter_usage = status->starter_usage.usage;
        used.starter_extra = status->starter_usage.extra;
        if (DispatchUsage* dispatch = status->dispatchUsage()) {
          for (int i = 0; i < dispatch->events.size(); ++i) {
            const EventUsage& event = dispatch->events[i];
            used.events.push_back({event.event, event.text.chars(), event.time, event.step});
          }
        }
      }
      entry.machines.push_back(std::move(used));
    }
    record->steps.push_back(std::move(entry));
  }
  return 0;
}

// --- Selection ----------------------------------------------------------------------------------

bool SummarySelection::selects(const QM_job& job, const QM_step& step) const {
  // All filters must hold together. The member is written this->job because the parameter of the
  // same name hides it.
  if (!matches(user, job.owner) || !matches(group, step.group) || !matches(unixgroup, job.unix_group) ||
      !matches(cls, step.job_class) || !job_matches(this->job, job)) {
    return false;
  }
  // One machine of the step matching either name is enough. When a host filter is set, a step
  // without machines is never selected.
  if (alloc != nullptr || allocLong != nullptr) {
    bool found = false;
    for (const QM_machine& machine : step.machines) {
      if ((alloc != nullptr && Machine::nameCompare(machine.name.c_str(), alloc) == 0) ||
          (allocLong != nullptr && Machine::nameCompare(machine.name.c_str(), allocLong) == 0)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  // The first pair of dates limits when the job was queued, the second when the step completed.
  return within(job.queue_date, dates[0], dates[1]) && within(step.completion_time, dates[2], dates[3]);
}

// --- The engine -------------------------------------------------------------------------------

void SummaryEngine::clear() {
  // Rows, total and serial have to be reset together: each Totals remembers the serial of the last
  // job it counted, and a restarted serial could equal an old mark and leave a job uncounted. The
  // report and section bits are kept.
  for (auto& list : lists_) list.clear();
  total_ = Totals();
  job_serial_ = 0;
}

// Returns the number of selected steps, or -1 with the reason in error. The bits are stored even
// if the read then fails, and display_lists uses them.
int SummaryEngine::read(const std::string& path, QM_format_function fmt, int mode, const SummarySelection& selection,
                        int reports, int sections, bool longForm, std::string& out, std::string& error) {
  reports_ = reports;
  sections_ = sections;
  // This descriptor is just a probe, to get a precise error text; the reader below is given the
  // path, not the descriptor.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return -1;
  }
  struct stat st;
  int stat_rc = fstat(fd, &st);
  // Saved at once, since close() may overwrite errno.
  int stat_errno = errno;
  close(fd);
  if (stat_rc != 0 || S_ISDIR(st.st_mode)) {
    // Opening a directory for reading succeeds and fstat does too, so no errno exists for that
    // case and EISDIR is supplied.
    error = strerror(stat_rc != 0 ? stat_errno : EISDIR);
    return -1;
  }
  int selected = 0;
  QM_job record;
  // Cleared so that a nonzero value after a failed read can be taken as its cause.
  errno = 0;
  int handed = HistoryFile::read(string(path.c_str()), [&](Element* element) {
    Job* job = dynamic_cast<Job*>(element);
    if (job == nullptr) return;  // a reservation record
    fmt(job, &record);
    // Figures are added while the file is being read, so records handled before a later read error
    // stay in the totals and in out.
    selected += add(record, mode, selection, longForm, out);
  });
  if (handed < 0) {
    error = errno != 0 ? strerror(errno) : "read error";
    return -1;
  }
  return selected;
}

int SummaryEngine::add(const QM_job& job, int mode, const SummarySelection& selection, bool longForm,
                       std::string& out) {
  // Raised for each job, even one with no selected step; count() uses it to tell whether a step
  // belongs to a job it has already counted.
  ++job_serial_;
  int selected = 0;
  for (const QM_step& step : job.steps) {
    if (!selection.selects(job, step)) continue;
    ++selected;
    // Long form replaces counting: these steps reach neither the rows nor the total.
    if (longForm) {
      out += long_block(job, step, mode);
      continue;
    }
    // The grand total is counted once per step, outside the section loop, so it does not depend on
    // which sections are requested.
    count(total_, job, step, nullptr);
    for (int section = 0; section < kSections; ++section) {
      if ((sections_ & (1 << section)) == 0) continue;
      std::map<std::string, Totals>& list = lists_[section];
      if (section == kAllocated) {
        // A step on three machines adds a step to three rows, each with that machine's CPU alone.
        // The Steps column of this section can therefore add up to more than its TOTAL line.
        for (const QM_machine& machine : step.machines) count(list[machine.name], job, step, &machine);
        if (step.machines.empty()) count(list[std::string()], job, step, nullptr);
        continue;
      }
      std::string key;
      // The default branch serves index 9, the job name; index 10 has been handled above.
      switch (1 << section) {
        case QM_SECTION_USER: key = job.owner; break;
        case QM_SECTION_GROUP: key = step.group; break;
        case QM_SECTION_CLASS: key = step.job_class; break;
        case QM_SECTION_ACCOUNT: key = step.account; break;
        case QM_SECTION_UNIXGROUP: key = job.unix_group; break;
        case QM_SECTION_DAY: key = day_key(step.completion_time); break;
        case QM_SECTION_WEEK: key = week_key(step.completion_time); break;
        case QM_SECTION_MONTH: key = month_key(step.completion_time); break;
        case QM_SECTION_JOBID: key = job.id; break;
        default: key = job.name; break;
      }
      count(list[key], job, step, nullptr);
    }
  }
  return selected;
}

void SummaryEngine::count(Totals& totals, const QM_job& job, const QM_step& step, const QM_machine* only) {
  // Steps of one job arrive in a row, so comparing with the last serial is enough to count the job
  // once per row. A job with steps in classes a, a and b gives a 1 job and 2 steps, b 1 job and 1
  // step, and the total 1 job and 3 steps.
  if (totals.last_job != job_serial_) {
    totals.last_job = job_serial_;
    ++totals.jobs;
  }
  ++totals.steps;
  auto charge = [&](const QM_machine& machine) {
    totals.job_cpu_usec += cpu_usec(machine.job_usage, machine.job_extra);
    totals.starter_cpu_usec += cpu_usec(machine.starter_usage, machine.starter_extra);
  };
  if (only != nullptr) {
    charge(*only);
  } else {
    for (const QM_machine& machine : step.machines) charge(machine);
  }
  // A step that was never dispatched counts as a step and for its CPU, but must not pull down the
  // throughput figures.
  if (step.dispatch_time == 0) return;
  // Times that run backwards count as 0, and so does the wall time of a step whose completion time
  // is still 0.
  long long queue = step.dispatch_time > job.queue_date ? step.dispatch_time - job.queue_date : 0;
  long long wall = step.completion_time > step.dispatch_time ? step.completion_time - step.dispatch_time : 0;
  // The first dispatched step sets both extremes; starting from 0 would keep the minimum at 0 for
  // good.
  if (totals.dispatched == 0) {
    totals.queue_max = totals.queue_min = queue;
    totals.wall_max = totals.wall_min = wall;
  } else {
    if (queue > totals.queue_max) totals.queue_max = queue;
    if (queue < totals.queue_min) totals.queue_min = queue;
    if (wall > totals.wall_max) totals.wall_max = wall;
    if (wall < totals.wall_min) totals.wall_min = wall;
  }
  ++totals.dispatched;
  totals.queue_sum += queue;
  totals.wall_sum += wall;
}

std::string SummaryEngine::tables(int reports, int sections) const {
  std::string whole;
  write_tables(reports, sections, [&](const std::string& piece) { whole += piece; });
  return whole;
}

void SummaryEngine::write_tables(int reports, int sections,
                                 const std::function<void(const std::string&)>& sink) const {
  // Fixes the order of the tables within a section, whatever the bit values are.
  static const int kReportOrder[] = {QM_REPORT_RESOURCE, QM_REPORT_AVGTHROUGHPUT, QM_REPORT_MAXTHROUGHPUT,
                                     QM_REPORT_MINTHROUGHPUT};
  std::string out;
  bool numeric = (reports & QM_REPORT_NUMERIC) != 0;
  for (int section = 0; section < kSections; ++section) {
    if ((sections & (1 << section)) == 0) continue;
    for (int report : kReportOrder) {
      if ((reports & report) != 0) table(report, kSectionNames[section], lists_[section], total_, numeric, out, sink);
    }
  }
  // Hands over the rest that stayed below the piece size, which may be the entire output.
  if (!out.empty()) sink(out);
}

void SummaryEngine::table(int report, const char* section, const std::map<std::string, Totals>& rows,
                          const Totals& total, bool numeric, std::string& out,
                          const std::function<void(const std::string&)>& sink) {
  // A threshold, not a limit: a piece goes out after the row that reaches it, so rows are never
  // split. The buffer is cleared right after the call, so a sink that needs the text later has to
  // copy it.
  constexpr size_t kPiece = 64 * 1024;
  auto flush = [&] {
    if (out.size() < kPiece) return;
    sink(out);
    out.clear();
  };
  const char* title = report == QM_REPORT_RESOURCE        ? "Resource usage"
                      : report == QM_REPORT_AVGTHROUGHPUT ? "Average throughput"
                      : report == QM_REPORT_MAXTHROUGHPUT ? "Maximum throughput"
                                                          : "Minimum throughput";
  out += "\n" + line("%s by %s\n", title, section);
  const std::string d20(20, '-'), d6(6, '-'), d14(14, '-');
  if (report == QM_REPORT_RESOURCE) {
    out += line("%-20s %6s %6s %14s %14s\n", "Name", "Jobs", "Steps", "Job Cpu", "Starter Cpu");
    out += line("%s %s %s %s %s\n", d20.c_str(), d6.c_str(), d6.c_str(), d14.c_str(), d14.c_str());
    auto row = [&](const std::string& name, const Totals& t) {
      // Microseconds are cut to whole seconds after summing, so two steps of 1.6 s show as 3 and
      // not as 2.
      out += line("%-20s %6lld %6lld %14s %14s\n", name.c_str(), t.jobs, t.steps,
                  duration_text(t.job_cpu_usec / 1000000LL, numeric).c_str(),
                  duration_text(t.starter_cpu_usec / 1000000LL, numeric).c_str());
      flush();
    };
    for (const auto& [key, t] : rows) row(key.empty() ? "(none)" : key, t);
    // Taken from the separate grand total and not summed from the rows, which for allocated hosts
    // would count steps repeatedly.
    row("TOTAL", total);
    return;
  }
  out += line("%-20s %6s %14s %14s\n", "Name", "Steps", "Queue Time", "Wall Clock");
  out += line("%s %s %s %s\n", d20.c_str(), d6.c_str(), d14.c_str(), d14.c_str());
  for (const auto& [key, t] : rows) {
    long long queue = 0, wall = 0;
    // Guards the division. A row whose steps were never dispatched is still printed, with zero
    // times.
    if (t.dispatched > 0) {
      if (report == QM_REPORT_AVGTHROUGHPUT) {
        // Integer division drops the fraction: queue times of 10 and 15 seconds average 12.
        queue = t.queue_sum / t.dispatched;
        wall = t.wall_sum / t.dispatched;
      } else if (report == QM_REPORT_MAXTHROUGHPUT) {
        queue = t.queue_max;
        wall = t.wall_max;
      } else {
        queue = t.queue_min;
        wall = t.wall_min;
      }
    }
    // The Steps column here holds the dispatched steps, so it can be lower than in the resource
    // table for the same row.
    out += line("%-20s %6lld %14s %14s\n", key.empty() ? "(none)" : key.c_str(), t.dispatched,
                duration_text(queue, numeric).c_str(), duration_text(wall, numeric).c_str());
    flush();
  }
}

std::string SummaryEngine::long_block(const QM_job& job, const QM_step& step, int mode) {
  std::string out = line("=============== Job Step %s.%d ===============\n", job.id.c_str(), step.number);
  auto field = [&](const char* label, const std::string& value) { out += line("%16s: %s\n", label, value.c_str()); };
  std::string hosts;
  long long step_user = 0, step_system = 0, starter_user = 0, starter_system = 0;
  for (const QM_machine& machine : step.machines) {
    if (!hosts.empty()) hosts += " ";
    hosts += machine.name;
    // The extra seconds are put on user time alone, so user plus system time equals what cpu_usec
    // gives for the same machines.
    step_user += (machine.job_usage.utime_sec + static_cast<long long>(machine.job_extra)) * 1000000LL +
                 machine.job_usage.utime_usec;
    step_system += machine.job_usage.stime_sec * 1000000LL + machine.job_usage.stime_usec;
    starter_user += (machine.starter_usage.utime_sec + static_cast<long long>(machine.starter_extra)) * 1000000LL +
                    machine.starter_usage.utime_usec;
    starter_system += machine.starter_usage.stime_sec * 1000000LL + machine.starter_usage.stime_usec;
  }
  field("Job Name", job.name);
  field("Owner", job.owner);
  field("Group", step.group);
  field("Unix Group", job.unix_group);
  field("Class", step.job_class);
  field("Account", step.account);
  field("Queue Date", NLS_Time_r(job.queue_date));
  field("Dispatch Date", NLS_Time_r(step.dispatch_time));
  field("Completion Date", NLS_Time_r(step.completion_time));
  field("Completion Code", std::to_string(step.completion_code));
  field("Allocated Hosts", hosts);
  field("Step User Time", seconds_text(0, step_user));
  field("Step System Time", seconds_text(0, step_system));
  field("Starter User Time", seconds_text(0, starter_user));
  field("Starter System Time", seconds_text(0, starter_system));
  // Detail mode adds, for each machine, the remaining counters of the job's usage and then the
  // recorded dispatch events.
  if (mode == QM_SUMMARY_DETAIL_MODE) {
    for (const QM_machine& machine : step.machines) {
      out += line("  %s:\n", machine.name.c_str());
      const RusageBlock& u = machine.job_usage;
      const std::pair<const char*, long long> counters[] = {
          {"maxrss", u.maxrss}, {"ixrss", u.ixrss},     {"idrss", u.idrss},       {"isrss", u.isrss},
          {"minflt", u.minflt}, {"majflt", u.majflt},   {"nswap", u.nswap},       {"inblock", u.inblock},
          {"oublock", u.oublock}, {"msgsnd", u.msgsnd}, {"msgrcv", u.msgrcv},     {"nsignals", u.nsignals},
          {"nvcsw", u.nvcsw},   {"nivcsw", u.nivcsw}};
      for (const auto& [name, value] : counters) out += line("    %s: %lld\n", name, value);
      for (const QM_event& event : machine.events) {
        out += line("    event %d %s %s: user %s system %s\n", event.event, event.text.c_str(),
                    NLS_Time_r(event.time).c_str(), seconds_text(event.step.utime_sec, event.step.utime_usec).c_str(),
                    seconds_text(event.step.stime_sec, event.step.stime_usec).c_str());
      }
    }
  }
  out += "\n";
  return out;
}

// Rows are printed in the text order of these keys, month first, so "01/05/2025" comes before
// "12/30/2024".
std::string SummaryEngine::day_key(int time) { return date_key(time, "%m/%d/%Y", 0); }
std::string SummaryEngine::week_key(int time) { return date_key(time, "%m/%d/%Y", 1); }
std::string SummaryEngine::month_key(int time) { return date_key(time, "%m/%Y", 0); }

// --- The procedural interface ---------------------------------------------------------------------

int qmsummary(const char* file, QM_format_function fmt, int mode, const char* group, const char* unixgroup,
              const char* user, const char* cls, const char* alloc, const char* allocLong, const char* job,
              int reports, int sections, int dates[4], int version, int longForm) {
  // This refusal returns -1 without printing a message, unlike a failed read.
  if (version != QM_SUMMARY_VERSION || fmt == nullptr) return -1;
  SummarySelection selection;
  selection.group = group;
  selection.unixgroup = unixgroup;
  selection.user = user;
  selection.cls = cls;
  selection.alloc = alloc;
  selection.allocLong = allocLong;
  selection.job = job;
  if (dates != nullptr) {
    for (int i = 0; i < 4; ++i) selection.dates[i] = dates[i];
  }
  std::string error;
  std::string path = file != nullptr ? file : "";
  if (path.empty()) path = local_history(error);
  // Stays -1 when no history path was found, so the message below is printed with the reason
  // local_history gave.
  int selected = -1;
  std::string out;
  if (!path.empty()) {
    selected = process_engine().read(path, fmt, mode, selection, reports, sections, longForm != 0, out, error);
  }
  // Just long form produces text here; tables wait for display_lists. The text goes through "%s"
  // so that a percent sign in a job name is not taken as a format.
  if (!out.empty()) dprintfx(kUserText, 0, "%s", out.c_str());
  if (selected < 0) {
    dprintfx(kUserText, 0, "%1$s: Unable to read the history file %2$s: %3$s\n", program_invocation_short_name,
             path.c_str(), error.c_str());
  }
  return selected;
}

void display_lists() {
  const SummaryEngine& engine = process_engine();
  engine.write_tables(engine.reports(), engine.sections(),
                      [](const std::string& piece) { dprintfx(kUserText, 0, "%s", piece.c_str()); });
}

// --- Dates ----------------------------------------------------------------------------------------

int get_start_date(const char* key, const char* value, char* buffer) {
  (void)key;
  // Returns 1 for unusable input and leaves the buffer untouched, 0 on success. The buffer gets no
  // terminating null in either form.
  if (value == nullptr || buffer == nullptr || value[0] == '\0') return 1;
  size_t length = strlen(value);
  bool digits = true;
  // Digits alone mean seconds since 1970; anything else has to be a date with slashes.
  for (size_t i = 0; i < length; ++i) digits = digits && isdigit(static_cast<unsigned char>(value[i])) != 0;
  if (digits) {
    errno = 0;
    char* end = nullptr;
    long long seconds = strtoll(value, &end, 10);
    // The limit is the largest 32-bit signed value, matching the int times that the selection
    // compares.
    if (errno != 0 || seconds > 2147483647LL) return 1;
    time_t moment = static_cast<time_t>(seconds);
    struct tm local = {};
    if (localtime_r(&moment, &local) == nullptr) return 1;
    char text[16];
    // Twelve characters are the full MMDDYYhhmmss form, which time_cvt reads back as local time.
    if (strftime(text, sizeof text, "%m%d%y%H%M%S", &local) != 12) return 1;
    memcpy(buffer, text, 12);
    return 0;
  }
  // MM/DD/YYYY or MM/DD/YY.
  if (length != 10 && length != 8) return 1;
  // Just the shape is checked, so "13/45/2024" passes here; time_cvt refuses it by its range
  // checks.
  for (size_t i = 0; i < length; ++i) {
    bool slash = i == 2 || i == 5;
    if (slash ? value[i] != '/' : isdigit(static_cast<unsigned char>(value[i])) == 0) return 1;
  }
  buffer[0] = value[0];
  buffer[1] = value[1];
  buffer[2] = value[3];
  buffer[3] = value[4];
  // Counting from the end serves both year lengths: "03/15/2024" and "03/15/24" both give
  // "031524". Positions 6 to 11 are not written, so the caller has to provide the time of day
  // there before using time_cvt.
  buffer[4] = value[length - 2];
  buffer[5] = value[length - 1];
  return 0;
}

long time_cvt(const char* buffer) {
  if (buffer == nullptr) return -1;
  int field[6];
  for (int i = 0; i < 6; ++i) {
    char high = buffer[2 * i], low = buffer[2 * i + 1];
    if (!isdigit(static_cast<unsigned char>(high)) || !isdigit(static_cast<unsigned char>(low))) return -1;
    field[i] = (high - '0') * 10 + (low - '0');
  }
  // Two-digit years from 69 on belong to the 1900s: 69 is 1969 and 68 is 2068.
  int month = field[0], day = field[1], year = field[2] >= 69 ? 1900 + field[2] : 2000 + field[2];
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return -1;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int last = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Needed because mktime would accept an impossible date and shift it, turning 30 February into a
  // day in March.
  if (day < 1 || day > last || field[3] > 23 || field[4] > 59 || field[5] > 59) return -1;
  struct tm local = {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = field[3];
  local.tm_min = field[4];
  local.tm_sec = field[5];
  // Lets mktime decide whether daylight saving applied at that local time.
  local.tm_isdst = -1;
  time_t seconds = mktime(&local);
  if (seconds == static_cast<time_t>(-1)) return -1;
  return static_cast<long>(seconds);
}

void getDomain(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  string full = local_host_name();
  // The domain is what follows the first dot: "n1.site.org" gives "site.org", and a name without a
  // dot gives an empty string.
  const char* dot = strchr(full.chars(), '.');
  const char* domain = dot != nullptr ? dot + 1 : "";
  // Cuts the domain to fit and terminates it, even with a buffer of one byte.
  snprintf(buffer, size, "%s", domain);
}
