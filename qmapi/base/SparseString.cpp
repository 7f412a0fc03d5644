#include "qm/SparseString.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace {

// The blocks of the process by their characters (the key views the block's own text, which never
// changes nor moves while the block lives). The lock guards the map and every holder count that
// reaches 0: a block is found and freed only under it. Never destroyed, so that members of
// static objects may release their blocks at exit.
struct SharedBlocks {
  std::mutex lock;
  std::unordered_map<std::string_view, const void*> blocks;
};

SharedBlocks& shared() {
  static SharedBlocks* const blocks = new SharedBlocks;
  return *blocks;
}

std::string_view characters(const string& text) {
  return std::string_view(text.chars(), static_cast<size_t>(text.length()));
}

}  // namespace

const SparseString::Block* SparseString::share(const string& text) {
  SharedBlocks& table = shared();
  std::lock_guard<std::mutex> guard(table.lock);
  auto found = table.blocks.find(characters(text));
  if (found != table.blocks.end()) {
    const Block* block = static_cast<const Block*>(found->second);
    hold(block);
    return block;
  }
  const Block* block = new Block(text);
  table.blocks.emplace(characters(block->text), block);
  return block;
}

void SparseString::release(const Block* block) {
  if (block == nullptr) return;
  // Above 1 the count cannot reach 0 here, so it falls without the lock; the last holder's
  // release takes the lock, so that no share finds the block while it goes.
  int holders = block->holders.load(std::memory_order_relaxed);
  while (holders > 1) {
    if (block->holders.compare_exchange_weak(holders, holders - 1, std::memory_order_acq_rel)) return;
  }
  SharedBlocks& table = shared();
  std::lock_guard<std::mutex> guard(table.lock);
  if (block->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  table.blocks.erase(characters(block->text));
  delete block;
}

int SparseString::shared_blocks() {
  SharedBlocks& table = shared();
  std::lock_guard<std::mutex> guard(table.lock);
  return static_cast<int>(table.blocks.size());
}
