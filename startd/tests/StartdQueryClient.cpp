// The query tools' side of the start daemon's queries, for the tests: one query over one
// connection, and what came back on standard output.
//
//   qm_startd_query [--munge-socket PATH] --port N [--as-user NAME] --code C [--flags F]
//                   [--step ID]... [--pid N]... [--unreadable 1]
//
// The request is a QueryParms with the query flags, the step ids and the process ids given; with
// --unreadable 1 an integer element stands where the record belongs. What is printed:
//   31  "job <schedd host>.<number> steps <id>,<id>..." per job, then "end <n>" for the integer
//       element that ends the answer ("connection ended" when it never came);
//   82  "perf <counter 1> ... <counter 16>" for the performance data, "no answer" without it;
//   97  "answer <n>", then "empty record" when one more, empty record follows ("no second record"
//       when none does, "record holds data" when it is not empty).
//
//   qm_startd_query jobs HOST ID...
// asks the start daemon of HOST (STARTD_STREAM_PORT of QMILL_CONFIG) through the library's job
// query (QmQueryJobs) for the jobs of the step ids: "err <e> count <n>", then one "job ..." line
// per job as above.
//
// Exit status 0 when an answer came, 1 when none did, 2 for bad options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestProgram.h"
#include "qm/ApiProcess.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/Job.h"
#include "qm/NetSettings.h"
#include "qm/Query.h"
#include "qm/StartdPerfData.h"
#include "qm/Step.h"
#include "qm/Stream.h"

namespace {

struct Request {
  int code = -1;
  int flags = 0;
  std::vector<std::string> steps;
  std::vector<std::string> pids;
  bool unreadable = false;

  bool take(const std::string& option, const char* value) {
    if (option == "--code") {
      code = std::atoi(value);
    } else if (option == "--flags") {
      flags = static_cast<int>(std::strtol(value, nullptr, 0));
    } else if (option == "--step") {
      steps.push_back(value);
    } else if (option == "--pid") {
      pids.push_back(value);
    } else if (option == "--unreadable") {
      unreadable = std::atoi(value) != 0;
    } else {
      return false;
    }
    return true;
  }
};

std::string job_line(Job* job) {
  std::string line = "job " + std::string(job->scheddHost().chars()) + "." + std::to_string(job->number()) + " steps ";
  UiListCursor cursor = nullptr;
  const char* separator = "";
  for (Step* step = job->steps()->first(cursor); step != nullptr; step = job->steps()->next(cursor)) {
    line += separator + std::string(step->id().chars());
    separator = ",";
  }
  return line;
}

// The performance record with its counters kept (the library's class only sends them).
class PerfReader : public StartdPerfData {
 public:
  int insert(QM_Specification code, Element* value) override {
    int index = static_cast<int>(code) - kFirstCode;
    if (index >= 0 && index < kCounters && value != nullptr) value->to_int(counters[index]);
    if (value != nullptr) value->deallocate();
    return 1;
  }
};

class QueryOrder : public OutboundTransAction {
 public:
  explicit QueryOrder(const Request& request) : OutboundTransAction(request.code, SOCKET_STREAM), request_(request) {}

  void do_command() override {
    stream->encode();
    status = write_record() && stream->endofrecord(1);
    if (!status) return;
    stream->decode();
    if (request_.code == 31) {
      read_jobs();
    } else if (request_.code == 82) {
      read_performance();
    } else if (request_.code == 97) {
      read_enforcement();
    }
  }

  int reInit(int) override { return 0; }
  static int answered() { return answered_; }

 private:
  int write_record() {
    if (request_.unreadable) {
      Element* stray = Element::allocate_int(5);
      int ok = stream->route(stray);
      stray->deallocate();
      return ok;
    }
    ContextRef<QueryParms> parms(new QueryParms(0), "qm_startd_query");
    parms->command = request_.code;
    parms->query_flags = request_.flags;
    for (const std::string& step : request_.steps) parms->step_list.insert(string(step.c_str()));
    for (const std::string& pid : request_.pids) parms->process_list.insert(string(pid.c_str()));
    Element* const element = parms.get();
    return stream->route(element);
  }

  void read_jobs() {
    if (!stream->skiprecord()) {
      std::printf("connection ended\n");
      return;
    }
    for (;;) {
      Element* element = nullptr;
      if (!Element::route_decode(*stream, element) || element == nullptr) {
        std::printf("connection ended\n");
        return;
      }
      if (element->type() == 29) {
        int ending = 0;
        element->to_int(ending);
        element->deallocate();
        std::printf("end %d\n", ending);
        answered_ = 1;
        return;
      }
      Job* job = dynamic_cast<Job*>(element);
      std::printf("%s\n", job != nullptr ? job_line(job).c_str() : "element not a job");
      release_decoded(element);
    }
  }

  void read_performance() {
    PerfReader data;
    data.get_ref("qm_startd_query");
    Element* element = &data;
    if (!stream->skiprecord() || !Element::route_decode(*stream, element) || element != &data) {
      std::printf("no answer\n");
      return;
    }
    std::string line = "perf";
    for (int counter : data.counters) line += " " + std::to_string(counter);
    std::printf("%s\n", line.c_str());
    answered_ = 1;
  }

  void read_enforcement() {
    if (!print_int_answer(*stream, "answer")) {
      std::printf("no answer\n");
      return;
    }
    answered_ = 1;
    if (!stream->skiprecord()) {
      std::printf("no second record\n");
      return;
    }
    int more = 0;
    std::printf(stream->route(more) ? "record holds data\n" : "empty record\n");
  }

  Request request_;
  static int answered_;
};

int QueryOrder::answered_ = 0;

int library_jobs(int argc, char** argv) {
  NetSettings::set_process_kind(SENDER_COMMAND);
  ApiProcess::create(1);
  std::vector<char*> ids(argv + 3, argv + argc);
  ids.push_back(nullptr);
  QmQueryJobs query;
  if (query.setRequest(QM_QUERY_STEPID, ids.data(), 0, 0) != 0) return 2;
  int count = 0, err = 0;
  std::string lines;
  for (Job* job = query.getObjs(QM_QUERY_STARTD, argv[2], &count, &err); job != nullptr; job = query.nextObj()) {
    lines += job_line(job) + "\n";
  }
  std::printf("err %d count %d\n%s", err, count, lines.c_str());
  query.freeObjs();
  return err == QM_QUERY_OK || err == QM_QUERY_NO_OBJECTS ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: qm_startd_query [--munge-socket PATH] --port N [--as-user NAME] --code C [--flags F] "
               "[--step ID]... [--pid N]... [--unreadable 1]\n       qm_startd_query jobs HOST ID...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "jobs") == 0) {
    int rc = library_jobs(argc, argv);
    std::fflush(stdout);
    return rc;
  }
  TestClientOptions options;
  Request request;
  if (argc % 2 == 0) return usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (!options.take(option, argv[i + 1]) && !request.take(option, argv[i + 1])) return usage();
  }
  if (request.code < 0 || options.port <= 0) return usage();
  StderrLog stderr_log("qm_startd_query");
  NetSettings::set_process_kind(SENDER_COMMAND);
  if (options.become_user("qm_startd_query") != 0) return 2;
  send_over_one_stream(options.port, "", {new QueryOrder(request)});
  std::fflush(stdout);
  return QueryOrder::answered() ? 0 : 1;
}
