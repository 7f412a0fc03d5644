// Hashtable<K, V, H, E>: a chained hash table from a key to one value, used with string keys.
//
// The table owns its nodes and bucket lists; each node holds a copy of its key and of its value.
// A value that is an object pointer is never deleted by the table. The bucket count is always one
// of prime_list; when an insertion would bring the number of entries to the threshold (buckets ×
// load factor, truncated) the table first grows to the next prime of the list. Every node keeps
// the hash computed at its insertion, so growth only relinks nodes and never hashes a key again.
// Inserting a key that is present replaces its value. Single entries are never removed; clear()
// empties the whole table.
//
// Iteration runs in bucket index order and, within a bucket, in insertion order; growth changes
// it. The end position is the end of the last bucket's list (that list exists from construction
// on) with the bucket index equal to the bucket count.
//
// The table has no lock; its holder guards it.
#ifndef QM_UTIL_HASHTABLE_H
#define QM_UTIL_HASHTABLE_H

#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "qm/String.h"

inline constexpr unsigned int prime_list[28] = {
    19u,        53u,        151u,       383u,        743u,        1583u,       3191u,
    6113u,      12281u,     24499u,     49019u,      98507u,      190063u,     394981u,
    787333u,    1574393u,   3148697u,   6291469u,    12582917u,   25165843u,   50331653u,
    100663319u, 201326611u, 402653189u, 805306457u,  1610612741u, 3221225473u, 4294967291u};

// h = 5 × h + c over the bytes of the text, modulo 2^32; 0 for the empty text.
inline unsigned int hash_char_p(const char* text) {
  unsigned int h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) h = 5 * h + *p;
  return h;
}

template <class K>
struct hashfunction;

template <>
struct hashfunction<string> {
  unsigned int operator()(const string& key) const { return hash_char_p(key.chars()); }
};

template <class K, class V>
struct HashNode {
  K key;
  V value;
  unsigned int hash;
};

// One bucket: the bucket's nodes in insertion order.
template <class K, class V>
struct HashBucket : std::list<HashNode<K, V>*> {};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
 public:
  using Node = HashNode<K, V>;
  using Bucket = HashBucket<K, V>;
  using Position = typename Bucket::iterator;

  class iterator {
   public:
    iterator(Position node, unsigned int bucket, Hashtable* table) : node_(node), bucket_(bucket), table_(table) {}
    Node& operator*() const { return **node_; }
    Node* operator->() const { return *node_; }
    iterator& operator++();
    // The bucket index is compared first, so that positions of different lists are never compared.
    bool operator==(const iterator& other) const { return bucket_ == other.bucket_ && node_ == other.node_; }

   private:
    friend class Hashtable;
    // The first node of the first bucket from index on whose list is not empty; the end without one.
    void settle(unsigned int index);

    Position node_;
    unsigned int bucket_;
    Hashtable* table_;
  };

  Hashtable(int n, float load);
  ~Hashtable();
  Hashtable(const Hashtable&) = delete;
  Hashtable& operator=(const Hashtable&) = delete;

  void insert(const K& key, const V& value);
  // Grows the table to the next prime when n reaches the threshold.
  void resize(unsigned int n);
  // The position of the key in the bucket's list, or that list's end.
  Position find_bucket_iterator(const K& key, Bucket* bucket);
  // The address of the key's value, to be read or updated in place; null when absent.
  V* find(const K& key);
  void clear();

  iterator begin();
  iterator end() { return iterator(end_node_, bucket_count(), this); }

  unsigned int count() const { return count_; }
  unsigned int bucket_count() const { return static_cast<unsigned int>(buckets_.size()); }
  unsigned int threshold() const { return threshold_; }
  float load_factor() const { return load_; }

 private:
  static unsigned int first_prime_not_below(unsigned long long n);
  unsigned int threshold_for(unsigned int buckets) const;
  Bucket* bucket_list(std::vector<Bucket*>& buckets, unsigned int index);
  void set_end_node();

  std::vector<Bucket*> buckets_;  // null: a bucket never used; the last one always has a list
  unsigned int count_ = 0;
  float load_;
  unsigned int threshold_ = 0;
  H hash_;
  E equal_;
  Position end_node_;
};

template <class K, class V, class H, class E>
unsigned int Hashtable<K, V, H, E>::first_prime_not_below(unsigned long long n) {
  for (unsigned int prime : prime_list) {
    if (prime >= n) return prime;
  }
  return prime_list[27];
}

