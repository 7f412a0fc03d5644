// The locked B-tree manager: its operations over reference-counted and plain objects, do_get, the
// logging of a scan without a function, destruction and lookups from many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qm/Context.h"
#include "qm/Printer.h"
#include "qm/String.h"
#include "util/BTreeManager.h"

namespace {

// A step-like shared object, keyed by its id.
class IndexedStep : public Context {
 public:
  explicit IndexedStep(const string& id) : step_id(id) {}
  const char* type_name() const override { return "IndexedStep"; }
  const string& id() const { return step_id; }
  string step_id;
};

// The tree hands over a stored object and a bare string, not two steps, so the two casts differ.
// Order is that of the text: "host.10.0" comes before "host.2.0", because '1' is less than '2'.
int step_id_compare(void* object, void* key) {
  return strcmp(static_cast<IndexedStep*>(object)->step_id.chars(), static_cast<string*>(key)->chars());
}

// A job-like shared object, keyed by its id; its index's do_get finds with a reference or ends
// the process.
class IndexedJob : public IndexedStep {
 public:
  // The job index reuses step_id_compare, which casts its void pointer to IndexedStep; that relies
  // on the base lying at the start of the job.
  explicit IndexedJob(const string& id) : IndexedStep(id) {}
};

// A machine-like shared object, keyed by itself: higher priority first, then by name.
class RankedMachine : public Context {
 public:
  // The lock starts at value 1 with no readers, which is the state the scan test expects to find
  // again once a listing is over.
  RankedMachine(const char* name, float priority, float loadavg)
      : machine_name(name), machprio(priority), adjusted_loadavg(loadavg), machine_lock(1, 0) {}
  const char* type_name() const override { return "RankedMachine"; }
  const string& name() const { return machine_name; }
  string machine_name;
  float machprio;
  float adjusted_loadavg;
  Semaphore machine_lock;
};

int machine_prio_compare(void* object, void* key) {
  auto* a = static_cast<RankedMachine*>(object);
  auto* b = static_cast<RankedMachine*>(key);
  if (a->machprio != b->machprio) return a->machprio > b->machprio ? -1 : 1;
  return strcmp(a->machine_name.chars(), b->machine_name.chars());
}

// A class-like record without references, keyed by its name.
class ClassRecord {
 public:
  // The record owns a copy of the name, so a caller may pass a buffer that is gone right after the
  // call, as ClassIndex::make does.
  explicit ClassRecord(char* class_name) : name(strdup(class_name)) {}
  ~ClassRecord() { free(name); }
  // A member-wise copy would share the name pointer, and both destructors would free it.
  ClassRecord(const ClassRecord&) = delete;
  ClassRecord& operator=(const ClassRecord&) = delete;
  char* name;
};

int class_name_compare(void* object, void* key) {
  return strcmp(static_cast<ClassRecord*>(object)->name, static_cast<char*>(key));
}

// A class-like record for which no memory is ever there.
class ScarceRecord : public ClassRecord {
 public:
  explicit ScarceRecord(char* class_name) : ClassRecord(class_name) {}
  // A new-expression with std::nothrow that gets null from here yields null and skips the
  // constructor, which brings the out-of-storage path about on demand. Declaring this form also
  // hides the global operator new, so a plain new of this class does not compile.
  static void* operator new(size_t, const std::nothrow_t&) noexcept { return nullptr; }
  static void operator delete(void* memory) noexcept { ::operator delete(memory); }
  static void operator delete(void* memory, const std::nothrow_t&) noexcept { ::operator delete(memory); }
};

}  // namespace

