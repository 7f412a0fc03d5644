// CkptUpdateData: one checkpoint report about a step (sub_type 84).
//
// A starter reports its checkpoints to the start daemon, which passes them on to the schedd and
// the central manager. A report names the step and says what happened (its kind), with the times
// and results of the checkpoint. processData hands a report to the handler of its kind; the
// daemons' subclasses replace the handlers. A report is a shared object: each holder (the
// transaction that read it, every transaction that sends it) keeps one reference. It carries no
// lock: the step it concerns is locked while it is processed.
//
// On the wire a report is a context (sub_type 84) of its nine values as items 49101-49109: step
// id, kind, start and end time, end value, return code, wall-clock seconds used, message and
// response. Decoding into a live report sets only the values that arrive.
#ifndef QM_CKPTUPDATEDATA_H
#define QM_CKPTUPDATEDATA_H

#include "qm/Context.h"
#include "qm/String.h"

class Step;
namespace model_items {
template <class C>
class FieldTable;
}

class CkptUpdateData : public Context {
 public:
  // What a report says.
  enum Kind { REQUEST = 0, CKPT_START = 1, CKPT_END = 2, CKPT_START_FAILED = 3, ORDER_ERROR = 4 };

  CkptUpdateData() = default;
  ~CkptUpdateData() override = default;

  int sub_type() override { return 84; }
  using Context::type_name;
  const char* type_name() const override { return "CkptUpdateData"; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;

  // Hands the report to the handler of its kind: a request's answer becomes the response; a
  // start, an end or a failed start goes to its handler, whose result is answered. An error text
  // about an order, and a kind this edition does not know, are handled by nobody (0).
  int processData(Step* step);
  // The handlers. The library's start and end handling has nothing to record (0); a failed start
  // is not handled here (0); a request is granted (1).
  virtual int processCkptStart(Step*) { return 0; }
  virtual int processCkptEnd(Step*) { return 0; }
  virtual int processCkptStartFail(Step*) { return 0; }
  virtual int requestCkpt(Step*) { return 1; }

  const string& step_id() const { return step_id_; }
  void set_step_id(const string& id) { step_id_ = id; }
  int kind() const { return kind_; }
  void set_kind(int kind) { kind_ = kind; }
  // Seconds since the epoch; 0 until set.
  int start_time() const { return start_time_; }
  void set_start_time(int when) { start_time_ = when; }
  int end_time() const { return end_time_; }
  void set_end_time(int when) { end_time_ = when; }
  int end_value() const { return end_value_; }
  void set_end_value(int value) { end_value_ = value; }
  int return_code() const { return return_code_; }
  void set_return_code(int code) { return_code_ = code; }
  // Wall-clock seconds the step used up to the checkpoint.
  int wall_clock_used() const { return wall_clock_used_; }
  void set_wall_clock_used(int seconds) { wall_clock_used_ = seconds; }
  const string& message() const { return message_; }
  void set_message(const string& text) { message_ = text; }
  // The answer to a request (1 granted, 0 refused).
  int response() const { return response_; }
  void set_response(int response) { response_ = response; }

 private:
  static const model_items::FieldTable<CkptUpdateData>& fields();

  string step_id_;
  int kind_ = CKPT_START;
  int start_time_ = 0;
  int end_time_ = 0;
  int end_value_ = 0;
  int return_code_ = 0;
  int wall_clock_used_ = 0;
  string message_;
  int response_ = 0;
};

#endif
