/*
 * Checks how a Context counts its references, answers its defaults, hands on inserted elements and
 * keeps named attributes. Atomic counters given to the test elements record destructions, which
 * shows who owned a value and when it was freed. The tests that count holders create the object
 * with new and let the last rel_ref delete it; those for defaults, inserts and attributes keep the
 * context on the stack. The release below zero runs in a forked child because it ends the process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "TestElements.h"
#include "qm/Context.h"
#include "qm/Printer.h"

namespace {

TEST(ContextReferences, FirstReferenceThenReleaseDeletesTheObject) {
  std::atomic<int> destroyed{0};
  auto* context = new WatchedContext(&destroyed);
  // A new object starts at 0, not 1: its creator holds nothing until it calls get_ref.
  EXPECT_EQ(context->display_ref(), 0);
  EXPECT_EQ(context->get_ref(nullptr), 1);
  EXPECT_EQ(destroyed.load(), 0);
  // The 0 is the count after the release. The object is already deleted by then, so only the
  // outside counter may be read from here on.
  EXPECT_EQ(context->rel_ref("test"), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ContextReferences, CountsFollowEachHolder) {
  std::atomic<int> destroyed{0};
  auto* context = new WatchedContext(&destroyed);
  EXPECT_EQ(context->get_ref("a"), 1);
  EXPECT_EQ(context->get_ref("b"), 2);
  EXPECT_EQ(context->display_ref(), 2);
  EXPECT_EQ(context->rel_ref("a"), 1);
  EXPECT_EQ(destroyed.load(), 0);
  EXPECT_EQ(context->rel_ref("b"), 0);
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ContextReferences, ThreadsTakeAndReleaseWithoutLosingCounts) {
  std::atomic<int> destroyed{0};
  auto* context = new WatchedContext(&destroyed);
  // This reference keeps the count at 1 or more while the workers run. Without it, a worker's
  // release could reach 0 and delete the object under the other threads.
  context->get_ref("owner");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([context] {
      for (int i = 0; i < 2000; ++i) {
        context->get_ref("worker");
        context->rel_ref("worker");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 8 threads make 2000 balanced pairs each, so only the owner's reference may remain; a lost
  // update would show as another count or an early deletion.
  EXPECT_EQ(context->display_ref(), 1);
  EXPECT_EQ(destroyed.load(), 0);
  context->rel_ref("owner");
  EXPECT_EQ(destroyed.load(), 1);
}

// A release below 0 ends the process through the fatal-error routine with a line naming the
// class and the label, and the object is not deleted.
struct NegativeRelease {
  const char* label;
  const char* printed;
};

class ContextNegativeRelease : public ::testing::TestWithParam<NegativeRelease> {};

TEST_P(ContextNegativeRelease, StopsTheProcessWithoutDeleting) {
  // Both files are named before the fork, so that the parent can read what the child left there
  // after it has ended.
  ScratchDir dir;
  std::string log = dir.file("child.log");
  std::string marker = dir.file("destroyed");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FILE* fp = fopen(log.c_str(), "w");
    // Each way out of the child has its own code: 90 when the log can't be opened, 91 when rel_ref
    // returns, against the 1 expected from the fatal-error routine. _exit also keeps the child
    // from running the parent's exit handlers.
    if (fp == nullptr) _exit(90);
    auto* printer = new Printer(new PrinterToFile(fp, "child", 1), static_cast<long long>(D_ALWAYS));
    printer->get_ref();
    // The fatal message goes to the default printer, so this must be in place before rel_ref for
    // the parent to find the text in the log.
    Printer::setDefPrinter(printer);
    // The destructor would leave the marker file behind.
    struct MarkingContext : Context {
      explicit MarkingContext(std::string path) : path_(std::move(path)) {}
      ~MarkingContext() override {
        FILE* mark = fopen(path_.c_str(), "w");
        if (mark != nullptr) fclose(mark);
      }
      std::string path_;
    };
    // No get_ref follows, so the count is 0 and the single release takes it to -1.
    auto* context = new MarkingContext(marker);
    context->rel_ref(GetParam().label);
    _exit(91);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::string text = ScratchDir::read(log);
  // The class prints as "Context" because MarkingContext does not override the type name. The
  // expected label includes its closing full stop, and a null label prints as NULL.
  EXPECT_NE(text.find(std::string("Reference count of Context dropped below 0 (-1), label ") + GetParam().printed),
            std::string::npos)
      << text;
  EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "the destructor ran";
}

INSTANTIATE_TEST_SUITE_P(Labels, ContextNegativeRelease,
                         ::testing::Values(NegativeRelease{"StepQueue", "StepQueue."},
                                           NegativeRelease{nullptr, "NULL."}));

TEST(ContextDefaults, ValuesOfAPlainContext) {
  Context context;
  EXPECT_EQ(context.type(), 17);
  EXPECT_EQ(context.sub_type(), 17);
  EXPECT_STREQ(context.type_name(), "Context");
  Element& element = context;
  EXPECT_STREQ(element.type_name(), "Context");
  EXPECT_EQ(context.verify_content(), 1);
  EXPECT_EQ(context.fetch_reference(nullptr), nullptr);
  // copy() of a context answers the same object, unlike the attribute values below, whose fetched
  // copies must be freed.
  EXPECT_EQ(element.copy(), &element);
  string text("kept");
  element.to_string(text);
  // to_string empties the target instead of leaving "kept" in it, while to_int below answers 0 and
  // leaves its argument alone.
  EXPECT_EQ(text.length(), 0);
  int value = 7;
  EXPECT_EQ(element.to_int(value), 0);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(element.unary_minus(), nullptr);
  // deallocate() of a shared object does nothing: the object goes through its references.
  element.deallocate();
  EXPECT_EQ(context.display_ref(), 0);
}

TEST(ContextDefaults, SubclassNamesReachElementsTypeName) {
  std::atomic<int> destroyed{0};
  WatchedContext context(&destroyed);
  Element& element = context;
  EXPECT_STREQ(element.type_name(), "WatchedContext");
}

TEST(ContextInsert, HandsTheValueToDoInsertThenFreesIt) {
  struct Keeping : Context {
    int do_insert(QM_Specification code, Element* value) override {
      seen_code = code;
      // The value has to be read here, since insert frees it as soon as do_insert returns; the
      // pointer must not be kept.
      if (value != nullptr) value->to_int(seen_value);
      return 42;
    }
    int seen_code = 0;
    int seen_value = 0;
  };
  std::atomic<int> freed{0};
  Keeping context;
  EXPECT_EQ(context.insert(5003, new CountedInt(9, &freed)), 42);
  EXPECT_EQ(context.seen_code, 5003);
  EXPECT_EQ(context.seen_value, 9);
  EXPECT_EQ(freed.load(), 1);
  // A null value still reaches do_insert, whose answer is passed back unchanged.
  EXPECT_EQ(context.insert(5004, nullptr), 42);
}

TEST(ContextInsert, DefaultStoresNothingAndAnswersOne) {
  std::atomic<int> freed{0};
  Context context;
  // The value is freed even though nothing stored it: insert takes ownership whatever do_insert
  // does.
  EXPECT_EQ(context.insert(1, new CountedInt(3, &freed)), 1);
  EXPECT_EQ(freed.load(), 1);
}

TEST(ContextAttributes, FetchAnswersACopyByNameWithoutRegardToCase) {
  std::atomic<int> freed{0};
  Context context;
  EXPECT_EQ(context.add_attribute("Memory", new CountedInt(512, &freed)), 1);
  EXPECT_EQ(context.add_attribute("Disk", new CountedInt(9, &freed)), 1);
  struct Case {
    const char* name;
    int present;
    int value;
  };
  // "Mem" shows that a prefix of a stored name is no match, and the empty name finds nothing.
  const Case cases[] = {{"Memory", 1, 512}, {"MEMORY", 1, 512}, {"disk", 1, 9}, {"Mem", 0, 0}, {"", 0, 0}};
  for (const Case& c : cases) {
    Element* found = context.fetch(c.name);
    ASSERT_EQ(found != nullptr, c.present != 0) << c.name;
    if (found == nullptr) continue;
    int value = 0;
    EXPECT_EQ(found->to_int(value), 1);
    EXPECT_EQ(value, c.value) << c.name;
    // fetch hands over a copy that the caller must free; three of the five cases find one, hence
    // the 3 below.
    found->deallocate();
  }
  EXPECT_EQ(context.fetch(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(freed.load(), 3);  // the three copies; the stored values stay
}

TEST(ContextAttributes, ReplacingFreesTheEarlierValue) {
  std::atomic<int> freed{0};
  {
    Context context;
    context.add_attribute("Speed", new CountedInt(1, &freed));
    context.add_attribute("speed", new CountedInt(2, &freed));
    // "speed" and "Speed" are one attribute, so the second add frees the value 1 at once.
    EXPECT_EQ(freed.load(), 1);
    Element* found = context.fetch("SPEED");
    ASSERT_NE(found, nullptr);
    int value = 0;
    found->to_int(value);
    EXPECT_EQ(value, 2);
    found->deallocate();
  }
  EXPECT_EQ(freed.load(), 3);  // the copy, then the stored value with the context
}

TEST(ContextAttributes, RefusesNamelessOrEmptyAttributesAndFreesTheValue) {
  std::atomic<int> freed{0};
  Context context;
  EXPECT_EQ(context.add_attribute(nullptr, new CountedInt(1, &freed)), 0);
  EXPECT_EQ(context.add_attribute("", new CountedInt(1, &freed)), 0);
  EXPECT_EQ(context.add_attribute("Name", nullptr), 0);
  // Two, not three: the last refused call brought no value to free.
  EXPECT_EQ(freed.load(), 2);
  EXPECT_EQ(context.fetch("Name"), nullptr);
}

// The attribute lists are made by the first add_attribute of any thread: threads that add their
// first attributes to one fresh context at once, while others read, lose none of them, and every
// value is freed exactly once (the copies by the readers, the stored ones with the context).
TEST(ContextAttributes, FirstAttributesFromManyThreadsAtOnceAreAllKept) {
  constexpr int kWriters = 8;
  constexpr int kNames = 50;
  // The race is only for the first attribute of a context, so each round needs a fresh one.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> freed{0};
    std::atomic<int> made{0};
    {
      Context context;
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < kNames; ++i) {
            const std::string name = "w" + std::to_string(w) + "n" + std::to_string(i);
            ++made;
            // Values are unique across threads, as 50 names stay below the step of 1000: writer 3,
            // name 7 stores 3007. A mixed-up entry would show in the check below.
            EXPECT_EQ(context.add_attribute(name.c_str(), new CountedInt(w * 1000 + i, &freed)), 1);
          }
        });
      }
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kNames; ++i) {
          // The reader may run before w0n0 is stored, so null is fine here, and just the copies it
          // really gets are counted.
          if (Element* found = context.fetch("w0n0")) {
            ++made;
            found->deallocate();
          }
        }
      });
      // The threads spin until this is set, so that their first calls fall together instead of
      // following the order of creation.
      go = true;
      for (std::thread& thread : threads) thread.join();
      for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kNames; ++i) {
          // Looked up in capitals, so the names are also matched without regard to case after the
          // concurrent adds.
          const std::string name = "W" + std::to_string(w) + "N" + std::to_string(i);
          Element* found = context.fetch(name.c_str());
          ASSERT_NE(found, nullptr) << name;
          ++made;
          int value = -1;
          found->to_int(value);
          EXPECT_EQ(value, w * 1000 + i) << name;
          found->deallocate();
        }
      }
    }
    // Compared after the context is gone, since its end frees the 400 stored values. made also
    // holds the 400 copies checked above and whatever the reader fetched.
    EXPECT_EQ(freed.load(), made.load());
  }
}

// A context that never gets an attribute carries no attribute lists or lock of its own.
TEST(ContextAttributes, AContextWithoutAttributesIsThreeWords) {
  EXPECT_LE(sizeof(Context), 3 * sizeof(void*));
  Context context;
  EXPECT_EQ(context.fetch("Anything"), nullptr);
}

}  // namespace