// A specialization has to stand in a namespace that encloses the primary template, so the unnamed
// namespace is closed here and reopened below. It must also come before the first use of the
// manager with these types.
template <>
struct BTreeManagerPolicy<IndexedStep, string> : StepScanLog<IndexedStep, &IndexedStep::id> {};
template <>
struct BTreeManagerPolicy<IndexedJob, string> : ReferencedGet<IndexedJob, string> {
  // Prints nothing for a job; none of the tests scans the job index.
  static void log(IndexedJob*) {}
};
// The name is passed as a member function, while the lock, the priority and the load are data
// members. The listing takes the machine's own lock in shared mode around its line, as the
// D_LOCKING case of the scan test shows.
template <>
struct BTreeManagerPolicy<RankedMachine, RankedMachine>
    : MachineScanLog<RankedMachine, &RankedMachine::name, &RankedMachine::machine_lock,
                     &RankedMachine::machprio, &RankedMachine::adjusted_loadavg> {};
template <>
struct BTreeManagerPolicy<ClassRecord, char> : CreateOnMissGet<ClassRecord, char>,
                                               ClassScanLog<ClassRecord, &ClassRecord::name> {};
// Shares the creating do_get with ClassRecord, so a miss goes on to the operator new that returns
// null.
template <>
struct BTreeManagerPolicy<ScarceRecord, char> : CreateOnMissGet<ScarceRecord, char> {
  static void log(ScarceRecord*) {}
};

// Pins at compile time which types the manager counts references for. The kCounted constants of
// the index structs below must agree with these three lines, or the expected counts would be
// wrong.
static_assert(btree_manager_detail::ReferenceCounted<IndexedStep>);
static_assert(btree_manager_detail::ReferenceCounted<RankedMachine>);
static_assert(!btree_manager_detail::ReferenceCounted<ClassRecord>);

namespace {

// How the table's tests make, key, count and let go of the objects of each index. The test holds
// one reference of its own on every shared object, so that the counts show the manager's part.
struct StepIndex {
  typedef IndexedStep T;
  typedef string K;
  static constexpr bool kCounted = true;
  static constexpr BTreeManager<T, K>::Compare kCompare = step_id_compare;
  // Gives for example "host.3.0" for 3. The get_ref is the test's own reference and brings the
  // count to 1, so the object outlives its removal from the tree.
  static T* make(int n) {
    T* step = new IndexedStep(string("host.") + string(n) + ".0");
    step->get_ref(nullptr);
    return step;
  }
  // The key points into the object itself, so it can be used only while the object is alive.
  static K* key(T* object) { return &object->step_id; }
  static int refs(T* object) { return object->display_ref(); }
  static void release(T* object) { object->rel_ref(nullptr); }
};

struct MachineIndex {
  typedef RankedMachine T;
  typedef RankedMachine K;
  static constexpr bool kCounted = true;
  static constexpr BTreeManager<T, K>::Compare kCompare = machine_prio_compare;
  // Priorities repeat every seven numbers, so ties do occur: 1 and 8 both get 1.0 and are told
  // apart by "node1" and "node8". Two machines made from the same number compare equal.
  static T* make(int n) {
    std::string name = "node" + std::to_string(n);
    T* machine = new RankedMachine(name.c_str(), static_cast<float>(n % 7), 0.5f);
    machine->get_ref(nullptr);
    return machine;
  }
  static K* key(T* object) { return object; }
  static int refs(T* object) { return object->display_ref(); }
  static void release(T* object) { object->rel_ref(nullptr); }
};

struct ClassIndex {
  typedef ClassRecord T;
  typedef char K;
  static constexpr bool kCounted = false;
  static constexpr BTreeManager<T, K>::Compare kCompare = class_name_compare;
  static T* make(int n) {
    std::string name = "class" + std::to_string(n);
    return new ClassRecord(name.data());
  }
  static K* key(T* object) { return object->name; }
  // Plain records have no count; the constant 0 lets the same expectations run for them with a
  // step of 0.
  static int refs(T*) { return 0; }
  // With no count to lower, letting go means deleting. This may happen once per record, so tests
  // must not call it for what find returns from this index.
  static void release(T* object) { delete object; }
};

// The objects of one test, let go of at its end.
template <class Index>
class Objects {
 public:
  typedef typename Index::T T;
  ~Objects() {
    for (T* object : objects_) Index::release(object);
  }
  T* make(int n) {
    objects_.push_back(Index::make(n));
    return objects_.back();
  }

