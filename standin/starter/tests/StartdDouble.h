// A start-daemon double for the starter's tests: it listens on <comm>/startd_stream, answers the
// starter's exchanges (88 with the job the test built, 63, 116, 117, 129), records what arrives,
// and on the test's command sends orders to the starter's own socket.
#ifndef QM_STANDIN_STARTDDOUBLE_H
#define QM_STANDIN_STARTDDOUBLE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qm/CommandTable.h"
#include "qm/ListenInfo.h"

class Job;
class QmLimit;
class QmStream;

struct StarterEvent {
  int code = 0;
  std::string step_id;
  int value = 0;        // 63: the Status code; 116: the pid; 129: the pid
  int exit_status = 0;  // 63: the exit-status field
  std::string message;  // 63: the last message
  int status_file_records = 0;  // 63: records in the status file when the report arrived
};

class StartdDouble {
 public:
  explicit StartdDouble(const std::string& comm);
  ~StartdDouble();

  // Listens on <comm>/startd_stream: 0, or -1.
  int start();
  void stop();

  // The job answered to 88 (one reference held); null answers 0.
  void set_job(Job* job);
  Job* job() const { return job_; }

  std::vector<StarterEvent> events();
  // Waits until pred holds for the events, at most ms: 1 when it did.
  int wait_for(const std::function<bool(const std::vector<StarterEvent>&)>& pred, int ms);
  // Waits for a 63 with the Status code.
  int wait_for_report(int status_code, int ms);

  // Orders to the starter (<comm>/.<pid>_startd_sun). Answers the int the starter sent back, 0
  // when nothing is expected back, or -1 when the exchange failed.
  int send_order(pid_t starter, int code, int value = 0);
  int send_job(pid_t starter, Job* job);
  // 78 with the limit type and the limit (only the type when limit is null): as send_order.
  int send_limit(pid_t starter, int type, QmLimit* limit);
  // Sends 88 to the starter: the pid it sent with the job, or -1.
  int ask_job(pid_t starter);

  // Nonzero: each 116 is recorded and refused without an answer, as a start daemon that shuts
  // down refuses it: 1 drops the connection, 2 leaves it open (what the daemon's command filter
  // does: the starter waits for an answer that does not come).
  std::atomic<int> refuse_job_pid{0};

  // What the 63 handler calls to count status-file records (set by the test).
  std::function<int(const std::string& step_id)> count_records;

  void record(const StarterEvent& event);
  // While a 128 waits for its answer, the reports wait (at most 10 s) and are then recorded
  // after the answer.
  void hold_reports(int on);
  void wait_reports_open();

 private:
  std::string comm_;
  CommandTable table_;
  std::unique_ptr<UnixListenInfo> listener_;
  Job* job_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StarterEvent> events_;
  int holding_ = 0;
};

#endif
