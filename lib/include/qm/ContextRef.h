// ContextRef<T>: one reference on a shared object, held for the life of the holder.
//
// The holder takes its reference when it is given an object (reset) or is handed one the caller
// already took (adopt), and releases it when it gets another object or goes away, so a member or
// a local that points at a shared object never forgets the release. The label names the holder in
// the reference traces. Not copyable; moving hands the reference over. Not locked: the owner of
// the holder guards it.
#ifndef QM_CONTEXTREF_H
#define QM_CONTEXTREF_H

template <class T>
class ContextRef {
 public:
  explicit ContextRef(const char* label = nullptr) : label_(label) {}
  ContextRef(T* object, const char* label) : label_(label) { reset(object); }
  ~ContextRef() { reset(nullptr); }
  ContextRef(const ContextRef&) = delete;
  ContextRef& operator=(const ContextRef&) = delete;
  ContextRef(ContextRef&& other) noexcept : object_(other.object_), label_(other.label_) { other.object_ = nullptr; }
  ContextRef& operator=(ContextRef&& other) noexcept {
    if (&other != this) adopt(other.release());
    return *this;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Takes a reference on object (null: none) and drops the one held before.
  void reset(T* object) {
    if (object != nullptr) object->get_ref(label_);
    drop_and_hold(object);
  }
  // Holds a reference the caller took already (or null), dropping the one held before.
  void adopt(T* object) { drop_and_hold(object); }
  // Hands the reference to the caller; the holder is empty afterwards.
  T* release() {
    T* object = object_;
    object_ = nullptr;
    return object;
  }

 private:
  void drop_and_hold(T* object) {
    T* old = object_;
    object_ = object;
    if (old != nullptr) old->rel_ref(label_);
  }

  T* object_ = nullptr;
  const char* label_;
};

#endif
