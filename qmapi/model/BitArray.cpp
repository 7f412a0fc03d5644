/*
 * Stores sets of bit positions in words of unsigned int and grows them on demand up to kMaxBits.
 * Bits past the size are kept at zero in the last word, since comparing, counting and searching
 * read whole words; whatever fills or inverts words must therefore call clear_tail(). BitArray
 * adds set operations, an ordering and stream coding on the same storage.
 */
#include "qm/BitArray.h"

#include <algorithm>
#include <cstring>

#include "qm/Stream.h"

// --- BitVector -----------------------------------------------------------------------------------

BitVector::BitVector(int bits, int value) {
  // A size out of range leaves the vector empty rather than failing.
  if (bits <= 0 || bits > kMaxBits) return;
  bits_ = bits;
  words_.assign(static_cast<size_t>(words_for(bits)), value ? ~0u : 0u);
  clear_tail();
}

void BitVector::resize(int bits) {
  if (bits < 0 || bits > kMaxBits) return;
  words_.resize(static_cast<size_t>(words_for(bits)), 0u);
  bits_ = bits;
  clear_tail();
}

void BitVector::clear_tail() {
  int used = bits_ % kWordBits;
  // With 32-bit words and 40 bits, 8 bits of the last word are in use and the mask is 0xff. A
  // remainder of 0 means the last word is full and must not be masked.
  if (used != 0 && !words_.empty()) words_.back() &= (1u << used) - 1u;
}

void BitVector::reach(int bit) {
  if (bit >= bits_) resize(bit + 1);
}

BitVector& BitVector::operator+=(int bit) {
  if (bit < 0 || bit >= kMaxBits) return *this;
  reach(bit);
  words_[static_cast<size_t>(bit / kWordBits)] |= 1u << (bit % kWordBits);
  return *this;
}

// Clearing a bit beyond the size still grows the vector to include it.
BitVector& BitVector::operator-=(int bit) {
  if (bit < 0 || bit >= kMaxBits) return *this;
  reach(bit);
  words_[static_cast<size_t>(bit / kWordBits)] &= ~(1u << (bit % kWordBits));
  return *this;
}

int BitVector::test(int bit) const {
  if (bit < 0 || bit >= bits_) return 0;
  return (words_[static_cast<size_t>(bit / kWordBits)] >> (bit % kWordBits)) & 1u;
}

// Missing words count as zero, so vectors of different sizes are equal when the same bits are set.
int BitVector::operator==(const BitVector& other) const {
  size_t n = std::max(words_.size(), other.words_.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned int mine = i < words_.size() ? words_[i] : 0u;
    unsigned int theirs = i < other.words_.size() ? other.words_[i] : 0u;
    if (mine != theirs) return 0;
  }
  return 1;
}

BitVector& BitVector::operator&=(const BitVector& other) {
  for (size_t i = 0; i < words_.size(); ++i) words_[i] &= i < other.words_.size() ? other.words_[i] : 0u;
  return *this;
}

void BitVector::bitORbit(const BitVector* other) {
  if (other == nullptr || other == this) return;
  // Growing first guarantees a word here for each word of the other.
  if (other->bits_ > bits_) resize(other->bits_);
  for (size_t i = 0; i < other->words_.size(); ++i) words_[i] |= other->words_[i];
}

void BitVector::reset(int value) {
  std::fill(words_.begin(), words_.end(), value ? ~0u : 0u);
  clear_tail();
}

int BitVector::ones() const {
  int n = 0;
  for (unsigned int word : words_) n += __builtin_popcount(word);
  return n;
}

int BitVector::next_set(int from) const {
  if (from < 0) from = 0;
  if (from >= bits_) return -1;
  size_t word = static_cast<size_t>(from / kWordBits);
  // Masks off the bits below the start: from 5, bits 0 to 4 of the first word are ignored. Later
  // words are searched whole, and __builtin_ctz gets a nonzero word, as it requires.
  unsigned int rest = words_[word] & (~0u << (from % kWordBits));
  while (rest == 0) {
    if (++word >= words_.size()) return -1;
    rest = words_[word];
  }
  return static_cast<int>(word) * kWordBits + __builtin_ctz(rest);
}

// The caller owns the text and must free it with delete[].
char* BitVector::output_vector() const {
  char* text = new char[static_cast<size_t>(bits_) + 1];
  for (int i = 0; i < bits_; ++i) text[i] = test(i) ? '1' : '0';
  text[bits_] = '\0';
  return text;
}

BitVector::operator string() const {
  string text;
  for (int i = 0; i < bits_; ++i) {
    if (!test(i)) continue;
    text += string(i);
    text += " ";
  }
  return text;
}

// --- BitArray ------------------------------------------------------------------------------------

BitArray::BitReference BitArray::operator[](int index) {
  // An index out of range yields a reference to a zeroed scratch word, so reads give 0 and writes
  // miss the array.
  if (index < 0 || index >= kMaxBits) {
    thread_local unsigned int scratch;
    scratch = 0;
    return BitReference(1u, &scratch);
  }
  reach(index);
  // Points into the words, so it is valid only until the array next grows.
  return BitReference(1u << (index % kWordBits), &words_[static_cast<size_t>(index / kWordBits)]);
}

BitArray& BitArray::operator+=(const BitArray& other) {
  bitORbit(&other);
  return *this;
}

BitArray& BitArray::operator-=(const BitArray& other) {
  size_t n = std::min(words_.size(), other.words_.size());
  for (size_t i = 0; i < n; ++i) words_[i] &= ~other.words_[i];
  return *this;
}

BitArray& BitArray::operator&=(const BitArray& other) {
  BitVector::operator&=(other);
  return *this;
}

BitArray BitArray::operator~() const {
  BitArray complement(*this);
  for (unsigned int& word : complement.words_) word = ~word;
  // Inverting also sets the unused high bits, which must be zero again before anything counts or
  // compares them.
  complement.clear_tail();
  return complement;
}

// Fewer ones sort first; equal counts are decided by the lowest word that differs. Size plays no
// part, which agrees with operator==.
int BitArray::operator<(const BitArray& other) const {
  int mine = ones();
  int theirs = other.ones();
  if (mine != theirs) return mine < theirs;
  size_t n = std::max(words_.size(), other.words_.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned int a = i < words_.size() ? words_[i] : 0u;
    unsigned int b = i < other.words_.size() ? other.words_[i] : 0u;
    if (a != b) return a < b;
  }
  return 0;
}

int BitArray::route(QmStream& stream) {
  if (stream.isEncoding()) {
    int bits = bits_;
    if (!stream.route(bits)) return 0;
    for (unsigned int& word : words_) {
      if (!stream.route(word)) return 0;
    }
    return 1;
  }
  if (!stream.isDecoding()) return 1;
  int bits = 0;
  if (!stream.route(bits)) return 0;
  if (bits < 0 || bits > kMaxBits) return 0;
  int count = words_for(bits);
  // The count read is checked against the limit and the stream before memory is allocated for it.
  if (count > QM_MAX_WIRE_COUNT || !stream.can_hold(count, 4)) return 0;
  std::vector<unsigned int> read(static_cast<size_t>(count), 0u);
  for (unsigned int& word : read) {
    if (!stream.route(word)) return 0;
  }
  // Swapped in only after each word was read, so a failed decode leaves the array unchanged.
  words_.swap(read);
  bits_ = bits;
  clear_tail();
  return 1;
}
