// The accounting summary engine in this process over a history file of N one-step jobs, each of
// its own number (so that the jobid section has N keys), with the default sections (user, group,
// class, account) and with jobid added.
//
// Counters: records per second of one read of the file into the summary lists and the writing of
// the tables (in pieces, as display_lists prints them), and the peak resident memory of the
// process during that read (VmHWM, reset before it through /proc/self/clear_refs): the reading
// streams, so only the jobid lists may grow with N.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "qm/ContextRef.h"
#include "qm/Credential.h"
#include "qm/HistoryFile.h"
#include "qm/Job.h"
#include "qm/Machine.h"
#include "qm/Step.h"
#include "qm/StepVars.h"
#include "qm/Summary.h"

namespace {

constexpr int kFirstNumber = 1000000;  // seven digits for every job of the file

long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The record of a finished one-step job of that number.
std::string record_of(const ScratchDir& dir, int number) {
  ContextRef<Job> job(new Job, "AcctSummaryBench");
  job->setNumber(number);
  job->setScheddHost("sched.example.com");
  job->setName("bench");
  job->queue_date = 1760000000;
  job->credential()->user_name = "alice";
  job->credential()->group_name = "staff";
  Step* step = new Step;
  step->setNumber(0);
  step->state = Step::COMPLETED;
  step->stepVars()->job_class = "batch";
  step->stepVars()->account = "a1";
  step->dispatch_time = 1760000010;
  step->completion_time = 1760000100;
  Machine* machine = Machine::get_machine("c1.example.com");
  Status* status = step->addMachine(machine);
  status->job_usage.usage.utime_sec = 3;
  machine->rel_ref("AcctSummaryBench");
  job->steps()->addStep(step);
  const std::string one = dir.file("one." + std::to_string(number));
  if (HistoryFile::append(string(one.c_str()), job.get()) != 0) return "";
  std::string record = ScratchDir::read(one);
  unlink(one.c_str());
  return record;
}

// The positions where the record of kFirstNumber holds its number (as text and as a 4-byte word);
// empty when replacing them does not give the next number's record exactly.
std::vector<std::pair<size_t, bool>> number_places(const std::string& first, const std::string& second) {
  std::vector<std::pair<size_t, bool>> places;
  if (first.size() != second.size()) return places;
  const std::string text = std::to_string(kFirstNumber);
  const unsigned char word[4] = {kFirstNumber >> 24 & 0xff, kFirstNumber >> 16 & 0xff, kFirstNumber >> 8 & 0xff,
                                 kFirstNumber & 0xff};
  for (size_t at = first.find(text); at != std::string::npos; at = first.find(text, at + 1)) places.push_back({at, true});
  const std::string word_text(reinterpret_cast<const char*>(word), 4);
  for (size_t at = first.find(word_text); at != std::string::npos; at = first.find(word_text, at + 1)) {
    places.push_back({at, false});
  }
  return places;
}

void put_number(std::string& record, const std::vector<std::pair<size_t, bool>>& places, int number) {
  const std::string text = std::to_string(number);
  for (const auto& [at, as_text] : places) {
    if (as_text) {
      record.replace(at, text.size(), text);
    } else {
      record[at] = static_cast<char>(number >> 24 & 0xff);
      record[at + 1] = static_cast<char>(number >> 16 & 0xff);
      record[at + 2] = static_cast<char>(number >> 8 & 0xff);
      record[at + 3] = static_cast<char>(number & 0xff);
    }
  }
}

// The history of jobs one-step jobs: its error, empty on success.
std::string fill_history(const ScratchDir& dir, const std::string& path, int jobs) {
  const std::string first = record_of(dir, kFirstNumber), second = record_of(dir, kFirstNumber + 1);
  auto places = number_places(first, second);
  std::string check = first;
  put_number(check, places, kFirstNumber + 1);
  if (places.empty() || check != second) return "the job number is not at fixed places of the record";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "no history file";
  std::string block, record = first;
  for (int i = 0; i < jobs; ++i) {
    put_number(record, places, kFirstNumber + i);
    block += record;
    if (block.size() > (1 << 20) || i + 1 == jobs) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        ::close(fd);
        return "short write";
      }
      block.clear();
    }
  }
  ::close(fd);
  return "";
}

void BM_SummariseHistory(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const int sections = state.range(1) != 0 ? 15 | QM_SECTION_JOBID : 15;
  ScratchDir dir;
  const std::string path = dir.file("history");
  std::string error = fill_history(dir, path, jobs);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  long peak = 0, before = 0;
  double seconds = 0;
  int selected = 0;
  size_t text = 0;
  for (auto _ : state) {
    SummaryEngine engine;
    std::string out;
    reset_peak();
    before = peak_kib();
    auto begin = std::chrono::steady_clock::now();
    selected = engine.read(path, &format, 2, SummarySelection(), QM_REPORT_RESOURCE, sections, false, out, error);
    text = 0;
    engine.write_tables(QM_REPORT_RESOURCE, sections, [&](const std::string& piece) { text += piece.size(); });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);
    peak = peak_kib();
  }
  unlink(path.c_str());
  if (selected != jobs) {
    state.SkipWithError(("selected " + std::to_string(selected) + " " + error).c_str());
    return;
  }
  state.counters["records_per_s"] = static_cast<double>(jobs) / seconds;
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["peak_growth_KiB"] = static_cast<double>(peak - before);
  state.counters["tables_bytes"] = static_cast<double>(text);
}

BENCHMARK(BM_SummariseHistory)
    ->ArgNames({"jobs", "jobid"})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