 private:
  std::vector<T*> objects_;
};

template <class Index>
class ManagerTable : public testing::Test {
 protected:
  typedef typename Index::T T;
  typedef typename Index::K K;
  ManagerTable() : manager(Index::kCompare) {}
  // Empties the manager, so that it lets go of its references before the objects go.
  ~ManagerTable() override {
    // Works on a finished list and not inside the scan, because dequeue changes the tree that the
    // scan walks. Without this, shared objects would keep the tree's reference, since destroying a
    // manager does not give it back.
    for (T* object : objects_in_tree()) manager.dequeue(Index::key(object));
  }
  std::vector<T*> objects_in_tree() {
    std::vector<T*> seen;
    manager.scan(Collect, &seen, nullptr);
    return seen;
  }
  static void Collect(T* object, void* seen, void*) { static_cast<std::vector<T*>*>(seen)->push_back(object); }

  // The count difference that the manager's references show (none for plain records).
  static int step() { return Index::kCounted ? 1 : 0; }

  // Declared before the manager, so it is destroyed after it: members go in reverse order, and the
  // tree holds pointers and keys that lie in these objects.
  Objects<Index> objects;
  BTreeManager<T, K> manager;
};

typedef testing::Types<StepIndex, MachineIndex, ClassIndex> Indexes;
TYPED_TEST_SUITE(ManagerTable, Indexes);

// The twin is another object with an equal key. Its refusal must leave both counts alone, and a
// search with the twin's key must give the object that came first.
TYPED_TEST(ManagerTable, EnqueueTakesOneReferenceAndRefusesAnEqualKey) {
  typedef TypeParam I;
  EXPECT_EQ(this->manager.count(), 0);
  auto* first = this->objects.make(1);
  int before = I::refs(first);
  EXPECT_EQ(this->manager.enqueue(first, I::key(first)), 1);
  EXPECT_EQ(I::refs(first), before + this->step());
  EXPECT_EQ(this->manager.count(), 1);

  auto* twin = this->objects.make(1);
  int twin_before = I::refs(twin);
  EXPECT_EQ(this->manager.enqueue(twin, I::key(twin)), 0);
  EXPECT_EQ(this->manager.count(), 1);
  EXPECT_EQ(I::refs(first), before + this->step());
  EXPECT_EQ(I::refs(twin), twin_before);
  auto* found = this->manager.find(I::key(twin));
  EXPECT_EQ(found, first);
  // find took a reference for the caller. For a plain record release would delete it while it is
  // still in the tree, and the fixture would delete it again.
  if (I::kCounted) I::release(found);
}

TYPED_TEST(ManagerTable, EnqueueSearchesByTheGivenKeyNotByTheObject) {
  typedef TypeParam I;
  auto* present = this->objects.make(1);
  auto* other = this->objects.make(2);
  ASSERT_EQ(this->manager.enqueue(present, I::key(present)), 1);
  int before = I::refs(other);
  // other's own key is absent, but the search is for present's.
  EXPECT_EQ(this->manager.enqueue(other, I::key(present)), 0);
  EXPECT_EQ(I::refs(other), before);
  EXPECT_EQ(this->manager.count(), 1);
  // Succeeds with the object's own key, so the refusal above came from the key passed in and left
  // nothing behind.
  EXPECT_EQ(this->manager.enqueue(other, I::key(other)), 1);
  EXPECT_EQ(this->manager.count(), 2);
}

TYPED_TEST(ManagerTable, EachFindHandsOutAReferenceAndAMissGivesNull) {
  typedef TypeParam I;
  auto* object = this->objects.make(3);
  auto* absent = this->objects.make(4);
  ASSERT_EQ(this->manager.enqueue(object, I::key(object)), 1);
  // Read after enqueue, so for shared objects it is 2: the test's and the tree's. Three finds
  // raise it to 5, and the one through a path to 6.
  int held = I::refs(object);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(this->manager.find(I::key(object)), object);
    EXPECT_EQ(I::refs(object), held + i * this->step());
  }
  typename BTreeManager<typename I::T, typename I::K>::Path path(0, 5);
  EXPECT_EQ(this->manager.find(path, I::key(object)), object);
  EXPECT_EQ(I::refs(object), held + 4 * this->step());
  if (I::kCounted) {
    for (int i = 0; i < 4; ++i) I::release(object);
  }
  EXPECT_EQ(this->manager.find(I::key(absent)), nullptr);
  EXPECT_EQ(this->manager.find(path, I::key(absent)), nullptr);
  // A miss takes no reference, so only the test's own remains on a shared object.
  EXPECT_EQ(I::refs(absent), I::kCounted ? 1 : 0);
}

