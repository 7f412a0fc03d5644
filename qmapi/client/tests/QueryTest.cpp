// The query objects without a daemon: the request record, the refusals before any connection,
// prepared replies (the wanted codes keep what the listings read), and the listings' text helpers.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "JobRecords.h"
#include "QueryView.h"
#include "qm/ClientText.h"
#include "qm/CmdParms.h"
#include "qm/ContextRef.h"
#include "qm/Machine.h"
#include "qm/MachineTable.h"
#include "qm/ObStates.h"
#include "qm/ProcId.h"
#include "qm/Stream.h"
#include "qm/Query.h"
#include "qm/QueryApi.h"
#include "qm/Reservation.h"
#include "qm/Resource.h"
#include "qm/Cluster.h"

namespace {

// A null-terminated word list over the texts.
struct Words {
  // The pointers are taken only once texts is complete, because a vector that still grows may move
  // its strings, and a short string carries its characters inside itself. A copied Words would
  // still point into the strings of the one it was copied from.
  explicit Words(std::initializer_list<const char*> items) : texts(items.begin(), items.end()) {
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  // The list is valid only while this Words lives. Words({"a", "b"}) gives three pointers: a, b
  // and the null that ends the list.
  char** list() { return pointers.data(); }
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

// An empty vector gives an empty text, and the space goes before each word but the first, so a, b
// and c become "a b c". One comparison thus checks number, order and content together.
std::string joined(const Vector<string>& words) {
  std::string out;
  for (int i = 0; i < words.size(); ++i) out += (i > 0 ? " " : "") + std::string(words[i].chars());
  return out;
}

// Each flag is sent in two requests to the same query. The second adds to the first: the word c
// follows a and b in the same list, and the flags are joined by a bitwise or.
TEST(QmQueryRequest, EachFlagFillsItsListAndTheFlagsAddUp) {
  struct Case {
    int flag;
    Vector<string> QueryParms::*list;
  };
  // The pointers to members let one loop read the list that belongs to a flag and also go over the
  // six others. A new selection flag with a list of its own needs a row here, or the count of
  // stray words below will not look at it.
  const Case cases[] = {
      {QM_QUERY_JOBID, &QueryParms::job_list},     {QM_QUERY_STEPID, &QueryParms::step_list},
      {QM_QUERY_USER, &QueryParms::user_list},     {QM_QUERY_GROUP, &QueryParms::group_list},
      {QM_QUERY_CLASS, &QueryParms::class_list},   {QM_QUERY_HOST, &QueryParms::host_list},
      {QM_QUERY_RESERVATION, &QueryParms::reservation_list},
  };
  for (const Case& c : cases) {
    // A new query for each flag, since requests add up and the words of the flag before would
    // still be in its list.
    QmQueryJobs query;
    Words words({"a", "b"});
    ASSERT_EQ(query.setRequest(c.flag, words.list(), 0, 0), 0);
    Words more({"c"});
    ASSERT_EQ(query.setRequest(c.flag | QM_QUERY_ALL, more.list(), 0, 0), 0);
    ContextRef<QueryParms> parms("test");
    parms.adopt(query.makeParms());
    EXPECT_EQ(parms->query_flags, c.flag | QM_QUERY_ALL) << c.flag;
    EXPECT_EQ(joined((*parms).*(c.list)), "a b c") << c.flag;
    int filled = 0;
    // The sizes of all seven lists are summed: 3 in the flag's own and 0 in the rest. A word that
    // also landed in a second list would raise the sum to 4.
    for (const Case& other : cases) filled += ((*parms).*(other.list)).size();
    EXPECT_EQ(filled, 3) << "only the flag's own list, for " << c.flag;
    // No transaction code was set, so this is the one a job query starts with.
    EXPECT_EQ(parms->command, 31);
  }
}

// The request mixes a known flag with an unknown bit. It is refused as a whole: neither the user
// flag nor its word x is kept, so a caller can go on with the query as it was before.
TEST(QmQueryRequest, AnUnknownFlagChangesNothing) {
  QmQueryJobs query;
  Words words({"x"});
  EXPECT_EQ(query.setRequest(QM_QUERY_USER | 0x100, words.list(), 0, 0), -1);
  ContextRef<QueryParms> parms("test");
  parms.adopt(query.makeParms());
  EXPECT_EQ(parms->query_flags, 0);
  EXPECT_EQ(parms->user_list.size(), 0);
}

TEST(QmQueryRequest, CodeOptionsWantedCodesAndTheProcessOwnUser) {
  QmQueryJobs query;
  // A null word list is accepted for a flag that selects without words.
  query.setRequest(QM_QUERY_REMOTE_ANALYSIS, nullptr, 0, 0);
  query.setTransactionCode(147);
  query.setOptions(0x1);
  query.setWantedCodes(kStandardListingCodes, 29);
  ContextRef<QueryParms> parms("test");
  parms.adopt(query.makeParms());
  EXPECT_EQ(parms->command, 147);
  EXPECT_EQ(parms->query_flags, QM_QUERY_REMOTE_ANALYSIS);
  EXPECT_EQ(parms->query_flags2, 0x1);
  // The size must hold before the elements are read, hence the ASSERT. Elements 0 and 28 are the
  // two ends of the 29 codes, so a list that is shifted or cut short shows up here.
  ASSERT_EQ(parms->specifications.size(), 29);
  EXPECT_EQ(parms->specifications[0], 22013);
  EXPECT_EQ(parms->specifications[28], 42065);
  // The request names its caller although no setter was called for it: makeParms fills in the real
  // uid and the login name that the password database has for it.
  struct passwd* self = getpwuid(getuid());
  ASSERT_NE(self, nullptr);
  EXPECT_STREQ(parms->user_name.chars(), self->pw_name);
  EXPECT_EQ(parms->uid, static_cast<int>(getuid()));
  // The starting code depends on the kind of query: 32 for machines, 31 for jobs.
  QmQueryMachines machines;
  EXPECT_EQ(machines.transactionCode(), 32);
}

// The order of the checks matters. A missing request, an unknown daemon and a schedd without a
// host are reported as bad requests even though this process also has no configuration. Only a
// request that passes those checks gets as far as the configuration error.
TEST(QmQueryErrors, RequestsRefusedBeforeAnyConnection) {
  // The count starts at 5 so that the 0 expected later can only come from getObjs, which has to
  // clear it on a refusal too.
  int count = 5, err = 0;
  QmQueryJobs unset;
  EXPECT_EQ(unset.getObjs(QM_QUERY_CM, nullptr, &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_BAD_REQUEST) << "no request was set";
  EXPECT_EQ(count, 0);
  QmQueryJobs query;
  query.setRequest(QM_QUERY_ALL, nullptr, 0, 0);
  EXPECT_EQ(query.getObjs(3, "localhost", &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_BAD_REQUEST) << "no daemon 3";
  EXPECT_EQ(query.getObjs(QM_QUERY_SCHEDD, nullptr, &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_BAD_REQUEST) << "a schedd needs its host";
  // No configuration was read in this process.
  EXPECT_EQ(query.getObjs(QM_QUERY_CM, nullptr, &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_NO_CONFIG);
}

// The fair-share kind: its requests, and the data of an answer as heap copies the caller owns.
TEST(FairShareQuery, RequestsAndTheDataOfAnAnswer) {
  // This kind gets its handle without a configuration, unlike the machine, reservation and job
  // kinds tested further down. The missing configuration is reported only when the objects are
  // asked for.
  QmQueryHandle* query = qm_query(QM_KIND_OF_FAIR_SHARE);
  ASSERT_NE(query, nullptr);
  char ann[] = "ann";
  char* users[] = {ann, nullptr};
  // A job id is no selection for fair shares, and a last argument other than 0 is refused even
  // with a valid flag. Users and groups may be set one after the other on the same handle.
  EXPECT_EQ(qm_set_request(query, QM_QUERY_JOBID, users, 0), -1);
  EXPECT_EQ(qm_set_request(query, QM_QUERY_USER, users, 1), -1);
  EXPECT_EQ(qm_set_request(query, QM_QUERY_USER, users, 0), 0);
  EXPECT_EQ(qm_set_request(query, QM_QUERY_GROUP, users, 0), 0);
  int count = 5, err = 0;
  EXPECT_EQ(qm_get_objs(query, QM_QUERY_SCHEDD, "localhost", &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_BAD_REQUEST) << "only the central manager answers it";
  EXPECT_EQ(qm_get_objs(query, QM_QUERY_CM, nullptr, &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_NO_CONFIG);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(qm_deallocate(query), 0);

  // The four lists run in parallel: entry 0 is nobody, type 0, 10 allocated, 7 used; entry 1 is
  // staff, type 1, 3 allocated, 0 used. They must be filled in the same order and to the same
  // length, as the answer has one entry count for all of them.
  ContextRef<QmFairShareInfo> info(new QmFairShareInfo, "test");
  info->current_time = 1700000000;
  info->total_shares = 100000;
  info->interval = 1;
  info->names.insert(string("nobody"));
  info->names.insert(string("staff"));
  for (int type : {0, 1}) info->types.insert(type);
  for (int shares : {10, 3}) info->allocated.insert(shares);
  for (int shares : {7, 0}) info->used.insert(shares);
  time_t when = 0;
  int total = 0, interval = 0, entries = 0;
  char** names = nullptr;
  int *types = nullptr, *allocated = nullptr, *used = nullptr;
  ASSERT_EQ(qm_get_data(info.get(), QM_DATA_FAIR_SHARE_CURRENT_TIME, &when), 0);
  ASSERT_EQ(qm_get_data(info.get(), QM_DATA_FAIR_SHARE_TOTAL_SHARES, &total), 0);
  ASSERT_EQ(qm_get_data(info.get(), QM_DATA_FAIR_SHARE_INTERVAL, &interval), 0);
  ASSERT_EQ(qm_get_data(info.get(), QM_DATA_FAIR_SHARE_ENTRY_COUNT, &entries), 0);
  ASSERT_EQ(qm_get_data(info.get(), QM_DATA_FAIR_SHARE_NAMES, &names), 0);
  ASSERT_EQ(qm_get_data(info.get(), QM_DATA_FAIR_SHARE_TYPES, &types), 0);
  ASSERT_EQ(qm_get_data(info.get(), QM_DATA_FAIR_SHARE_ALLOCATED, &allocated), 0);
  ASSERT_EQ(qm_get_data(info.get(), QM_DATA_FAIR_SHARE_USED, &used), 0);
  // A step's code is refused on a fair-share object, and names is still the list fetched before,
  // which the checks below go on to read.
  EXPECT_EQ(qm_get_data(info.get(), QM_DATA_STEP_ID, &names), -1);
  EXPECT_EQ(when, 1700000000);
  EXPECT_EQ(total, 100000);
  EXPECT_EQ(interval, 1);
  // The entry count is the only length the integer arrays have, so it is asserted before they are
  // indexed. The names carry a closing null as well.
  ASSERT_EQ(entries, 2);
  ASSERT_NE(names, nullptr);
  EXPECT_STREQ(names[0], "nobody");
  EXPECT_STREQ(names[1], "staff");
  EXPECT_EQ(names[2], nullptr);
  EXPECT_EQ(types[1], 1);
  EXPECT_EQ(allocated[0], 10);
  EXPECT_EQ(used[0], 7);
  // Each name is a heap block of its own, so the names go first and the array that holds them
  // after. The integer arrays are one block each.
  for (char** name = names; *name != nullptr; ++name) free(*name);
  free(names);
  free(types);
  free(allocated);
  free(used);
}

// --- Prepared replies -----------------------------------------------------------------------------

// Two jobs as the central manager would hold them: a running parallel step on two machines with
// reported usage, a held serial step, and a running torus step.
std::vector<Job*> listed_jobs() {
  // The jobs come back with one reference each under the tag "test", which release() gives up
  // again. Between them they fill the usage, hold and partition fields, so that a reply losing one
  // of these differs from its source in the job view.
  Job* first = job_test::make_job({"node1.example.com", "node2.example.com"});
  UiListCursor cursor = nullptr;
  for (Step* step = first->steps()->first(cursor); step != nullptr; step = first->steps()->next(cursor)) {
    // The machine cursor starts at null again for each step, while the outer cursor keeps the
    // place among the steps. Sharing one cursor would lose that place.
    UiListCursor machines = nullptr;
    for (QmMachine* machine = step->getFirstMachine(machines); machine != nullptr;
         machine = step->getNextMachine(machines)) {
      ContextRef<DispatchUsage> usage("test");
      usage.reset(new DispatchUsage);
      // The user time depends on the step number, so usage filed under the wrong step is noticed.
      // Step 0 gets 40 and 2 seconds, which the view shows as cpu=40.2.
      usage->step_usage.usage.utime_sec = 40 + step->number();
      usage->step_usage.usage.stime_sec = 2;
      step->machineStatus(machine)->dispatchUsage(usage.get());
    }
  }
  Job* second = job_test::make_job();
  // The first job is hostA.7, so the second needs another number for the two ids to differ.
  second->setNumber(8);
  second->credential()->user_name = "bob";
  // Null starts a new walk. The held step and the torus step are then the first two of this job,
  // taken with the same cursor, so the calls to first and next must stay in this order.
  cursor = nullptr;
  Step* held = second->steps()->first(cursor);
  held->state = Step::IDLE;
  held->mode = Step::SERIAL;
  held->flags = Step::USER_HOLD;
  Step* torus = second->steps()->next(cursor);
  torus->mode = Step::ORBIS;
  torus->ob_partition_id = "R00-M0";
  torus->ob_partition_size = 512;
  torus->ob_partition_state = OB_PARTITION_READY;
  torus->ob_job_state = OB_JOB_RUNNING;
  for (Job* job : {first, second}) job->get_ref("test");
  return {first, second};
}

// The tag matches the one given to get_ref. The list is emptied because its pointers may be
// dangling once the references are gone.
void release(std::vector<Job*>& jobs) {
  for (Job* job : jobs) job->rel_ref("test");
  jobs.clear();
}

// readReply itself returns the first object and nextObj the ones after it, so the loop must not
// call nextObj before it has used the first. For two jobs the text starts with "count 2 err 0" on
// a line of its own, followed by the views in reply order.
std::string listed(QmQueryJobs& query, const std::string& bytes, int* administrator = nullptr) {
  int count = 0, err = 0;
  std::string text;
  for (Job* job = query.readReply(bytes.data(), bytes.size(), &count, &err); job != nullptr; job = query.nextObj()) {
    text += query_view::job_view(job);
  }
  // The flag belongs to the reply read last, so it is asked for before the query reads another
  // one.
  if (administrator != nullptr) *administrator = query.isAdministrator();
  return "count " + std::to_string(count) + " err " + std::to_string(err) + "\n" + text;
}

TEST(PreparedReply, TheStandardCodesKeepEverythingTheListingsRead) {
  std::vector<Job*> jobs = listed_jobs();
  Vector<int> wanted(0, 5);
  for (int code : kStandardListingCodes) wanted.insert(code);
  std::string full, standard;
  ASSERT_TRUE(encode_query_reply(jobs.data(), 2, full));
  // The last argument is the administrator flag that ends the reply. It is 1 here so that the
  // check below can tell it from the 0 the variable starts with.
  ASSERT_TRUE(encode_query_reply(jobs.data(), 2, standard, &wanted, 1));
  // Both replies are compared with the jobs before encoding, not with each other, so a field
  // missing from both would still be found.
  std::string sent;
  for (Job* job : jobs) sent += query_view::job_view(job);
  QmQueryJobs query;
  EXPECT_EQ(listed(query, full), "count 2 err 0\n" + sent);
  int administrator = 0;
  // The same query reads a second reply. The count is 2 and not 4, so the objects of the first
  // reply are replaced, not added to.
  EXPECT_EQ(listed(query, standard, &administrator), "count 2 err 0\n" + sent);
  EXPECT_EQ(administrator, 1);
  // These two look at the source text itself. Without them the comparisons above would also pass
  // if the view printed neither usage nor partition.
  EXPECT_NE(sent.find("node2.example.com(4 cpu=40.2)"), std::string::npos) << sent;
  EXPECT_NE(sent.find("partition=R00-M0/512/2/2"), std::string::npos) << sent;
  // What no listing reads stays at home, so the reply is smaller.
  EXPECT_LT(standard.size() * 2, full.size());
  int count = 0, err = 0;
  Job* job = query.readReply(standard.data(), standard.size(), &count, &err);
  ASSERT_NE(job, nullptr);
  // A field outside the wanted codes arrives as an empty text, while the job class, which is among
  // them, keeps its value.
  EXPECT_STREQ(job->command_file.chars(), "");
  UiListCursor cursor = nullptr;
  Step* step = job->steps()->first(cursor);
  EXPECT_STREQ(step->dependency.chars(), "");
  EXPECT_STREQ(step->stepVars()->job_class.chars(), "class0");
  release(jobs);
}

// An empty answer is still a complete one: the ending integer has arrived, here with administrator
// 0. That separates it from a reply of no bytes at all, which the test of cut replies expects to
// be a receive failure.
TEST(PreparedReply, AReplyOfTheEndingIntegerAloneIsNothingMatches) {
  std::string bytes;
  ASSERT_TRUE(encode_query_reply(nullptr, 0, bytes, nullptr, 0));
  QmQueryJobs query;
  int count = 7, err = 0;
  EXPECT_EQ(query.readReply(bytes.data(), bytes.size(), &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_NO_OBJECTS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(query.isAdministrator(), 0);
}

// The ending integer has two uses: normally it carries the administrator flag, and with the
// refusal value it turns an answer without objects into an error. Job and machine queries must
// read it alike, so both are given the same bytes.
TEST(PreparedReply, TheRefusalsEndingValueIsARefusalNotAnEmptyAnswer) {
  std::string bytes;
  datum buffer = {nullptr, 0};
  {
    // The stream lives in a block of its own so that it is finished before the buffer is copied.
    // The buffer starts empty, is allocated during encoding and is left to the caller to free.
    QmStream stream(&buffer, NetStream::ENCODE);
    Element* ending = Element::allocate_int(kQueryRefusedAnswer);
    EXPECT_TRUE(stream.route(ending) && stream.endofrecord(1));
    ending->deallocate();
  }
  bytes.assign(buffer.dptr, static_cast<size_t>(buffer.dsize));
  free(buffer.dptr);
  QmQueryJobs jobs;
  QmQueryMachines machines;
  int count = 7, err = 0;
  EXPECT_EQ(jobs.readReply(bytes.data(), bytes.size(), &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_REFUSED);
  EXPECT_EQ(count, 0);
  // Both values are set back, since the job query has just left the very results that the machine
  // query is expected to produce.
  count = 7;
  err = 0;
  EXPECT_EQ(machines.readReply(bytes.data(), bytes.size(), &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_REFUSED);
  EXPECT_EQ(count, 0);
}

TEST(PreparedReply, ACutReplyIsAReceiveFailureAndKeepsNothing) {
  std::vector<Job*> jobs = listed_jobs();
  std::string bytes;
  ASSERT_TRUE(encode_query_reply(jobs.data(), 2, bytes));
  QmQueryJobs query;
  // The cuts leave nothing, the first four bytes, half, and all but the last four bytes. In the
  // last case nearly the whole answer has arrived, yet the objects decoded so far are dropped and
  // the count stays 0: a caller never gets part of an answer.
  for (size_t cut : {size_t{0}, size_t{4}, bytes.size() / 2, bytes.size() - 4}) {
    int count = 7, err = 0;
    EXPECT_EQ(query.readReply(bytes.data(), cut, &count, &err), nullptr) << cut;
    EXPECT_EQ(err, QM_QUERY_RECEIVE_FAILED) << cut;
    EXPECT_EQ(count, 0) << cut;
    EXPECT_EQ(query.objectCount(), 0) << cut;
  }
  release(jobs);
}

TEST(PreparedReply, ObjectsComeInOrderAndLiveUntilFreed) {
  std::vector<Job*> jobs = listed_jobs();
  std::string bytes;
  ASSERT_TRUE(encode_query_reply(jobs.data(), 2, bytes));
  // The source jobs are given up before the reply is read, so what the query returns can rest on
  // the bytes alone.
  release(jobs);
  QmQueryJobs query;
  int count = 0, err = 0;
  Job* first = query.readReply(bytes.data(), bytes.size(), &count, &err);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(first->id().chars(), "hostA.7");
  Job* second = query.nextObj();
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->id().chars(), "hostA.8");
  EXPECT_EQ(query.nextObj(), nullptr);
  // A caller that keeps an object past freeObjs takes its own reference.
  second->get_ref("test");
  // From here on first must not be used, because only the query held it. second lives on through
  // the reference taken above, and that is the single one display_ref still counts.
  query.freeObjs();
  EXPECT_EQ(query.nextObj(), nullptr);
  EXPECT_EQ(query.objectCount(), 0);
  EXPECT_EQ(second->display_ref(), 1);
  EXPECT_STREQ(second->credential()->user_name.chars(), "bob");
  second->rel_ref("test");
}

// --- Text helpers -----------------------------------------------------------------------------------

// --- Reservation replies --------------------------------------------------------------------------

// A reservation as the central manager sends it: shared, two machines, one bound step.
ContextRef<Reservation> listed_reservation(const char* id) {
  ContextRef<Reservation> r(new Reservation, "test");
  r->set_reservation_id(id);
  r->set_owner("nobody");
  r->set_group("staff");
  r->setReservationStartTime(1800000000);
  // 3659 seconds are 60 whole minutes and 59 seconds. The duration is answered in minutes as 60,
  // so this value tells cutting off from rounding, which would give 61.
  r->setReservationDuration(3659);
  r->setModeShared(1);
  r->set_creation_time(1700000000);
  r->reservationLastModifiedBy("daemon");
  r->setReservationModificationTime(1700000100);
  r->reserved_nodes().insert("node1.example.com");
  r->reserved_nodes().insert("node2.example.com");
  r->bound_steps().insert("node1.example.com.4.0");
  r->users().insert("ann");
  return r;
}

// The reply is made from plain pointers, so the caller has to keep its references until this
// returns. EXPECT is used because an ASSERT cannot stand in a function that returns a value.
std::string reservation_reply(std::initializer_list<Reservation*> reservations) {
  std::vector<Reservation*> list(reservations);
  std::string bytes;
  EXPECT_TRUE(encode_reservation_reply(list.data(), static_cast<int>(list.size()), bytes));
  return bytes;
}

// This takes over the answer: each text is copied and freed, then the array. A null array and one
// holding only the closing null both give an empty vector, so a caller cannot tell them apart.
std::vector<std::string> taken_texts(void* object, int code) {
  char** texts = nullptr;
  EXPECT_EQ(qm_get_data(object, code, &texts), 0) << code;
  std::vector<std::string> out;
  for (char** text = texts; text != nullptr && *text != nullptr; ++text) {
    out.push_back(*text);
    free(*text);
  }
  free(texts);
  return out;
}

std::string taken_reservation_text(void* object, int code) {
  char* text = nullptr;
  EXPECT_EQ(qm_get_data(object, code, &text), 0) << code;
  // A null answer becomes "(null)", which keeps it distinct from an empty text and avoids building
  // a string from a null pointer.
  std::string out = text != nullptr ? text : "(null)";
  free(text);
  return out;
}

TEST(ReservationReply, TheReservationsAnswerEveryDataCode) {
  ContextRef<Reservation> first = listed_reservation("node1.example.com.1.r");
  ContextRef<Reservation> second = listed_reservation("node1.example.com.2.r");
  const std::string bytes = reservation_reply({first.get(), second.get()});
  QmQueryReservations query;
  // err starts at 1 so that the success expected below has to be written by readReply.
  int count = 0, err = 1;
  Reservation* got = query.readReply(bytes.data(), bytes.size(), &count, &err);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(err, QM_QUERY_OK);
  EXPECT_EQ(taken_reservation_text(got, QM_DATA_RESERVATION_ID), "node1.example.com.1.r");
  EXPECT_EQ(taken_reservation_text(got, QM_DATA_RESERVATION_OWNER), "nobody");
  EXPECT_EQ(taken_reservation_text(got, QM_DATA_RESERVATION_GROUP), "staff");
  EXPECT_EQ(taken_reservation_text(got, QM_DATA_RESERVATION_MODIFIED_BY), "daemon");
  EXPECT_EQ(taken_texts(got, QM_DATA_RESERVATION_MACHINES),
            std::vector<std::string>({"node1.example.com", "node2.example.com"}));
  EXPECT_EQ(taken_texts(got, QM_DATA_RESERVATION_JOBS), std::vector<std::string>({"node1.example.com.4.0"}));
  EXPECT_EQ(taken_texts(got, QM_DATA_RESERVATION_USERS), std::vector<std::string>({"ann"}));
  EXPECT_TRUE(taken_texts(got, QM_DATA_RESERVATION_GROUPS).empty());
  struct TimeCase {
    int code;
    time_t expected;
  };
  // The code decides what type is written through the pointer, so times and integers have tables
  // of their own, each with a variable of the matching type.
  for (const TimeCase& c : {TimeCase{QM_DATA_RESERVATION_START_TIME, 1800000000},
                            TimeCase{QM_DATA_RESERVATION_CREATION_TIME, 1700000000},
                            TimeCase{QM_DATA_RESERVATION_MODIFICATION_TIME, 1700000100}}) {
    time_t when = 0;
    ASSERT_EQ(qm_get_data(got, c.code, &when), 0) << c.code;
    EXPECT_EQ(when, c.expected) << c.code;
  }
  struct IntCase {
    int code;
    int expected;
  };
  for (const IntCase& c : {IntCase{QM_DATA_RESERVATION_DURATION, 60},  // whole minutes of 3659 s
                           IntCase{QM_DATA_RESERVATION_SHARED, 1}, IntCase{QM_DATA_RESERVATION_REMOVE_ON_IDLE, 0},
                           IntCase{QM_DATA_RESERVATION_STATUS, Reservation::WAITING}}) {
    // None of the expected values is -7, so a call that returns 0 without writing its answer is
    // noticed.
    int value = -7;
    ASSERT_EQ(qm_get_data(got, c.code, &value), 0) << c.code;
    EXPECT_EQ(value, c.expected) << c.code;
  }
  int unused = 0;
  EXPECT_EQ(qm_get_data(got, 3815, &unused), -1);
  EXPECT_EQ(qm_get_data(got, QM_DATA_STEP_ID, &unused), -1);
  Reservation* next = query.nextObj();
  ASSERT_NE(next, nullptr);
  EXPECT_STREQ(next->reservation_id().chars(), "node1.example.com.2.r");
  EXPECT_EQ(query.nextObj(), nullptr);
}

// A reservation reply starts with its count, where a job reply ends with an integer. Here the
// leading count alone tells an empty answer (0), a refusal (the refusal value) and a broken reply
// (negative or above the cap) apart.
TEST(ReservationReply, AnEmptyCountIsNothingMatchesAndABadReplyIsAReceiveFailure) {
  ContextRef<Reservation> one = listed_reservation("node1.example.com.1.r");
  QmQueryReservations query;
  int count = 5, err = 0;
  std::string empty = reservation_reply({});
  EXPECT_EQ(query.readReply(empty.data(), empty.size(), &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_NO_OBJECTS);
  EXPECT_EQ(count, 0);

  auto count_word = [](int value) {
    std::string bytes;
    datum buffer = {nullptr, 0};
    {
      QmStream stream(&buffer, NetStream::ENCODE);
      EXPECT_TRUE(stream.route(value) && stream.endofrecord(1));
    }
    bytes.assign(buffer.dptr, static_cast<size_t>(buffer.dsize));
    free(buffer.dptr);
    return bytes;
  };
  const std::string whole = reservation_reply({one.get()});
  // An encoded count has the same size whatever its value, so dropping that many bytes from the
  // front leaves the reservation alone. The cases below put it behind other counts.
  const std::string body = whole.substr(count_word(1).size());
  // release() gives up one reference per job, so the job needs one taken here first.
  std::vector<Job*> jobs = {job_test::make_job()};
  jobs[0]->get_ref("test");
  std::string job_bytes;
  ASSERT_TRUE(encode_query_reply(jobs.data(), 1, job_bytes));
  release(jobs);
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each row breaks one thing. The body after a bad count is a valid reservation, so the count is
  // the only cause. With a count of 2 and one body, the first reservation can be decoded and must
  // still be dropped when the second is missing.
  const Case cases[] = {
      {"a count above the cap", count_word(QM_MAX_WIRE_COUNT + 1) + body},
      {"a negative count", count_word(-2) + body},
      {"fewer reservations than the count", count_word(2) + body},
      {"a cut reservation", whole.substr(0, whole.size() - 4)},
      {"a job in place of a reservation", count_word(1) + job_bytes},
  };
  for (const Case& c : cases) {
    count = 5;
    err = 0;
    EXPECT_EQ(query.readReply(c.bytes.data(), c.bytes.size(), &count, &err), nullptr) << c.what;
    EXPECT_EQ(err, QM_QUERY_RECEIVE_FAILED) << c.what;
    EXPECT_EQ(count, 0) << c.what;
    EXPECT_EQ(query.objectCount(), 0) << c.what;
  }
  // The refusal's count alone: the central manager refused the request.
  const std::string refused = count_word(kQueryRefusedAnswer);
  EXPECT_EQ(query.readReply(refused.data(), refused.size(), &count, &err), nullptr);
  EXPECT_EQ(err, QM_QUERY_REFUSED);
  EXPECT_EQ(count, 0);
}

TEST(ClientText, FormFullRid) {
  // The expected names come from the same helpers that the library offers, so the test does not
  // depend on how the machine it runs on is called. An id without a host gets the local host's
  // name, and localhost is expanded as well.
  string local = local_host_name();
  formFullHostname(local);
  string named("localhost");
  formFullHostname(named);
  struct Case {
    const char* id;
    int rc;
    std::string full;
  };
  // The host and the ending .r are optional, the number is not. "12" becomes the local host's name
  // followed by ".12.r". The last id has eleven digits, 12345678901, which is more than a 32-bit
  // integer holds.
  const Case cases[] = {
      {"12", 0, std::string(local.chars()) + ".12.r"},
      {"12.r", 0, std::string(local.chars()) + ".12.r"},
      {"localhost.12", 0, std::string(named.chars()) + ".12.r"},
      {"localhost.12.r", 0, std::string(named.chars()) + ".12.r"},
      {"", -1, ""},
      {"r", -1, "r"},
      {"host.", -1, "host."},
      {".12", -1, ".12"},
      {"host.12.x", -1, "host.12.x"},
      {"host.abc", -1, "host.abc"},
      {"host.12345678901", -1, "host.12345678901"},
  };
  for (const Case& c : cases) {
    string id(c.id);
    EXPECT_EQ(formFullRid(id), c.rc) << c.id;
    // The id is changed in place, so the text is checked for failures too: a refused id must come
    // back as it was given.
    EXPECT_EQ(std::string(id.chars()), c.full) << c.id;
  }
}

TEST(ClientText, TimesLimitsAndByteAmountsOfTheLongListing) {
  // tm counts months from 0 and years from 1900, so month 2 is March. The -1 leaves daylight
  // saving time to mktime, and as both directions use local time the expected text holds in each
  // time zone.
  struct tm when = {};
  when.tm_year = 2006 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 14;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_isdst = -1;
  EXPECT_EQ(NLS_Time_r(static_cast<long long>(mktime(&when))), "Tue Mar 14 09:05:00 2006");
  // Zero and negative times stand for a time that was not set and give an empty text, not a date
  // in 1970.
  EXPECT_EQ(NLS_Time_r(0), "");
  EXPECT_EQ(NLS_Time_r(-7), "");

  // Hours do not turn into days: 90000 seconds are 25:00:00. The largest limit still shown is
  // 2147483646, which is 596523 hours, 14 minutes and 6 seconds; one second more, or a negative
  // value, counts as unlimited.
  const std::pair<int64_t, const char*> times[] = {
      {-1, "unlimited"},
      {0, "0:00:00 (0 seconds)"},
      {3661, "1:01:01 (3661 seconds)"},
      {90000, "25:00:00 (90000 seconds)"},
      {2147483646, "596523:14:06 (2147483646 seconds)"},
      {2147483647, "unlimited"},
      {5000000000LL, "unlimited"}};
  for (const auto& [seconds, text] : times) EXPECT_EQ(FormatTimeLimit(seconds), text) << seconds;

  // Units step by 1024: 1536 / 1024 is 1.5 kb, and 536870912 is 512 times 1024 times 1024. The
  // exact amount follows in parentheses.
  const std::pair<int64_t, const char*> bytes[] = {
      {-1, "unlimited"},
      {0, "0 b (0 bytes)"},
      {1536, "1.5 kb (1536 bytes)"},
      {536870912, "512 mb (536870912 bytes)"}};
  for (const auto& [amount, text] : bytes) EXPECT_EQ(FormatByteLimit(amount), text) << amount;
  EXPECT_EQ(AbbreviatedByteFormat2(3LL << 40), "3 tb");
  // 1000 is below 1024 and so stays in bytes. 1025 / 1024 is 1.00098, which three decimals round
  // to 1.001.
  EXPECT_EQ(AbbreviatedByteFormat3(1000), "1000 b");
  EXPECT_EQ(AbbreviatedByteFormat3(1025), "1.001 kb");
}

// An id that fits its column is left alone: the first has 22 characters for 24. A longer one loses
// its domain but keeps host and number. If that is still too long, or there is no domain to drop,
// it is cut to one character less than the column and a dash is added, 23 + 1 or 9 + 1 here.
TEST(ClientText, AReservationIdIsShortenedByItsDomainThenCut) {
  struct Case {
    const char* id;
    int length;
    const char* shown;
  } cases[] = {
      {"node1.example.com.12.r", 24, "node1.example.com.12.r"},
      {"node1.a-long-domain.example.com.12.r", 24, "node1.12.r"},
      {"a-very-long-host-name-indeed.example.com.123456.r", 24, "a-very-long-host-name-i-"},
      {"nodots-but-too-long-for-its-column", 10, "nodots-bu-"},
      {nullptr, 24, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trunc_reservation_id(c.id, c.length), c.shown) << c.id;
}

TEST(ClientText, FormatTimeAndSoftLimitsAndDomains) {
  // Fractions are cut off, so 59.9 stays at 59 seconds. Days are split off with a plus sign: 90061
  // is 86400 + 3661, shown as 1+01:01:01. Negative and infinite durations show as zero.
  const std::pair<double, const char*> durations[] = {
      {0, "00:00:00"},       {59.9, "00:00:59"},        {3661.5, "01:01:01"},
      {86400, "1+00:00:00"}, {90061, "1+01:01:01"},     {-5, "00:00:00"},
      {1.0 / 0.0, "00:00:00"}};
  for (const auto& [seconds, text] : durations) EXPECT_STREQ(format_time(seconds).chars(), text) << seconds;

  // A soft limit above its hard limit comes down to it, 150 to 100, and so does an unlimited one
  // (-1). With an unlimited hard limit the soft one stays as it is. The hard limit is unchanged in
  // all rows.
  const int64_t limits[][4] = {// hard, soft, then both after
                               {100, 50, 100, 50},
                               {100, 150, 100, 100},
                               {100, -1, 100, 100},
                               {-1, 150, -1, 150},
                               {-1, -1, -1, -1}};
  for (const auto& row : limits) {
    int64_t hard = row[0], soft = row[1];
    AdjustSoftLimit64(&hard, &soft);
    EXPECT_EQ(hard, row[2]);
    EXPECT_EQ(soft, row[3]) << row[0] << " " << row[1];
    // The 32-bit variant starts from the row again, since soft may have been changed by the call
    // before.
    int hard32 = static_cast<int>(row[0]), soft32 = static_cast<int>(row[1]);
    AdjustSoftLimit32(&hard32, &soft32);
    EXPECT_EQ(soft32, static_cast<int>(row[3]));
  }

  // An array and not a pointer to a literal, because the name is shortened in place. With 0 as the
  // second argument nothing is trimmed.
  char name[] = "node1.example.com";
  trim_domain(name, 0);
  EXPECT_STREQ(name, "node1.example.com");
  trim_domain(name, 1);
  EXPECT_STREQ(name, "node1");
  string text("a.b");
  trim_domain(text, 1);
  EXPECT_STREQ(text.chars(), "a");
  string plain("plain");
  trim_domain(plain, 1);
  EXPECT_STREQ(plain.chars(), "plain");
  // A numeric address has no domain, and cutting at its first dot would leave only 127. The name
  // below begins with digits too but is still trimmed, so a leading digit alone does not make an
  // address.
  char address[] = "127.0.1.7";
  trim_domain(address, 1);
  EXPECT_STREQ(address, "127.0.1.7");
  char numbered[] = "10node.example.com";
  trim_domain(numbered, 1);
  EXPECT_STREQ(numbered, "10node");
}

}  // namespace

namespace {

// The plain-function interface over a cluster answer: the floating resources in order with their
// name, total and available amount, the threshold, and -1 for a code of another kind.
TEST(QueryApi, TheClusterAnswersItsFloatingResourcesAndThreshold) {
  EXPECT_EQ(qm_query(2), nullptr);  // a kind not known here
  EXPECT_EQ(qm_query(QM_KIND_OF_MACHINES), nullptr);  // no configuration in force
  EXPECT_EQ(qm_query(QM_KIND_OF_RESERVATIONS), nullptr);
  QmQueryHandle* handle = qm_query(QM_KIND_OF_CLUSTER);
  ASSERT_NE(handle, nullptr);
  // The cluster kind accepts flag 1 and refuses flag 2 with -1. The handle stays usable after the
  // refusal.
  EXPECT_EQ(qm_set_request(handle, 2, nullptr, 0), -1);
  EXPECT_EQ(qm_set_request(handle, 1, nullptr, 0), 0);
  EXPECT_EQ(qm_deallocate(handle), 0);

  ContextRef<QmCluster> sent(new QmCluster, "test");
  sent->resource_list().append(new QmResource(string("Licenses"), 10, 0));
  auto* tokens = new QmResource(string("Tokens"), 4, 0);
  // 6 of 4 are in use. The available amount is then answered as 0, not -2, as the last entry of
  // the expected list shows.
  tokens->consume(6, string("hostA.1.0"));  // more in use than there is
  sent->resource_list().append(tokens);
  std::string bytes;
  QmCluster* raw = sent.get();
  ASSERT_EQ(encode_cluster_reply(&raw, 1, bytes), 1);
  QmQueryClusters query;
  int count = 0, err = 0;
  QmCluster* cluster = query.readReply(bytes.data(), bytes.size(), &count, &err);
  ASSERT_NE(cluster, nullptr) << err;
  EXPECT_EQ(count, 1);
  // A void pointer carries no type, so the address of the Element base is taken before the type is
  // lost.
  void* object = static_cast<Element*>(cluster);
  int threshold = 0;
  EXPECT_EQ(qm_get_data(object, QM_DATA_CLUSTER_SYSPRIO_THRESHOLD, &threshold), 0);
  // A cluster on which no threshold was set answers INT_MIN. The variable starts at 0, so the
  // value has to come from the call.
  EXPECT_EQ(threshold, INT_MIN);
  std::vector<std::string> seen;
  void* resource = nullptr;
  // The first code starts the walk and the next code moves it on. The position is not passed in,
  // so two walks over one cluster cannot be mixed. A null resource with return value 0 is the end,
  // not an error.
  ASSERT_EQ(qm_get_data(object, QM_DATA_CLUSTER_FIRST_FLOATING_RESOURCE, &resource), 0);
  while (resource != nullptr) {
    char* name = nullptr;
    long long total = -1, available = -1;
    EXPECT_EQ(qm_get_data(resource, QM_DATA_RESOURCE_NAME, &name), 0);
    EXPECT_EQ(qm_get_data(resource, QM_DATA_RESOURCE_TOTAL, &total), 0);
    EXPECT_EQ(qm_get_data(resource, QM_DATA_RESOURCE_AVAILABLE, &available), 0);
    EXPECT_EQ(qm_get_data(resource, QM_DATA_CLUSTER_SYSPRIO_THRESHOLD, &threshold), -1);
    seen.push_back(std::string(name) + " " + std::to_string(total) + " " + std::to_string(available));
    free(name);
    // This has to be an ASSERT: if the call failed and left resource as it was, the loop would go
    // on with the same one without end.
    ASSERT_EQ(qm_get_data(object, QM_DATA_CLUSTER_NEXT_FLOATING_RESOURCE, &resource), 0);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Licenses 10 10", "Tokens 4 0"}));
  EXPECT_EQ(qm_get_data(object, QM_DATA_RESOURCE_NAME, &resource), -1);
  EXPECT_EQ(qm_get_data(nullptr, QM_DATA_RESOURCE_NAME, &resource), -1);
}

// A machine of a prepared reply answers the machine list's codes (texts as heap copies), -1 for
// a code of another kind; the reply's ending integer stays with the query.
TEST(QueryApi, AMachineAnswersTheMachineListsItems) {
  ContextRef<Machine> sent(new Machine, "test");
  sent->init(string("node1.example.org"));
  sent->set_architecture(string("x86_64"));
  sent->set_opsys(string("Linux6"));
  sent->set_startd_state(string("Busy"));
  sent->set_cpus(8);
  sent->set_keyboard_idle(12345);
  sent->set_startd_running(2);
  sent->set_load_average(1.25);
  sent->set_schedd_state(7);
  // The three counts differ so that a mix-up shows: the first, 5, is read back as the queue and
  // the third, 3, as running. The 2 in the middle is not asked for below.
  sent->set_schedd_job_counts(5, 2, 3);
  Machine* raw = sent.get();
  std::string bytes;
  // The last argument ends the reply with administrator 1, which the query answers by itself; it
  // is not an item of the machine.
  ASSERT_EQ(encode_machine_reply(&raw, 1, bytes, 1), 1);
  QmQueryMachines query;
  int count = 0, err = 0;
  Machine* machine = query.readReply(bytes.data(), bytes.size(), &count, &err);
  ASSERT_NE(machine, nullptr) << err;
  EXPECT_EQ(query.isAdministrator(), 1);
  void* object = static_cast<Element*>(machine);
  const std::pair<int, const char*> texts[] = {{QM_DATA_MACHINE_ARCH, "x86_64"},
                                               {QM_DATA_MACHINE_NAME, "node1.example.org"},
                                               {QM_DATA_MACHINE_OPSYS, "Linux6"},
                                               {QM_DATA_MACHINE_STARTD_STATE, "Busy"}};
  for (const auto& [code, expected] : texts) {
    char* text = nullptr;
    ASSERT_EQ(qm_get_data(object, code, &text), 0) << code;
    EXPECT_STREQ(text, expected) << code;
    free(text);
  }
  const std::pair<int, int> numbers[] = {{QM_DATA_MACHINE_CPUS, 8},           {QM_DATA_MACHINE_KBD_IDLE, 12345},
                                         {QM_DATA_MACHINE_SCHEDD_RUNNING, 3}, {QM_DATA_MACHINE_SCHEDD_STATE, 7},
                                         {QM_DATA_MACHINE_SCHEDD_QUEUE, 5},   {QM_DATA_MACHINE_STARTD_RUNNING, 2}};
  for (const auto& [code, expected] : numbers) {
    int value = -1;
    ASSERT_EQ(qm_get_data(object, code, &value), 0) << code;
    EXPECT_EQ(value, expected) << code;
  }
  double load = 0;
  EXPECT_EQ(qm_get_data(object, QM_DATA_MACHINE_LOAD_AVG, &load), 0);
  EXPECT_DOUBLE_EQ(load, 1.25);
  int ignored = 0;
  EXPECT_EQ(qm_get_data(object, QM_DATA_CLUSTER_SYSPRIO_THRESHOLD, &ignored), -1);
}

}  // namespace

namespace {

// The caller owns the returned text and has to free it. It is null if the call failed without
// writing, and the failure is already recorded by then.
char* text_of(void* object, int code) {
  char* text = nullptr;
  EXPECT_EQ(qm_get_data(object, code, &text), 0) << code;
  return text;
}

// The answer is copied before it is freed, so callers can compare it in one expression without
// keeping a pointer. A null answer reads "(null)", which makes the check for an empty cluster name
// a check for an empty text and not a missing one.
std::string taken_text(void* object, int code) {
  char* text = text_of(object, code);
  std::string copy = text != nullptr ? text : "(null)";
  free(text);
  return copy;
}

// The plain-function interface over a job reply: each job's steps in order, its credential's
// owner and group, the step items the job list reads, the first allocated machine's name, and -1
// for a code of another kind.
TEST(QueryApi, JobsAnswerTheirStepsCredentialAndTheListItems) {
  EXPECT_EQ(qm_query(QM_KIND_OF_JOBS), nullptr);  // no configuration in force
  std::vector<Job*> jobs = listed_jobs();
  jobs[0]->setName(string("nightly"));
  jobs[0]->queue_date = 1'700'000'000;
  std::string bytes;
  ASSERT_TRUE(encode_query_reply(jobs.data(), 2, bytes));
  QmQueryJobs query;
  int count = 0, err = 0;
  Job* job = query.readReply(bytes.data(), bytes.size(), &count, &err);
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(taken_text(job, QM_DATA_JOB_NAME), "nightly");
  time_t queued = 0;
  EXPECT_EQ(qm_get_data(job, QM_DATA_JOB_QUEUE_DATE, &queued), 0);
  EXPECT_EQ(queued, 1'700'000'000);
  EXPECT_EQ(taken_text(job, QM_DATA_JOB_SUBMITTING_USER), jobs[0]->submitting_user.chars());
  EXPECT_EQ(taken_text(job, QM_DATA_JOB_REQUESTED_CLUSTER), "");
  // The credential is an object to ask further questions of, not a copy: unlike the texts it is
  // not freed here.
  void* credential = nullptr;
  ASSERT_EQ(qm_get_data(job, QM_DATA_JOB_CREDENTIAL, &credential), 0);
  EXPECT_EQ(taken_text(credential, QM_DATA_CREDENTIAL_USER_NAME), jobs[0]->credential()->user_name.chars());
  EXPECT_EQ(taken_text(credential, QM_DATA_CREDENTIAL_GROUP_NAME), jobs[0]->credential()->group_name.chars());
  EXPECT_EQ(qm_get_data(credential, QM_DATA_JOB_NAME, &credential), -1);

  std::vector<std::string> ids;
  void* step = nullptr;
  ASSERT_EQ(qm_get_data(job, QM_DATA_JOB_FIRST_STEP, &step), 0);
  ASSERT_NE(step, nullptr);
  int state = -1;
  EXPECT_EQ(qm_get_data(step, QM_DATA_STEP_STATE, &state), 0);
  EXPECT_EQ(state, Step::RUNNING);
  EXPECT_EQ(taken_text(step, QM_DATA_STEP_CLASS), "class0");
  void* machine = nullptr;
  ASSERT_EQ(qm_get_data(step, QM_DATA_STEP_FIRST_MACHINE, &machine), 0);
  ASSERT_NE(machine, nullptr);
  EXPECT_EQ(taken_text(machine, QM_DATA_MACHINE_NAME), "node1.example.com");
  EXPECT_EQ(qm_get_data(step, QM_DATA_MACHINE_NAME, &machine), -1);
  // The first step was fetched above, so the body records an id before the walk moves on. The last
  // call sets step to null, which ends the loop. For job hostA.7 the first id is hostA.7.0.
  for (; step != nullptr; qm_get_data(job, QM_DATA_JOB_NEXT_STEP, &step)) ids.push_back(taken_text(step, QM_DATA_STEP_ID));
  ASSERT_EQ(ids.size(), static_cast<size_t>(jobs[0]->stepCount()));
  EXPECT_EQ(ids[0], std::string(jobs[0]->id().chars()) + ".0");

  // The second job's walk is its own; its held step keeps its state and has no machine.
  Job* second = query.nextObj();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(qm_get_data(second, QM_DATA_JOB_FIRST_STEP, &step), 0);
  EXPECT_EQ(qm_get_data(step, QM_DATA_STEP_STATE, &state), 0);
  EXPECT_EQ(state, Step::IDLE);
  // Having no machine is an answer and not an error: the call returns 0 and writes null.
  EXPECT_EQ(qm_get_data(step, QM_DATA_STEP_FIRST_MACHINE, &machine), 0);
  EXPECT_EQ(machine, nullptr);
  void* credential2 = nullptr;
  ASSERT_EQ(qm_get_data(second, QM_DATA_JOB_CREDENTIAL, &credential2), 0);
  EXPECT_EQ(taken_text(credential2, QM_DATA_CREDENTIAL_USER_NAME), "bob");
  EXPECT_EQ(qm_get_data(second, QM_DATA_STEP_STATE, &state), -1);
  // These are the source jobs, needed until here for the comparisons. The decoded ones belong to
  // the query.
  release(jobs);
}

}  // namespace
