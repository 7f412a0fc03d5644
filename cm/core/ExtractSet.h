// ExtractSet: a list-valued attribute walked member by member as text.
//
// find_set takes the name of a list attribute of a context (Feature, Pool, Class, ...), fetches
// the list and keeps it; find_next then hands out one member after another as a new text (floats
// as "%f", integers as "%d", 64-bit integers as "%lld", strings copied), null at the end. The
// caller frees each text with free(). A set is used by one thread; it owns the kept list.
#ifndef QM_CM_EXTRACTSET_H
#define QM_CM_EXTRACTSET_H

class Context;
class ElementArray;

class ExtractSet {
 public:
  ExtractSet() = default;
  ~ExtractSet();
  ExtractSet(const ExtractSet&) = delete;
  ExtractSet& operator=(const ExtractSet&) = delete;

  // 0 when expr names a list of the context (kept, the walk starts at its first member); -1
  // otherwise (the set is then empty).
  int find_set(char* expr, Context* context);
  // The next member as a new text, or null at the end.
  char* find_next();

 private:
  void release();

  ElementArray* list_ = nullptr;
  int next_ = 0;
};

#endif