TYPED_TEST(ManagerTable, DequeueGivesBackTheTreesReference) {
  typedef TypeParam I;
  auto* a = this->objects.make(5);
  auto* b = this->objects.make(6);
  auto* absent = this->objects.make(7);
  ASSERT_EQ(this->manager.enqueue(a, I::key(a)), 1);
  ASSERT_EQ(this->manager.enqueue(b, I::key(b)), 1);
  // For shared objects the count goes from 2 to 1 here. The test's reference keeps the object
  // alive, so its key can still be used for the second dequeue, which finds nothing and answers 0.
  // A plain record is not deleted by dequeue either.
  int held = I::refs(a);
  EXPECT_EQ(this->manager.dequeue(I::key(a)), 1);
  EXPECT_EQ(I::refs(a), held - this->step());
  EXPECT_EQ(this->manager.count(), 1);
  EXPECT_EQ(this->manager.dequeue(I::key(a)), 0);
  EXPECT_EQ(this->manager.dequeue(I::key(absent)), 0);
  EXPECT_EQ(this->manager.count(), 1);
  EXPECT_EQ(this->manager.find(I::key(a)), nullptr);
}

TYPED_TEST(ManagerTable, ScanVisitsNothingWhenEmptyAndEveryObjectInAscendingOrder) {
  typedef TypeParam I;
  typedef typename I::T T;
  EXPECT_TRUE(this->objects_in_tree().empty());

  std::vector<int> numbers(40);
  for (int i = 0; i < 40; ++i) numbers[i] = i;
  // The fixed seed gives a mixed insertion order that is the same on each run with the same
  // library.
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(11));
  std::vector<T*> made;
  for (int n : numbers) {
    made.push_back(this->objects.make(n));
    ASSERT_EQ(this->manager.enqueue(made.back(), I::key(made.back())), 1);
    ASSERT_EQ(this->manager.count(), static_cast<int>(made.size()));
  }
  // Sorts with the index's own comparison, so the expected order follows each index: text order
  // for ids and names, descending priority and then name for machines.
  std::sort(made.begin(), made.end(), [](T* a, T* b) { return I::kCompare(a, I::key(b)) < 0; });
  EXPECT_EQ(this->objects_in_tree(), made);
  // A scan takes no references.
  for (T* object : made) EXPECT_EQ(I::refs(object), I::kCounted ? 2 : 0);

  // Takes out indexes 0, 2, up to 38, which is 20 of the 40; the fixture's destructor empties the
  // rest.
  for (size_t i = 0; i < made.size(); i += 2) ASSERT_EQ(this->manager.dequeue(I::key(made[i])), 1);
  EXPECT_EQ(this->manager.count(), 20);
}

// --- do_get --------------------------------------------------------------------------------------

