// SparseString: a text member of an object kept by the ten thousand (a queued step, its
// variables) that is empty in most of them, and alike in most of those that set it.
//
// It is one pointer, null while the text is empty. A non-empty text lives in a shared block: all
// sparse texts of equal characters, in any object of the process, hold the one block, which counts
// its holders and goes with the last. So an empty member costs 8 bytes instead of a string's 32,
// and the texts a queue's steps set alike (their shell, directory, files) cost one block in all.
// Reads answer a const string& (the one empty text while null), so a sparse member reads as a
// string does. A block's text never changes: every write makes the member hold the block of its
// new text (an empty text holds none), so a write to one member never shows in another.
//
// The constructors from texts are explicit, so that a conditional between a string and a sparse
// member has one meaning (the string). Like a string a member is not locked: its holder guards
// it. The blocks are shared between threads: the table of blocks has a lock of its own, taken
// by every write of a text and by the release of a block's last holder; a copy takes a holder
// count without it.
#ifndef QM_SPARSESTRING_H
#define QM_SPARSESTRING_H

#include <atomic>

#include "qm/String.h"

class SparseString {
 public:
  SparseString() = default;
  explicit SparseString(const char* text) { *this = text; }
  explicit SparseString(const string& text) { *this = text; }
  SparseString(const SparseString& other) : block_(other.block_) { hold(block_); }
  SparseString(SparseString&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  ~SparseString() { release(block_); }

  SparseString& operator=(const SparseString& other) {
    hold(other.block_);
    release(block_);
    block_ = other.block_;
    return *this;
  }
  SparseString& operator=(SparseString&& other) noexcept {
    if (this != &other) {
      release(block_);
      block_ = other.block_;
      other.block_ = nullptr;
    }
    return *this;
  }
  SparseString& operator=(const string& text) {
    replace(text.length() == 0 ? nullptr : share(text));
    return *this;
  }
  // The text given is left empty, as a string moved from is.
  SparseString& operator=(string&& text) {
    if (text.length() == 0) {
      replace(nullptr);
      return *this;
    }
    replace(share(text));
    text = string();
    return *this;
  }
  SparseString& operator=(const char* text) {
    replace(text == nullptr || text[0] == '\0' ? nullptr : share(string(text)));
    return *this;
  }
  SparseString& operator+=(const string& text) {
    if (text.length() == 0) return *this;
    return *this = this->text() + text;
  }
  SparseString& operator+=(const char* text) {
    if (text == nullptr || text[0] == '\0') return *this;
    return *this = this->text() + text;
  }

  const string& text() const { return block_ != nullptr ? block_->text : empty_text(); }
  operator const string&() const { return text(); }  // NOLINT: reads as a string does
  const char* chars() const { return text().chars(); }
  int length() const { return block_ != nullptr ? block_->text.length() : 0; }
  int isint() const { return text().isint(); }
  int toint() const { return text().toint(); }
  string strcut(const char* separator, int n) const { return text().strcut(separator, n); }
  // Whether a block holds the text (false exactly when the text is empty).
  bool holds_block() const { return block_ != nullptr; }

  // The number of shared blocks in the process: the distinct non-empty texts held.
  static int shared_blocks();

 private:
  // One text and the count of the members that hold it; the text never changes.
  struct Block {
    explicit Block(const string& characters) : text(characters) {}
    const string text;
    mutable std::atomic<int> holders{1};
  };

  // The block of the text (non-empty), with one holder count more for the caller: the one of an
  // equal text when there is one, else a new block.
  static const Block* share(const string& text);
  // One holder more of a block the caller's member already holds (nothing for null).
  static void hold(const Block* block) {
    if (block != nullptr) block->holders.fetch_add(1, std::memory_order_relaxed);
  }
  // One holder less; the last one frees the block (nothing for null).
  static void release(const Block* block);
  // Holds next (which carries the caller's count) instead of the present block.
  void replace(const Block* next) {
    release(block_);
    block_ = next;
  }
  static const string& empty_text() {
    static const string empty;
    return empty;
  }

  const Block* block_ = nullptr;
};

#endif
