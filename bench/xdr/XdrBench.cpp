// Encode plus decode of vectors over a memory stream, and of a context list in both of its
// encodings across a socketpair.
#include <benchmark/benchmark.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdlib>

#include "qm/Context.h"
#include "qm/ContextAlloc.h"
#include "qm/ElementKinds.h"
#include "qm/FileDesc.h"
#include "qm/Stream.h"
#include "util/ContextList.h"
#include "util/SimpleVector.h"

namespace {

constexpr int kItemType = 201;
constexpr int kItemName = 48281;
constexpr int kItemValue = 48282;

// A small shared object: a name (its key) and a value.
class Item : public Context {
 public:
  // The defaults let make_item create a blank object for the decoder to fill.
  explicit Item(const char* name = "", int value = 0) : name(name), value(value) {}
  int sub_type() override { return kItemType; }
  Element* key() { return Element::allocate_string(name); }
  // The comparison is by name alone. The lists below name all their items "node", so a key cannot
  // tell those items apart.
  int matches(Element* key) {
    string text;
    key->to_string(text);
    return text == name;
  }
  int enableRoute() { return 1; }
  // The encoding by codes. The codes routed here must also be known to fetch and do_insert, so a
  // new field needs a change in all three, and in routeFastPath as well.
  int encode(QmStream& s) override { return route_variable(s, kItemName) && route_variable(s, kItemValue); }
  Element* fetch(QM_Specification code) override {
    if (code == kItemName) return Element::allocate_string(name);
    if (code == kItemValue) return Element::allocate_int(value);
    return nullptr;
  }
  // An unknown code is ignored and still answered with 1, so it does not count as a failure.
  int do_insert(QM_Specification code, Element* e) override {
    if (code == kItemName) e->to_string(name);
    if (code == kItemValue) e->to_int(value);
    return 1;
  }
  // The bare values go without codes, so their order is the whole format. One method serves both
  // directions, since the stream decides whether route writes or reads.
  int routeFastPath(QmStream& s) override { return s.route(name) && s.route(value); }

  string name;
  int value;
};

Context* make_item() { return new Item; }

// Times one encode into memory and one decode back per iteration. The decode is checked by element
// count only, so a change that corrupts values but keeps the count would go unnoticed here.
template <class T>
void round_trip(benchmark::State& state, Vector<T>& sent) {
  long long bytes = 0;
  for (auto _ : state) {
    // The stream starts without memory and supplies the buffer itself; it is released with free at
    // the end of the pass.
    datum buffer{nullptr, 0};
    {
      QmStream writer(&buffer, XDR_ENCODE);
      if (!writer.route(sent)) state.SkipWithError("encode failed");
    }
    QmStream reader(&buffer, XDR_DECODE);
    Vector<T> got(0, 5);
    if (!reader.route(got) || got.size() != sent.size()) state.SkipWithError("decode failed");
    // The encoded size is added once per pass, although the bytes are both written and read.
    bytes += buffer.dsize;
    std::free(buffer.dptr);
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * sent.size());
}

void BM_VectorIntMemory(benchmark::State& state) {
  Vector<int> sent(0, 5);
  // The largest value is 99,999 * 7919 = 791,892,081, which still fits a 32-bit int.
  for (int i = 0; i < 100000; ++i) sent.insert(i * 7919);
  round_trip(state, sent);
}
BENCHMARK(BM_VectorIntMemory);

void BM_VectorStringMemory(benchmark::State& state) {
  Vector<string> sent(0, 5);
  for (int i = 0; i < 10000; ++i) sent.insert(string("machine") + string(i) + ".cluster.example");
  round_trip(state, sent);
}
BENCHMARK(BM_VectorStringMemory);

// A connected pair of record streams with room for a whole list in the socket buffers.
struct Pair {
  // Both pointers stay null if the socketpair cannot be made. Callers test writer for that, and
  // the destructor's deletes do nothing on null.
  QmStream* writer = nullptr;
  QmStream* reader = nullptr;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    // 4 MiB each way. One thread writes the whole list before it reads any of it, so a list that
    // did not fit the buffers would block the write forever.
    int size = 4 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    writer = new QmStream(new FileDesc(fds[0]));
    reader = new QmStream(new FileDesc(fds[1]));
    // The direction is set once, as this end only ever reads.
    reader->decode();
  }
  ~Pair() {
    delete writer;
    delete reader;
  }
};

// Sends a list of 1,000 items across the pair and rebuilds it in each pass, by the items' codes or
// by the fast path. Both ends must use the same form, as the two encodings differ.
void list_round_trip(benchmark::State& state, bool fast_path) {
  // The decoder needs a way to make an object from a type number, so this must come before the
  // first decode.
  register_context_alloc(kItemType, make_item);
  ContextList<Item> sent;
  for (int i = 0; i < 1000; ++i) sent.insert_last(new Item("node", i));
  Pair pair;
  if (pair.writer == nullptr) {
    state.SkipWithError("no socketpair");
    return;
  }
  long long bytes = 0;
  for (auto _ : state) {
    ContextList<Item> got;
    pair.writer->set_update_mode(0);
    int ok;
    if (fast_path) {
      ok = sent.routeFastPath(*pair.writer);
    } else {
      Element* e = &sent;
      ok = pair.writer->route(e);
    }
    // Ending the record sends what is still buffered, and skiprecord then moves the reader to the
    // start of that record. If the write failed, the chain stops before the reader, which would
    // otherwise wait for data that never comes.
    ok = ok && pair.writer->endofrecord(1) && pair.reader->skiprecord();
    if (fast_path) {
      ok = ok && got.routeFastPath(*pair.reader);
    } else {
      Element* into = &got;
      // The pointer already refers to got, so the decode fills that list and the count below can
      // be checked on it.
      ok = ok && Element::route_decode(*pair.reader, into);
    }
    if (!ok || got.count() != 1000) state.SkipWithError("round trip failed");
  }
  // The bytes of one list, measured once over memory.
  datum buffer{nullptr, 0};
  {
    QmStream writer(&buffer, XDR_ENCODE);
    Element* e = &sent;
    if (fast_path) {
      sent.routeFastPath(writer);
    } else {
      writer.route(e);
    }
  }
  // Every pass sends the same list, so one measured size times the iterations gives the total.
  // Record marks added on the socket are not in it.
  bytes = static_cast<long long>(buffer.dsize) * state.iterations();
  std::free(buffer.dptr);
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_ContextListItemsSocketPair(benchmark::State& state) { list_round_trip(state, false); }
BENCHMARK(BM_ContextListItemsSocketPair);

void BM_ContextListFastPathSocketPair(benchmark::State& state) { list_round_trip(state, true); }
BENCHMARK(BM_ContextListFastPathSocketPair);

}  // namespace

BENCHMARK_MAIN();