TEST(BTreeManagerGet, TheClassIndexCreatesAMissingRecordOnce) {
  BTreeManager<ClassRecord, char> classes(class_name_compare);
  char name[] = "gold";
  // Both calls run within one p() and v(), so the miss that creates the record and the hit that
  // follows belong to a single hold of the manager.
  classes.p();
  ClassRecord* created = classes.do_get(name);
  ClassRecord* again = classes.do_get(name);
  classes.v();
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(again, created);
  EXPECT_STREQ(created->name, "gold");
  EXPECT_EQ(classes.count(), 1);
  // Taking a plain record out does not free it, so the record that do_get made is deleted by hand
  // afterwards.
  ASSERT_EQ(classes.dequeue(name), 1);
  delete created;
}

TEST(BTreeManagerGet, TheJobIndexHandsOutAReferenceToAPresentJob) {
  BTreeManager<IndexedJob, string> jobs(step_id_compare);
  auto* job = new IndexedJob("host.4");
  job->get_ref(nullptr);
  ASSERT_EQ(jobs.enqueue(job, &job->step_id), 1);
  string id("host.4");
  jobs.p();
  EXPECT_EQ(jobs.do_get(&id), job);
  jobs.v();
  // Three references: the test's, the tree's and the one do_get handed out. The two rel_ref calls
  // and the dequeue below give back one each.
  EXPECT_EQ(job->display_ref(), 3);
  job->rel_ref(nullptr);
  ASSERT_EQ(jobs.dequeue(&id), 1);
  job->rel_ref(nullptr);
}

// Runs in the child process of a death test: do_get does not come back from a miss in the job
// index but exits with code 1.
void GetAbsentJob() {
  BTreeManager<IndexedJob, string> jobs(step_id_compare);
  string id("host.9");
  jobs.do_get(&id);
}

void GetClassRecordWithoutStorage() {
  BTreeManager<ScarceRecord, char> classes(class_name_compare);
  char name[] = "silver";
  classes.do_get(name);
}

TEST(BTreeManagerGetDeathTest, AnAbsentJobIsLoggedAndEndsTheProcess) {
  // In this style the child starts the test program afresh and runs only this test, instead of
  // carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GetAbsentJob(), testing::ExitedWithCode(1),
      "Invalid use of get function for cmJob host\\.9\\.\n.*Invalid use of get function for cmJob host\\.9 at line");
}

TEST(BTreeManagerGetDeathTest, NoStorageForANewClassRecordEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(GetClassRecordWithoutStorage(), testing::ExitedWithCode(1),
              "No storage for creation of ClassRec silver");
}

// --- Scans without a function --------------------------------------------------------------------

// Keeps the lines printed while it is the default printer, without their time header.
class LogCapture {
 public:
  // Members are initialized in declaration order, so the recorder exists before the printer
  // receives it. The printer is a member and not a heap object, so the capture takes a reference
  // of its own before installing it as the default.
  explicit LogCapture(DebugMask flags) : lines_(new Recorder), printer_(lines_, static_cast<long long>(flags)) {
    printer_.get_ref();
    previous_ = Printer::defPrinter();
    Printer::setDefPrinter(&printer_);
  }
  // Runs before the members are destroyed, so the default printer is switched back while this one
  // still exists.
  ~LogCapture() { Printer::setDefPrinter(previous_); }
  std::vector<std::string> lines() { return lines_->lines(); }