template <class K, class V, class H, class E>
unsigned int Hashtable<K, V, H, E>::threshold_for(unsigned int buckets) const {
  double threshold = static_cast<double>(buckets) * static_cast<double>(load_);
  if (!(threshold > 0)) return 0;
  if (threshold >= 4294967295.0) return 4294967295u;
  return static_cast<unsigned int>(threshold);
}

template <class K, class V, class H, class E>
typename Hashtable<K, V, H, E>::Bucket* Hashtable<K, V, H, E>::bucket_list(std::vector<Bucket*>& buckets,
                                                                           unsigned int index) {
  if (buckets[index] == nullptr) buckets[index] = new Bucket();
  return buckets[index];
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::set_end_node() {
  end_node_ = bucket_list(buckets_, bucket_count() - 1)->end();
}

template <class K, class V, class H, class E>
Hashtable<K, V, H, E>::Hashtable(int n, float load)
    : buckets_(first_prime_not_below(n < 0 ? 0 : static_cast<unsigned long long>(n)), nullptr), load_(load) {
  threshold_ = threshold_for(bucket_count());
  set_end_node();
}

template <class K, class V, class H, class E>
Hashtable<K, V, H, E>::~Hashtable() {
  clear();
  for (Bucket*& bucket : buckets_) {
    delete bucket;
    bucket = nullptr;
  }
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::resize(unsigned int n) {
  if (n < threshold_) return;
  unsigned int old_count = bucket_count();
  if (old_count == prime_list[27]) return;  // no larger prime: the table stays as it is
  unsigned int new_count = first_prime_not_below(static_cast<unsigned long long>(old_count) + 1);
  std::vector<Bucket*> grown(new_count, nullptr);
  for (Bucket* bucket : buckets_) {
    if (bucket == nullptr) continue;
    for (Node* node : *bucket) bucket_list(grown, node->hash % new_count)->push_back(node);
    delete bucket;
  }
  buckets_.swap(grown);
  threshold_ = threshold_for(new_count);
  set_end_node();
}

template <class K, class V, class H, class E>
typename Hashtable<K, V, H, E>::Position Hashtable<K, V, H, E>::find_bucket_iterator(const K& key,
                                                                                     Bucket* bucket) {
  Position position = bucket->begin();
  while (position != bucket->end() && !equal_((*position)->key, key)) ++position;
  return position;
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::insert(const K& key, const V& value) {
  resize(count_ + 1);
  unsigned int h = hash_(key);
  Bucket* bucket = bucket_list(buckets_, h % bucket_count());
  Position found = find_bucket_iterator(key, bucket);
  if (found != bucket->end()) {
    (*found)->value = value;
    return;
  }
  std::unique_ptr<Node> node(new Node{key, value, h});
  bucket->push_back(node.get());
  node.release();
  ++count_;
}

template <class K, class V, class H, class E>
V* Hashtable<K, V, H, E>::find(const K& key) {
  Bucket* bucket = buckets_[hash_(key) % bucket_count()];
  if (bucket == nullptr) return nullptr;
  Position found = find_bucket_iterator(key, bucket);
  if (found == bucket->end()) return nullptr;
  return &(*found)->value;
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::clear() {
  for (Bucket* bucket : buckets_) {
    if (bucket == nullptr) continue;
    for (Node* node : *bucket) delete node;
    bucket->clear();
  }
  count_ = 0;
}

template <class K, class V, class H, class E>
typename Hashtable<K, V, H, E>::iterator Hashtable<K, V, H, E>::begin() {
  iterator position = end();
  if (count_ != 0) position.settle(0);
  return position;
}

template <class K, class V, class H, class E>
void Hashtable<K, V, H, E>::iterator::settle(unsigned int index) {
  for (; index < table_->bucket_count(); ++index) {
    Bucket* bucket = table_->buckets_[index];
    if (bucket != nullptr && !bucket->empty()) {
      node_ = bucket->begin();
      bucket_ = index;
      return;
    }
  }
  node_ = table_->end_node_;
  bucket_ = table_->bucket_count();
}

template <class K, class V, class H, class E>
typename Hashtable<K, V, H, E>::iterator& Hashtable<K, V, H, E>::iterator::operator++() {
  if (bucket_ >= table_->bucket_count()) return *this;  // the end stays the end
  ++node_;
  if (node_ != table_->buckets_[bucket_]->end()) return *this;
  settle(bucket_ + 1);
  return *this;
}

#endif
