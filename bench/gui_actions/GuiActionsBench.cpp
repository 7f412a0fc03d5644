// The jobs window's actions over 10,000 listed steps: Select All, the selection snapshot an
// action then takes (the selected lines' records copied), and the building of the qmcancel line with
// the owner-class-group check for every step, by a user who owns every step but administers no
// class or group (so each step goes through all three tests); nothing is run. Needs an X server
// on DISPLAY (Xvfb will do); the time per iteration is one Select All or one line.
#include <benchmark/benchmark.h>

#include <Xm/List.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GuiState.h"
#include "JobList.h"
#include "JobSenders.h"
#include "MainWindow.h"

namespace {

constexpr int kSteps = 10000;

std::vector<std::unique_ptr<StepRecord>> records;

// A shell with the jobs list holding kSteps lines, made once.
void listed() {
  if (job_status != nullptr) return;
  static int argc = 1;
  static char name[] = "bench_gui_actions";
  static char* argv[] = {name, nullptr};
  XtAppContext context;
  Widget shell = XtVaAppInitialize(&context, "Xqmill", nullptr, 0, &argc, argv, nullptr, nullptr);
  Arg arguments[1];
  XtSetArg(arguments[0], XmNselectionPolicy, XmEXTENDED_SELECT);
  job_status = XmCreateScrolledList(shell, const_cast<char*>("list"), arguments, 1);
  XtManageChild(job_status);
  XtRealizeWidget(shell);
  for (int i = 0; i < kSteps; i++) {
    auto record = std::make_unique<StepRecord>();
    record->kind = 10;
    record->host = "submit.example.org";
    record->job_number = i + 1;
    record->owner = "alice";
    record->class_name = "short";
    record->group = "grpA";
    cmd_ProcList.push_back(record.get());
    cmd_ProcStrings.push_back(format_proc_gui(record.get()));
    records.push_back(std::move(record));
  }
  std::vector<char*> lines;
  for (std::string& line : cmd_ProcStrings) lines.push_back(line.data());
  lines.push_back(nullptr);
  tkListRefresh(job_status, lines.data(), kSteps);
  this_user.name = strdup("alice");
  this_user.administrator = 0;
}

void BM_SelectAll(benchmark::State& state) {
  listed();
  for (auto _ : state) {
    tkListDeselectAll(job_status);
    tkListSelectAll(job_status);
  }
}
BENCHMARK(BM_SelectAll)->Unit(benchmark::kMillisecond);

void BM_SnapshotOfEveryStep(benchmark::State& state) {
  listed();
  tkListSelectAll(job_status);
  for (auto _ : state) {
    JobSnapshot steps = take_job_snapshot();
    if (steps.size() != kSteps) state.SkipWithError("not every step selected");
    benchmark::DoNotOptimize(steps);
  }
}
BENCHMARK(BM_SnapshotOfEveryStep)->Unit(benchmark::kMillisecond);

void BM_CancelLineWithChecks(benchmark::State& state) {
  listed();
  tkListSelectAll(job_status);
  JobSnapshot steps = take_job_snapshot();
  for (auto _ : state) {
    int added = 0;
    std::string line = job_command_line("qmcancel ", true, kAccessOwnerClassGroup, steps, &added);
    if (added != kSteps) state.SkipWithError("a step was refused");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_CancelLineWithChecks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