 private:
  class Recorder : public PrinterObj {
   public:
    // Text without the header's marks at positions 2, 5 and 14 is kept whole; the size is tested
    // first so that those reads stay inside the line. Returning the full length reports everything
    // as written.
    int put(const char* text, size_t length) override {
      std::string line(text, length);
      // "MM/DD HH:MM:SS "
      if (line.size() >= 15 && line[2] == '/' && line[5] == ' ' && line[14] == ' ') line.erase(0, 15);
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.push_back(line);
      return static_cast<int>(length);
    }
    std::vector<std::string> lines() {
      std::lock_guard<std::mutex> guard(mutex_);
      return lines_;
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };
  Recorder* lines_;  // owned by the printer
  // Has to stay below lines_, which its initializer reads.
  Printer printer_;
  Printer* previous_;
};

TEST(BTreeManagerScan, ListsEachKindOfObjectInItsOwnText) {
  struct Case {
    const char* kind;
    DebugMask flags;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"machine with lock lines", D_LOCKING,
       {" LOCK: Requested shared lock for cmMachine for machine node1 in print_contents\n",
        " LOCK: Acquired shared lock for cmMachine for machine node1 in print_contents\n",
        "\t\tmachine node1   priority=2.500000   loadavg=0.750000\n",
        " LOCK: Released shared lock for cmMachine for machine node1 in print_contents\n\n"}},
      {"machine", D_ALWAYS, {"\t\tmachine node1   priority=2.500000   loadavg=0.750000\n"}},
      {"class", D_ALWAYS, {"\t\tClass small\n"}},
      {"step", D_ALWAYS, {"\t\t\tFound step host.3.0\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Made before the index in each branch, so it also outlives that index; the lines are compared
    // while the capture is still installed.
    LogCapture log(c.flags);
    std::string kind = c.kind;
    // A prefix match, so "machine with lock lines" and "machine" both take this branch and differ
    // only in the flags of the capture.
    if (kind.rfind("machine", 0) == 0) {
      BTreeManager<RankedMachine, RankedMachine> machines(machine_prio_compare);
      auto* machine = new RankedMachine("node1", 2.5f, 0.75f);
      machine->get_ref(nullptr);
      // Object and key have the same type in this index, so with a null key the object serves as
      // its own key. An index by id refuses the same call.
      ASSERT_EQ(machines.enqueue(machine, nullptr), 1);
      machines.scan(nullptr, nullptr, nullptr);
      // The machine's lock is free again.
      EXPECT_EQ(machine->machine_lock.internal()->value(), 1);
      EXPECT_EQ(machine->machine_lock.internal()->reader_count(), 0);
      ASSERT_EQ(machines.dequeue(machine), 1);
      machine->rel_ref(nullptr);
    } else if (kind == "class") {
      BTreeManager<ClassRecord, char> classes(class_name_compare);
      char name[] = "small";
      // Lives on the stack, so it has to leave the tree before the block ends; the manager never
      // deletes it.
      ClassRecord record(name);
      ASSERT_EQ(classes.enqueue(&record, record.name), 1);
      classes.scan(nullptr, nullptr, nullptr);
      ASSERT_EQ(classes.dequeue(name), 1);
    } else {
      BTreeManager<IndexedStep, string> steps(step_id_compare);
      auto* step = new IndexedStep("host.3.0");
      step->get_ref(nullptr);
      ASSERT_EQ(steps.enqueue(step, &step->step_id), 1);
      steps.scan(nullptr, nullptr, nullptr);
      ASSERT_EQ(steps.dequeue(&step->step_id), 1);
      step->rel_ref(nullptr);
    }
    EXPECT_EQ(log.lines(), c.expected);
  }
}

// --- Keys, destruction and threads ---------------------------------------------------------------

// An index by id has no object that could stand for its key.
TEST(BTreeManager, RefusesANullKeyWhereTheObjectIsNotAKey) {
  BTreeManager<IndexedStep, string> steps(step_id_compare);
  auto* step = new IndexedStep("host.1.0");
  step->get_ref(nullptr);
  // The refusal comes before any reference is taken: the tree stays empty and the count stays at
  // the test's 1. A null key given to find or dequeue counts as a miss.
  EXPECT_EQ(steps.enqueue(step, nullptr), 0);
  EXPECT_EQ(steps.count(), 0);
  EXPECT_EQ(step->display_ref(), 1);
  EXPECT_EQ(steps.find(nullptr), nullptr);
  EXPECT_EQ(steps.dequeue(nullptr), 0);
  step->rel_ref(nullptr);
}

// The central manager ends with its indexes full; their objects keep the index's reference.
TEST(BTreeManager, DestructionKeepsTheReferencesOfObjectsStillHeld) {
  std::vector<IndexedStep*> steps;
  {
    BTreeManager<IndexedStep, string> index(step_id_compare);
    for (int i = 0; i < 3; ++i) {
      steps.push_back(new IndexedStep(string("host.") + string(i) + ".0"));
      steps.back()->get_ref(nullptr);
      ASSERT_EQ(index.enqueue(steps.back(), &steps.back()->step_id), 1);
    }
  }
  for (IndexedStep* step : steps) {
    EXPECT_EQ(step->display_ref(), 2);
    step->rel_ref(nullptr);  // the index's
    step->rel_ref(nullptr);  // the test's
  }
}

// Eight threads look steps up through their own paths under the shared lock while another takes
// steps out and puts them back through the public forms; every reference comes out as it went in.
TEST(BTreeManager, LookupsWithOwnPathsRunBesideChanges) {
  constexpr int kSteps = 10000;
  constexpr int kReaders = 8;
  // Only the first 500 of the 10000 steps are ever moved, so at most about one lookup in twenty
  // can miss.
  constexpr int kMoved = 500;
  BTreeManager<IndexedStep, string> index(step_id_compare);
  std::vector<IndexedStep*> steps;
  for (int i = 0; i < kSteps; ++i) {
    steps.push_back(new IndexedStep(string("host.") + string(i) + ".0"));
    steps.back()->get_ref(nullptr);
    ASSERT_EQ(index.enqueue(steps.back(), &steps.back()->step_id), 1);
  }
  // Threads tally mismatches here instead of asserting, and the main thread checks the totals
  // after the joins.
  std::atomic<int> wrong{0};
  std::atomic<int> hits{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      // One path per thread, since a search uses the path it is given; sharing one would mix the
      // readers' searches.
      BTreeManager<IndexedStep, string>::Path path(0, 5);
      std::mt19937 random(r);
      for (int i = 0; i < 20000; ++i) {
        IndexedStep* wanted = steps[random() % kSteps];
        IndexedStep* found = index.find(path, &wanted->step_id);
        // A miss is legitimate, as the step may be out of the tree at this moment. Its id stays
        // readable because the test's own reference keeps the step alive.
        if (found == nullptr) continue;
        if (found != wanted) ++wrong;
        ++hits;
        found->rel_ref(nullptr);
      }
    });
  }
  std::thread changer([&] {
    // Runs at least 20 rounds, and beyond that until the readers are finished, so there are
    // changes during all of their lookups. Each round puts back what it took out, so the tree is
    // full again when the loop ends.
    for (int round = 0; !done.load() || round < 20; ++round) {
      for (int i = 0; i < kMoved; ++i) {
        if (index.dequeue(&steps[i]->step_id) != 1) ++wrong;
      }
      for (int i = 0; i < kMoved; ++i) {
        if (index.enqueue(steps[i], &steps[i]->step_id) != 1) ++wrong;
      }
    }
  });
  // The readers are joined first and the flag is set next; joining the changer before setting it
  // would wait forever.
  for (std::thread& reader : readers) reader.join();
  done = true;
  changer.join();

  EXPECT_EQ(wrong.load(), 0);
  // Guards against an empty success in which no lookup found anything.
  EXPECT_GT(hits.load(), 0);
  EXPECT_EQ(index.count(), kSteps);
  for (IndexedStep* step : steps) {
    // Exactly the test's and the tree's reference must be left. One that a lookup lost or kept, or
    // that a move failed to balance, would show here with the step's id.
    ASSERT_EQ(step->display_ref(), 2) << step->step_id.chars();
    ASSERT_EQ(index.dequeue(&step->step_id), 1);
    ASSERT_EQ(step->display_ref(), 1);
    step->rel_ref(nullptr);
  }
  EXPECT_EQ(index.count(), 0);
}

}  // namespace
