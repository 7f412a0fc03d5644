/*
 * Gathers printf-style reasons, some global and some filed under a machine, and joins them into
 * one text report. setupMachineScheduleResult chooses the current machine, and the machine reasons
 * and task count stored after it go to that machine until another is chosen. With no current
 * machine they are dropped, while global reasons are always kept. The object owns its machine
 * results through raw pointers, and transferScheduleResult hands them to a new object and leaves
 * this one empty.
 */
#include "qm/StepScheduleResult.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

// Static, so all result objects share it. make_entry copies the value at the moment a reason is
// stored, and a later change does not touch entries already made.
int StepScheduleResult::_current_schedule_phase = 0;

namespace {

string format_entry(const char* format, va_list ap) {
  if (format == nullptr) return string();
  va_list again;
  // The first vsnprintf uses up ap, so the second needs its own copy, and that copy must be ended
  // on both ways out. For "%d cpus" with 12, the first call returns 7 and the buffer gets 8 bytes,
  // one for the closing zero.
  va_copy(again, ap);
  int length = std::vsnprintf(nullptr, 0, format, ap);
  if (length < 0) {
    va_end(again);
    return string();
  }
  std::vector<char> text(static_cast<size_t>(length) + 1);
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  return string(text.data());
}

StepScheduleResult::Entry make_entry(int code, const char* format, va_list ap) {
  StepScheduleResult::Entry entry;
  entry.code = code;
  entry.phase = StepScheduleResult::_current_schedule_phase;
  entry.text = format_entry(format, ap);
  return entry;
}

// A reason as one report line: its text with exactly one line end.
string report_line(const string& text) {
  if (text.length() > 0 && text.chars()[text.length() - 1] == '\n') return text;
  return text + "\n";
}

}  // namespace

StepScheduleResult::StepScheduleResult() : machines_(0, 5), global_(0, 5) {}

StepScheduleResult::~StepScheduleResult() { setupScheduleResult(); }

void StepScheduleResult::setupScheduleResult() {
  // The vector holds plain pointers, so clearing it alone would leak the results. current_ points
  // at one of them and has to be reset with them.
  for (int i = 0; i < machines_.size(); ++i) delete machines_[i];
  machines_.clear();
  global_.clear();
  current_ = nullptr;
  top_dog_id_ = string();
  machines_not_kept_ = 0;
  received_report_ = string();
}

void StepScheduleResult::setupMachineScheduleResult(const string& machine) {
  // A pass announces every machine it examines for every step: the names are told apart by their
  // hashes, and only a matching hash compares the names.
  const size_t key = std::hash<std::string_view>()(std::string_view(machine.chars(), machine.length()));
  for (int i = 0; i < machines_.size(); ++i) {
    if (machines_[i]->machine_key == key && machines_[i]->machine == machine) {
      current_ = machines_[i];
      return;
    }
  }
  if (machines_.size() >= kMaxMachineResults) {
    // Once the list is full, current_ must not stay on the previous machine, or the reasons for
    // this one would be filed under the wrong name.
    current_ = nullptr;
    machines_not_kept_ += 1;
    return;
  }
  current_ = new MachineResult;
  current_->machine = machine;
  current_->machine_key = key;
  machines_.insert(current_);
}

void StepScheduleResult::storeMachineResult(int code, const char* format, ...) {
  if (current_ == nullptr) return;
  va_list ap;
  va_start(ap, format);
  current_->reasons.insert(make_entry(code, format, ap));
  va_end(ap);
}

void StepScheduleResult::storeMachineTasksMet(int tasks) {
  if (current_ != nullptr) current_->tasks_met = tasks;
}

void StepScheduleResult::storeGlobalScheduleResult(int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  global_.insert(make_entry(code, format, ap));
  va_end(ap);
}

string StepScheduleResult::getReport() const {
  string report = received_report_;
  for (int i = 0; i < global_.size(); ++i) report += report_line(global_[i].text);
  for (int m = 0; m < machines_.size(); ++m) {
    const MachineResult& result = *machines_[m];
    for (int r = 0; r < result.reasons.size(); ++r) {
      report += result.machine + ": " + report_line(result.reasons[r].text);
    }
  }
  if (machines_not_kept_ > 0) {
    char line[64];
    // The count is a positive int of at most ten digits, so the line takes at most 37 bytes with
    // its closing zero.
    std::snprintf(line, sizeof line, "%d more machines not listed\n", machines_not_kept_);
    report += line;
  }
  return report;
}

std::unique_ptr<StepScheduleResult> StepScheduleResult::transferScheduleResult() {
  auto taken = std::make_unique<StepScheduleResult>();
  for (int i = 0; i < machines_.size(); ++i) taken->machines_.insert(machines_[i]);
  // The pointers now belong to taken. They have to leave this vector before setupScheduleResult
  // runs, because it deletes whatever is still listed.
  machines_.clear();
  for (int i = 0; i < global_.size(); ++i) taken->global_.insert(global_[i]);
  taken->top_dog_id_ = top_dog_id_;
  taken->machines_not_kept_ = machines_not_kept_;
  taken->current_ = nullptr;
  setupScheduleResult();
  return taken;
}
