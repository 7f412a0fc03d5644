/*
 * Runs UiList, Set, locate and AttributedList against small tables of expected orders and cursor
 * positions. A typical test fills a list with pointers to elements it owns, puts a cursor on a
 * chosen node, makes one call, then reads the list back in both directions and looks at the
 * element under the cursor. The lists hold pointers only, so the elements are declared before the
 * lists and outlive them. Cursors carry no element type, which is why the tests cast them to a
 * UiLink of the right type before reading.
 */
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "qm/String.h"
#include "util/UiList.h"

namespace {

// Elements live in the test; the lists only point at them (the sanitizer would report a list that
// deleted one).
struct Items {
  // Each value equals its index, so the numbers in the tables serve both as positions to insert
  // and as values to expect.
  int values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  int* operator[](int i) { return &values[i]; }
};

// A null cursor stands outside the list: next then starts at the head and prev at the tail.
typedef UiList<int>::cursor_t Cursor;

// The elements from head to tail (forwards) and from tail to head (backwards) must agree.
std::vector<int> order(UiList<int>& list) {
  // Both walks use a cursor local to this function, so checking the order leaves the list's own
  // cursor alone. The loops stop at the first null answer, so a list that stores a null element
  // can't be checked here.
  std::vector<int> forwards;
  Cursor c = nullptr;
  while (int* x = list.next(c)) forwards.push_back(*x);
  std::vector<int> backwards;
  // The finished forward walk leaves the cursor on the tail. Without this reset prev would start
  // from there and skip the tail, giving {0, 1} for a list of {0, 1, 2}.
  c = nullptr;
  while (int* x = list.prev(c)) backwards.insert(backwards.begin(), *x);
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so can't be
  // used in a function that returns one.
  EXPECT_EQ(forwards, backwards) << "links disagree";
  EXPECT_EQ(static_cast<int>(forwards.size()), list.count());
  return forwards;
}

// An index may occur twice in which; the same address is then stored in two nodes, as the
// delete_elem table does with {1, 2, 1, 3}.
void fill(UiList<int>& list, Items& items, const std::vector<int>& which) {
  for (int i : which) list.insert_last(items[i]);
}

// A cursor on the node at position p (-1: the null cursor).
Cursor cursor_at(UiList<int>& list, int p) {
  Cursor c = nullptr;
  // Position p takes p + 1 steps, as the first step goes from null to the head: p = 1 calls next
  // twice, p = -1 not at all. In an empty list the cursor stays null.
  for (int i = 0; i <= p; ++i) list.next(c);
  return c;
}

// -1 can stand for the null cursor because Items holds only 0 to 7. The node's element is
// dereferenced, so the cursor must not be on a node that stores null.
int value_at(Cursor c) { return c == nullptr ? -1 : *static_cast<UiLink<int>*>(c)->elem; }

}  // namespace

TEST(UiList, EveryListSharesOneCursorType) {
  // ::string is the global class from qm/String.h, not std::string. The checks happen at compile
  // time, so a cursor type that depends on the element type stops the build.
  static_assert(std::is_same_v<UiList<int>::cursor_t, UiList<::string>::cursor_t>);
  static_assert(std::is_same_v<Set<::string>::cursor_t, UiList<double>::cursor_t>);
  ::string word("w");
  UiList<::string> words;
  // A non-const reference binds only to an object of the very same type, so this line is itself a
  // check. It also makes cursor an alias of the list's own cursor, which the insertion below
  // therefore moves.
  UiList<int>::cursor_t& cursor = words.get_cur();  // a cursor of another list's type binds
  words.insert_last(&word, cursor);
  EXPECT_EQ(words.get_cur(), cursor);
  EXPECT_EQ(words.next(cursor), nullptr);  // the cursor is on the tail
}

