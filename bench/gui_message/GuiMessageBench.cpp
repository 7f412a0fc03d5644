// The message window under load: 1 MB appended in 8,192-byte pieces to a window that keeps 16,384
// characters, with logging off and on (to a file under /dev/shm, emptied before each MB). Needs an X server on DISPLAY
// (Xvfb will do); the time per iteration is the time per MB.
#include <benchmark/benchmark.h>

#include <Xm/Text.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "MessageWindow.h"

namespace {

Widget text_widget() {
  static Widget text = nullptr;
  if (text != nullptr) return text;
  static int argc = 1;
  static char name[] = "bench_gui_message";
  static char* argv[] = {name, nullptr};
  XtAppContext context;
  Widget shell = XtVaAppInitialize(&context, "Xqmill", nullptr, 0, &argc, argv, nullptr, nullptr);
  Arg arguments[3];
  XtSetArg(arguments[0], XmNrows, 20);
  XtSetArg(arguments[1], XmNcolumns, 80);
  XtSetArg(arguments[2], XmNeditMode, XmMULTI_LINE_EDIT);
  text = XmCreateScrolledText(shell, const_cast<char*>("text"), arguments, 3);
  XtManageChild(text);
  XtRealizeWidget(shell);
  return text;
}

// 8,192 bytes of 64-character lines.
const std::string& piece() {
  static const std::string text = [] {
    std::string lines;
    while (lines.size() < 8192) lines += std::string(63, 'm') + "\n";
    lines.resize(8192);
    lines.back() = '\n';
    return lines;
  }();
  return text;
}

void append_one_megabyte(benchmark::State& state, bool logging) {
  MessageArea area = {text_widget(), 16384, 0, 0, nullptr, nullptr};
  std::string log = "/dev/shm/bench_gui_message." + std::to_string(getpid()) + ".log";
  if (logging) {
    area.log_stream = fopen(log.c_str(), "w");
    area.logging = 1;
  }
  tkAddText(&area, nullptr, 0);
  for (auto _ : state) {
    if (logging) {
      state.PauseTiming();
      ftruncate(fileno(area.log_stream), 0);
      rewind(area.log_stream);
      state.ResumeTiming();
    }
    for (int i = 0; i < 128; i++) tkAddText(&area, piece().c_str(), -1);
  }
  if (area.log_stream != nullptr) fclose(area.log_stream);
  unlink(log.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 128 * 8192);
}

void BM_MessageWindowLoggingOff(benchmark::State& state) { append_one_megabyte(state, false); }
void BM_MessageWindowLoggingOn(benchmark::State& state) { append_one_megabyte(state, true); }

BENCHMARK(BM_MessageWindowLoggingOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageWindowLoggingOn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
