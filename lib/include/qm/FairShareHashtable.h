// FairShareData and FairShareHashtable: the fair-share records (the CPU time one user or group has
// used, aged to a time stamp) and a named table of them by key.
//
// A record is a shared object (a Context, sub_type 140). A table holds each of its records by
// one reference, labelled with the caller's label; clearing the table releases those references,
// and a record is deleted with its last one. A record that several tables hold (a schedd's
// report and the central manager's contributions) therefore lives as long as the longest holder.
//
// Keys: FairShare::formKey(name, type), "USER_<name>" for a user (type 0) and "GROUP_<name>" for
// a group (type 1). A record's log name, which names it in every log line, is its key.
//
// Aging: cpu decays as cpu x exp(-(t - ts) / tau) with tau = 1200 x FAIR_SHARE_INTERVAL seconds
// (the interval is in hours), so P busy processors settle at 1200 x interval x P seconds, the
// central manager's effective total. Aging never goes back in time. With an interval of 0 or less
// the records do not decay.
//
// Locks: each record has its own read-write Semaphore(1, 0); a table has one too. The holders
// (the central manager's table, the schedd's usage table) take them through FairShareLock, which
// writes the "FAIRSHARE:" lock traces under D_LOCKING; the table's lock is always taken before a
// record's. The operations named do_... expect the caller to hold the table's lock (or to be the
// table's only user, as a transaction is with the table it received).
//
// On the fast path (routeFastPath) a table is an XDR int count, then per record: string name,
// int type, double cpu, int time stamp, int further. Decoding refuses a count below 0 or above
// 1,000,000, a type other than 0 and 1 and a cpu that is negative or not finite; a refused or cut
// decode leaves the table empty.
#ifndef QM_FAIRSHAREHASHTABLE_H
#define QM_FAIRSHAREHASHTABLE_H

#include <string>

#include "qm/Context.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/Hashtable.h"

class QmStream;
namespace model_items {
template <class C>
class FieldTable;
}

// A traced hold of a fair-share table's or record's lock, released when the guard goes. kind is
// "FairShareHashtable" or "FairShareData", object the table's or record's name.
class FairShareLock {
 public:
  enum Mode { READ, WRITE };
  FairShareLock(Semaphore& lock, const char* kind, const string& object, const char* label, Mode mode);
  ~FairShareLock();
  FairShareLock(const FairShareLock&) = delete;
  FairShareLock& operator=(const FairShareLock&) = delete;

  // The lock's present value as the traces print it.
  static int value_of(Semaphore& lock) { return lock.internal() != nullptr ? lock.internal()->value() : 0; }

 private:
  Semaphore& lock_;
  const char* kind_;
  const string& object_;
  const char* label_;
};

class FairShareData : public Context {
 public:
  enum Type { USER = 0, GROUP = 1 };

  // An empty user record (the decoder's maker).
  FairShareData();
  // A new record with the other's name, type, cpu, time stamp, further value and key; it holds
  // no references and has a lock of its own.
  FairShareData(const FairShareData& other);
  FairShareData(const string& name, double cpu, long time_stamp, int type, int further);
  FairShareData& operator=(const FairShareData&) = delete;
  ~FairShareData() override;

  int sub_type() override { return 140; }
  using Context::type_name;
  const char* type_name() const override { return "FairShareData"; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  int encode(QmStream& stream) override;
  Element* fetch(QM_Specification code) override;
  int do_insert(QM_Specification code, Element* value) override;
  // The record's own fast path: name, type, cpu, time stamp, further (decoding checks nothing;
  // the table's decode checks what arrived).
  int routeFastPath(QmStream& stream) override;

  // Traced under D_REFCOUNT as "+REF(FAIRSHARE)" / "-REF(FAIRSHARE)".
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;

  // The name as a string element (the caller deallocates it).
  Element* key() { return Element::allocate_string(name_); }
  int matches(Element*) { return 0; }
  int enableRoute() { return 1; }

  // Ages cpu to t (0: now) and sets the time stamp to t; nothing changes when t is not later.
  void update(long t);
  // Bring both records to the later of their time stamps, then add the other's cpu to this one,
  // or take it away (never below 0).
  void plus(FairShareData* other);
  void minus(FairShareData* other);

  // "FAIRSHARE: <label>: <log name>: Cpu: <cpu>, Time Stamp: <ts>(<date>)" under D_FAIRSHARE.
  void printData(const char* label) const;

  const string& name() const { return name_; }
  // 0 user, 1 group (Element::type() stays the element code 17).
  int record_type() const { return type_; }
  double cpu() const { return cpu_; }
  int time_stamp() const { return time_stamp_; }
  int further() const { return further_; }
  const string& record_key() const { return key_; }
  const string& log_name() const { return log_name_; }
  Semaphore& lock() { return lock_; }

  // The decay's time constant in seconds for the configured interval; 0 when records do not decay.
  static double time_constant();
  // The date text of a time stamp for the fair-share log lines ("Tue Mar 14 09:05:00 2006"; empty
  // before 1).
  static std::string date_text(int when);

 private:
  static const model_items::FieldTable<FairShareData>& fields();
  void form_key();
  // Ages this record and other to the later of their time stamps (none before the first).
  void age_both_to_later(FairShareData* other);

  string name_;
  int type_ = USER;
  double cpu_ = 0.0;
  int time_stamp_ = 0;
  int further_ = 0;
  string key_;
  string log_name_;
  Semaphore lock_{1, 0};
};

class FairShareHashtable {
 public:
  // A null name gives "NewTable".
  explicit FairShareHashtable(const char* name);
  // Clears the table with "<name> Destructor".
  virtual ~FairShareHashtable();
  FairShareHashtable(const FairShareHashtable&) = delete;
  FairShareHashtable& operator=(const FairShareHashtable&) = delete;

  // Tables are never encoded as elements: 0.
  virtual int encode(QmStream&) { return 0; }
  // Sends or receives the whole table (the format above); 1 on success. label names the caller
  // in the references taken and in the refusal lines.
  virtual int routeFastPath(QmStream& stream, const char* label);

  const string& name() const { return name_; }
  Semaphore& lock() { return lock_; }
  // The lock's present value for the lock traces.
  int lock_value() { return FairShareLock::value_of(lock_); }

  // --- With the table's lock held --------------------------------------------------------------
  // The record filed under key, or null.
  FairShareData* do_find(const string& key);
  // Files record under key with a reference labelled label; a record already filed under an
  // equal key is replaced and released.
  void do_insert(const string& key, FairShareData* record, const char* label);
  // Removes every record, releasing each with label.
  void do_clear(const char* label);
  // Ages every record to t (0: now).
  void update_all(const char* label, long t);
  unsigned int recordCount() const { return records_.count(); }
  // The records in the table's order.
  Hashtable<string, FairShareData*>& records() { return records_; }

  // Removes every record under the table's write lock (traced with label, or with the
  // operation's signature when null).
  void clear(const char* label);

 private:
  string name_;
  Hashtable<string, FairShareData*> records_;
  Semaphore lock_;
  // The library's further members; nothing here uses them.
  int further_ = 0;
  char further_flag_ = 0;
};

#endif