// With nothing to step to, both directions answer null and leave the cursor null, so the same
// cursor can still start a walk once elements arrive. The two end deletions answer null as well.
TEST(UiList, NextOnEmptyListKeepsNullCursor) {
  UiList<int> list;
  Cursor c = nullptr;
  EXPECT_EQ(list.next(c), nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(list.prev(c), nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(list.next(), nullptr);
  EXPECT_EQ(list.delete_first(), nullptr);
  EXPECT_EQ(list.delete_last(), nullptr);
}

TEST(UiList, FinishedWalkSeesElementAppendedThroughAnotherCursor) {
  Items items;
  UiList<int> list;
  fill(list, items, {0, 1});
  Cursor walk = nullptr;
  EXPECT_EQ(list.next(walk), items[0]);
  EXPECT_EQ(list.next(walk), items[1]);
  // Asked twice on purpose: if reaching the end reset the cursor to null, the second call would
  // start over and answer items[0].
  EXPECT_EQ(list.next(walk), nullptr);
  EXPECT_EQ(list.next(walk), nullptr);
  EXPECT_EQ(value_at(walk), 1);  // stays on the tail
  Cursor other = nullptr;
  // The insertion moves the cursor it is given onto the new node. Passing walk here would put it
  // on element 2, and the next step would find nothing.
  list.insert_last(items[2], other);
  EXPECT_EQ(list.next(walk), items[2]);
}

// The first prev on a null cursor answers the tail, and a step past the head answers null without
// moving, so a finished backward walk can still turn round with next.
TEST(UiList, PrevMirrorsNext) {
  Items items;
  UiList<int> list;
  fill(list, items, {0, 1, 2});
  Cursor c = nullptr;
  EXPECT_EQ(list.prev(c), items[2]);
  EXPECT_EQ(list.prev(c), items[1]);
  EXPECT_EQ(list.prev(c), items[0]);
  EXPECT_EQ(list.prev(c), nullptr);
  EXPECT_EQ(value_at(c), 0);  // stays on the head
}

TEST(UiList, InsertionsPlaceTheCursorOnTheNewNode) {
  enum Op { kLast, kFirst, kBefore };
  struct Case {
    const char* name;
    Op op;
    // Used for all three operations, though only insert_before takes its place from it; the other
    // two overwrite it with the new node.
    int cursor;  // position in [0, 1, 2] before the call, -1 null
    std::vector<int> want;
  };
  const Case cases[] = {
      {"last", kLast, 1, {0, 1, 2, 7}},
      {"first", kFirst, 1, {7, 0, 1, 2}},
      {"before null cursor appends", kBefore, -1, {0, 1, 2, 7}},
      {"before head", kBefore, 0, {7, 0, 1, 2}},
      {"before middle", kBefore, 1, {0, 7, 1, 2}},
      {"before tail", kBefore, 2, {0, 1, 7, 2}},
  };
  for (const Case& c : cases) {
    Items items;
    UiList<int> list;
    fill(list, items, {0, 1, 2});
    Cursor cursor = cursor_at(list, c.cursor);
    if (c.op == kLast) list.insert_last(items[7], cursor);
    if (c.op == kFirst) list.insert_first(items[7], cursor);
    // A null cursor means append here. This fits Set::find, which leaves null when all members are
    // less than the key, so the key belongs at the end.
    if (c.op == kBefore) list.insert_before(items[7], cursor);
    EXPECT_EQ(order(list), c.want) << c.name;
    EXPECT_EQ(value_at(cursor), 7) << c.name;
  }
}

// Calls without a cursor argument share the cursor behind get_cur, so each step depends on the one
// before. After the reset, next stands on 0, insert_before puts 5 in front and stands on 5, next
// returns to 0, and delete_next removes that 0 and steps back to 5.
TEST(UiList, OwnCursorFormsUseGetCur) {
  Items items;
  UiList<int> list;
  list.insert_last(items[1]);
  list.insert_first(items[0]);
  EXPECT_EQ(value_at(list.get_cur()), 0);
  list.get_cur() = nullptr;
  EXPECT_EQ(list.next(), items[0]);
  list.insert_before(items[5]);
  EXPECT_EQ(order(list), (std::vector<int>{5, 0, 1}));
  EXPECT_EQ(list.next(), items[0]);
  list.delete_next();
  EXPECT_EQ(value_at(list.get_cur()), 5);
  EXPECT_EQ(list.delete_elem(items[1]), items[1]);
  EXPECT_EQ(order(list), (std::vector<int>{5}));
  list.destroy();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.get_cur(), nullptr);
}

// The node removed is the one under the cursor, the one the last next answered, not the one after
// it. The cursor steps back to the predecessor, or to null at the head, so the following next
// answers the element after the gap: removing 1 from {0, 1, 2} leaves the cursor on 0 and next
// gives 2.
TEST(UiList, DeleteNextRemovesTheNodeAtTheCursor) {
  struct Case {
    const char* name;
    std::vector<int> list;
    int cursor;  // position, -1 null
    std::vector<int> want;
    int want_cursor;  // value under the cursor afterwards, -1 null
    int want_next;    // what next(cursor) answers then, -1 null
  };
  const Case cases[] = {
      {"null cursor does nothing", {0, 1, 2}, -1, {0, 1, 2}, -1, 0},
      {"head", {0, 1, 2}, 0, {1, 2}, -1, 1},
      {"middle", {0, 1, 2}, 1, {0, 2}, 0, 2},
      {"tail", {0, 1, 2}, 2, {0, 1}, 1, -1},
      {"only element", {4}, 0, {}, -1, -1},
  };
  for (const Case& c : cases) {
    Items items;
    UiList<int> list;
    fill(list, items, c.list);
    Cursor cursor = cursor_at(list, c.cursor);
    list.delete_next(cursor);
    EXPECT_EQ(order(list), c.want) << c.name;
    EXPECT_EQ(value_at(cursor), c.want_cursor) << c.name;
    // This step moves the cursor, so the check of want_cursor has to come before it.
    int* following = list.next(cursor);
    EXPECT_EQ(following == nullptr ? -1 : *following, c.want_next) << c.name;
  }
}

TEST(UiList, RemovingEveryElementDuringAWalkVisitsEachOnce) {
  Items items;
  UiList<int> list;
  fill(list, items, {0, 1, 2, 3, 4});
  std::vector<int> seen;
  Cursor c = nullptr;
  while (int* x = list.next(c)) {
    seen.push_back(*x);
    // Each round removes the head, which puts c back to null, so the next step starts at the new
    // head. Nothing is skipped, and the last next on the empty list leaves c null.
    list.delete_next(c);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(c, nullptr);
}

// The search runs from the head whatever the cursor says: with the cursor already on the first 1
// of {1, 2, 1, 3}, that first 1 goes and not the later one. On success the cursor lands on the
// predecessor, or null at the head; a failed search has walked to the tail and stays there.
TEST(UiList, DeleteElem) {
  struct Case {
    const char* name;
    std::vector<int> list;
    int remove;
    bool found;
    std::vector<int> want;
    int want_cursor;
  };
  const Case cases[] = {
      {"twice stored, first goes", {1, 2, 1, 3}, 1, true, {2, 1, 3}, -1},
      {"middle", {1, 2, 3}, 2, true, {1, 3}, 1},
      {"absent leaves cursor on tail", {1, 2, 3}, 5, false, {1, 2, 3}, 3},
      {"empty list", {}, 5, false, {}, -1},
  };
  for (const Case& c : cases) {
    Items items;
    UiList<int> list;
    fill(list, items, c.list);
    Cursor cursor = cursor_at(list, 0);
    int* answer = list.delete_elem(items[c.remove], cursor);
    // Compared by address: the answer is the stored pointer itself, handed back so that the caller
    // can dispose of the element.
    EXPECT_EQ(answer, c.found ? items[c.remove] : nullptr) << c.name;
    EXPECT_EQ(order(list), c.want) << c.name;
    EXPECT_EQ(value_at(cursor), c.want_cursor) << c.name;
  }
}

TEST(UiList, NullElementsAreStoredAndRemovable) {
  Items items;
  UiList<int> list;
  list.insert_last(items[0]);
  list.insert_last(nullptr);
  list.insert_last(items[2]);
  EXPECT_EQ(list.count(), 3);
  Cursor c = nullptr;
  // The answer is null whether or not a node was found, so only the count and the cursor, now on
  // the predecessor 0, show that the node went.
  EXPECT_EQ(list.delete_elem(nullptr, c), nullptr);
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(value_at(c), 0);
  EXPECT_EQ(list.next(c), items[2]);
}

TEST(UiList, DeleteFirstAndLastTouchNoCursor) {
  Items items;
  UiList<int> list;
  fill(list, items, {0, 1, 2, 3});
  Cursor middle = cursor_at(list, 1);
  // Both cursors stand on inner nodes that survive the two deletions, so they can still be
  // compared and read afterwards.
  list.get_cur() = cursor_at(list, 2);
  Cursor own = list.get_cur();
  EXPECT_EQ(list.delete_first(), items[0]);
  EXPECT_EQ(list.delete_last(), items[3]);
  EXPECT_EQ(list.get_cur(), own);
  EXPECT_EQ(value_at(middle), 1);
  EXPECT_EQ(order(list), (std::vector<int>{1, 2}));
}

TEST(UiList, DestroyFreesNodesAndResetsCursors) {
  Items items;
  UiList<int> list;
  fill(list, items, {0, 1, 2});
  Cursor mine = cursor_at(list, 1);
  // The call resets the cursor passed in and the list's own. Another copy of a cursor held
  // elsewhere would still point at a freed node.
  list.destroy(mine);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(mine, nullptr);
  EXPECT_EQ(list.get_cur(), nullptr);  // it pointed at a freed node
  EXPECT_EQ(list.next(), nullptr);
  // The nodes are gone but the elements are untouched, and the insertion that follows shows that
  // the list can be used again.
  EXPECT_EQ(items.values[2], 2);
  list.insert_last(items[3]);
  EXPECT_EQ(order(list), (std::vector<int>{3}));
}

// transfer replaces the receiver's content and does not append: {0, 1} taking over {2, 3, 4} ends
// as {2, 3, 4}. The own cursor moves along with the nodes, and the source is left empty with a
// null cursor.
TEST(UiList, Transfer) {
  struct Case {
    std::vector<int> to, from;
  };
  const Case cases[] = {{{0, 1}, {2, 3, 4}}, {{}, {2}}, {{0, 1}, {}}, {{}, {}}};
  for (const Case& c : cases) {
    Items items;
    UiList<int> to, from;
    fill(to, items, c.to);
    fill(from, items, c.from);
    // Saved beforehand, since the transfer sets the source's own cursor to null.
    Cursor from_cursor = from.get_cur();
    to.transfer(from);
    EXPECT_EQ(order(to), c.from);
    EXPECT_EQ(to.get_cur(), from_cursor);
    EXPECT_EQ(from.count(), 0);
    EXPECT_EQ(from.get_cur(), nullptr);
    EXPECT_EQ(order(from), std::vector<int>{});
  }
}

// Given a list, insert_last moves its nodes behind the receiver's tail. Unlike transfer it keeps
// the receiver's content and own cursor.
TEST(UiList, SpliceAppendsTheOtherListsNodes) {
  struct Case {
    std::vector<int> to, from, want;
  };
  const Case cases[] = {
      {{0, 1}, {2, 3}, {0, 1, 2, 3}},
      {{}, {2, 3}, {2, 3}},
      {{0, 1}, {}, {0, 1}},
  };
  for (const Case& c : cases) {
    Items items;
    UiList<int> to, from;
    fill(to, items, c.to);
    fill(from, items, c.from);
    Cursor own = to.get_cur();
    to.insert_last(from);
    EXPECT_EQ(order(to), c.want);
    EXPECT_EQ(to.get_cur(), own);
    EXPECT_EQ(from.count(), 0);
    Cursor fresh = nullptr;  // a fresh walk of the emptied list
    EXPECT_EQ(from.next(fresh), nullptr);
    // Inserting into the emptied list shows that both of its ends were cleared; a stale tail would
    // hang 7 behind a node that now belongs to the other list.
    from.insert_last(items[7], fresh);
    EXPECT_EQ(order(from), std::vector<int>{7});
  }
}

// Both calls need to notice that source and receiver are the same: linking the tail to its own
// head would make a ring, and clearing the receiver first would lose the nodes.
TEST(UiList, ListIntoItselfChangesNothing) {
  Items items;
  UiList<int> list;
  fill(list, items, {0, 1});
  list.insert_last(list);
  list.transfer(list);
  EXPECT_EQ(order(list), (std::vector<int>{0, 1}));
}

namespace {
// Packs the visiting order into decimal digits: 1, 2, 3 gives 1, then 12, then 123, while the
// reverse order would give 321.
struct Sum {
  int total = 0;
  void operator()(int* x) { total = total * 10 + *x; }
};
// Takes a reference where Sum takes a pointer; traverse accepts both shapes of functor.
struct Doubler {
  void operator()(int& x) { x *= 2; }
};
}  // namespace

TEST(UiList, TraverseVisitsHeadToTail) {
  Items items;
  UiList<int> list;
  fill(list, items, {1, 2, 3});
  list.get_cur() = nullptr;
  Sum sum;
  EXPECT_EQ(list.traverse(sum), 0);
  // The total is read from the caller's object, so traverse has to work on that functor and not on
  // a copy.
  EXPECT_EQ(sum.total, 123);
  Doubler doubler;
  list.traverse(doubler);
  EXPECT_EQ(order(list), (std::vector<int>{2, 4, 6}));
  EXPECT_EQ(list.get_cur(), nullptr);  // a cursor of its own
}

// Set relies on its members being in ascending order, which insert_last does not establish. In {a,
// c} the search for b stops at c and answers null because c is not equal; the search for d passes
// both members and leaves the cursor null.
TEST(Set, FindStopsAtFirstMemberNotLess) {
  struct Case {
    const char* key;
    const char* want;    // the member found, or null
    const char* cursor;  // the member under the cursor, or null
  };
  const Case cases[] = {
      {"b", nullptr, "c"}, {"d", nullptr, nullptr}, {"c", "c", "c"}, {"a", "a", "a"}, {"", nullptr, "a"},
  };
  ::string a("a"), c("c");
  Set<::string> set;
  set.insert_last(&a);
  set.insert_last(&c);
  for (const Case& k : cases) {
    Set<::string>::cursor_t cursor = nullptr;
    ::string* found = set.find(::string(k.key), cursor);
    // EXPECT_STREQ treats two null pointers as equal, so a missing member needs no branch of its
    // own.
    EXPECT_STREQ(found == nullptr ? nullptr : found->chars(), k.want) << k.key;
    const ::string* under = cursor == nullptr ? nullptr : static_cast<UiLink<::string>*>(cursor)->elem;
    EXPECT_STREQ(under == nullptr ? nullptr : under->chars(), k.cursor) << k.key;
  }
}

TEST(Set, FindThenInsertBeforeKeepsOrder) {
  const char* words[] = {"m", "c", "x", "a", "m", "q", "b"};
  // The set keeps addresses of these strings, so the vector must not grow while the set is in use.
  std::vector<::string> storage(words, words + 7);
  Set<::string> set;
  for (::string& word : storage) {
    Set<::string>::cursor_t cursor = nullptr;
    // A failed find leaves the cursor where the key belongs, so this pair of calls keeps the set
    // sorted and free of duplicates. Here c stops at m and goes before it, x finds null and is
    // appended, and the second m is found and skipped.
    if (set.find(word, cursor) == nullptr) set.insert_before(&word, cursor);
  }
  std::string joined;
  Set<::string>::cursor_t cursor = nullptr;
  while (::string* w = set.next(cursor)) joined += w->chars();
  EXPECT_EQ(joined, "abcmqx");
  EXPECT_EQ(set.find("q"), &storage[5]);
  EXPECT_EQ(set.find(&storage[0]), &storage[0]);
  EXPECT_EQ(set.find(static_cast<::string*>(nullptr)), nullptr);

  Set<::string> empty;
  cursor = nullptr;
  EXPECT_EQ(empty.find("a", cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

namespace {
// An object keyed by its id(), which, like a lazily built id, is not a const member.
struct Keyed {
  explicit Keyed(const char* text) : name(text) {}
  const ::string& id() { return name; }
  ::string name;
};
}  // namespace

// A search by object needs the same object, not just an equal id. Searching for b2 stops at b1,
// whose id is equal, and answers null with the cursor there, so insert_before would place b2
// directly ahead of b1.
TEST(Set, ObjectsAreFoundByIdentity) {
  Keyed b1("b"), b2("b"), a("a"), d("d");
  Set<Keyed> set;
  set.insert_last(&a);
  set.insert_last(&b1);
  Set<Keyed>::cursor_t cursor = nullptr;
  EXPECT_EQ(set.find(&b1, cursor), &b1);
  EXPECT_EQ(set.find(&b2, cursor), nullptr);  // same id, other object
  EXPECT_EQ(static_cast<UiLink<Keyed>*>(cursor)->elem, &b1);
  set.insert_before(&b2, cursor);
  EXPECT_EQ(set.find(&d, cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);

  Keyed* ma = &a;
  Keyed* mb = &b1;
  Set<Keyed*> pointers;  // elements are pointers to pointers
  pointers.insert_last(&ma);
  pointers.insert_last(&mb);
  // The answer is the address of the stored pointer, &mb, not the Keyed it points at.
  EXPECT_EQ(pointers.find(mb), &mb);
  Keyed* other = &b2;
  EXPECT_EQ(pointers.find(other), nullptr);
  EXPECT_EQ(static_cast<UiLink<Keyed*>*>(pointers.get_cur())->elem, &mb);
}

// locate differs from Set::find past the end: for z the cursor stays on the last member, e, and
// does not become null. An insert_before from there would put z ahead of e.
TEST(Set, LocateFindsAMemberByIdText) {
  struct Case {
    const char* id;
    const char* want;    // the member found, or null
    const char* cursor;  // the member under the cursor afterwards, or null
  };
  const Case cases[] = {
      {"a", "a", "a"}, {"c", "c", "c"}, {"b", nullptr, "c"}, {"z", nullptr, "e"}, {"", nullptr, "a"},
  };
  Keyed a("a"), c("c"), e("e");
  Set<Keyed> set;
  for (Keyed* k : {&a, &c, &e}) set.insert_last(k);
  for (const Case& k : cases) {
    Set<Keyed>::cursor_t cursor = nullptr;
    Keyed* found = locate(set, ::string(k.id), cursor);
    EXPECT_STREQ(found == nullptr ? nullptr : found->name.chars(), k.want) << k.id;
    // ASSERT, because the next line reads through the cursor. Only an empty set leaves it null,
    // which is checked separately below.
    ASSERT_NE(cursor, nullptr) << k.id;
    EXPECT_STREQ(static_cast<UiLink<Keyed>*>(cursor)->elem->name.chars(), k.cursor) << k.id;
  }
  Set<Keyed> empty;
  Set<Keyed>::cursor_t cursor = nullptr;
  EXPECT_EQ(locate(empty, ::string("a"), cursor), nullptr);
  EXPECT_EQ(cursor, nullptr);
}

TEST(UiList, PrevAtTheEdges) {
  Items items;
  UiList<int> one;
  fill(one, items, {4});
  Cursor c = nullptr;
  EXPECT_EQ(one.prev(c), items[4]);  // a null cursor starts at the last node
  EXPECT_EQ(one.prev(c), nullptr);   // on the first node: null, the cursor stays
  EXPECT_EQ(value_at(c), 4);
  UiList<int> empty;
  c = nullptr;
  EXPECT_EQ(empty.prev(c), nullptr);
  EXPECT_EQ(c, nullptr);
}

namespace {
// Neither type has members, so find can tell machines apart only by address; array elements have
// distinct addresses even when the type is empty.
struct Machine {};
struct Usage {};
typedef AttributedList<Machine, Usage> Usages;
}  // namespace

TEST(AttributedList, FindSearchesCircularlyFromTheCursor) {
  // One machine more than there are associations: index 3 is the key that is not in the list.
  Machine machines[4];
  Usage usages[3];
  Usages::AttributedAssociation pairs[3];
  Usages list;
  for (int i = 0; i < 3; ++i) {
    pairs[i].object = &machines[i];
    pairs[i].attribute = &usages[i];
    list.insert_last(&pairs[i]);
  }
  static_assert(std::is_base_of_v<UiList<Usages::AttributedAssociation>, Usages>);

  struct Case {
    const char* name;
    int start;  // association under the cursor before, -1 null
    int machine;
    int want;
    int want_cursor;  // association under the cursor after
  };
  const Case cases[] = {
      {"null cursor starts at head", -1, 1, 1, 1},
      {"from last wraps to head", 2, 0, 1, 0},
      {"under the cursor", 1, 1, 1, 1},
      {"absent returns to start", 1, 3, 0, 1},
      {"absent from null cursor", -1, 3, 0, 0},
  };
  for (const Case& c : cases) {
    Usages::cursor_t cursor = nullptr;
    for (int i = 0; i <= c.start; ++i) list.next(cursor);
    // find answers 1 or 0, and the association itself is read from the cursor. The search looks at
    // the node under the cursor first and wraps at the tail: from pair 2, machine 0 is reached at
    // pair 0. After a full round without a match the cursor is back at its start, which is the
    // head if it was null.
    EXPECT_EQ(list.find(machines[c.machine], cursor), c.want) << c.name;
    // Read without a null check, because a search in a list that is not empty leaves the cursor on
    // some association even when it fails.
    auto* under = static_cast<UiLink<Usages::AttributedAssociation>*>(cursor)->elem;
    EXPECT_EQ(under, &pairs[c.want_cursor]) << c.name;
    if (c.want == 1) {
      EXPECT_EQ(under->attribute, &usages[c.machine]) << c.name;
    }
  }

  Usages empty;
  Usages::cursor_t cursor = nullptr;
  EXPECT_EQ(empty.find(machines[0], cursor), 0);
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(list.find(machines[2]), 1);
}
