// Context: a shared object with named attributes, the base of every object that several threads
// and lists hold at once (jobs, steps, machines, reservations, request records, list heads).
//
// References: a new Context has a count of 0. get_ref() adds one, rel_ref() drops one; the
// release that brings the count to 0 deletes the object (deleting destructor). A release below 0
// is an internal error: the process stops through the fatal-error routine with a line naming the
// class and the label, and nothing is deleted. deallocate() does nothing, so code that frees the
// elements it was handed never frees a shared object. The count is atomic, so references may be
// taken and released from any thread.
//
// Named attributes: add_attribute() stores a value under a name (the context owns the value from
// then on); fetch(const char*) answers a copy of it (Element::copy(), which the caller
// deallocates) or null. Names compare without regard to case. The attributes are guarded by the
// context's lock; contextLock()/contextReadLock()/contextUnLock() are the subclasses' own object
// locks and do nothing here.
//
// Most contexts (the steps, jobs, nodes and tasks of a queue, by the ten thousand) never get an
// attribute: the attribute lists and their lock live in a block made by the first add_attribute()
// and published by compare-and-swap, so a context without attributes is its table pointer, its
// count and one null pointer. A reader that finds no block answers "not there" without a lock;
// the block, once published, stays until the context is deleted.
//
// Which library implements what:
//  - this header: the defaults below, reference counting and the named attributes;
//  - qmapi/xdr (the stream facility): route(), encode(), decode(), fetch(QM_Specification),
//    route_variable() and allocate_context() with the allocation hooks. Context's virtual table
//    is emitted with route(), its first operation defined outside this header.
#ifndef QM_CONTEXT_H
#define QM_CONTEXT_H

#include <atomic>

#include "qm/CText.h"
#include "qm/Element.h"
#include "qm/Except.h"
#include "qm/MadeOnFirstUse.h"
#include "qm/Semaphore.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class NameRef;

class Context : public Element {
 public:
  Context() = default;
  ~Context() override { delete attributes_.load(std::memory_order_acquire); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // --- Element's operations that Context replaces ----------------------------------------------
  int route(QmStream& stream) override;
  int type() override { return 17; }
  int sub_type() override { return 17; }
  Context* as_context() override { return this; }
  // Element's type_name() answers the shared object's own name.
  const char* type_name() override { return static_cast<const Context*>(this)->type_name(); }
  void deallocate() override {}
  void clear() override {}

  // --- Context's own operations ----------------------------------------------------------------
  virtual const char* type_name() const { return "Context"; }
  virtual int encode(QmStream& stream);
  virtual int decode(QM_Specification code, QmStream& stream);
  // A new element with the item's value (the caller deallocates it), or null.
  virtual Element* fetch(QM_Specification code);
  // A copy of the named attribute (the caller deallocates it), or null when there is none.
  virtual Element* fetch(const char* name) {
    if (name == nullptr) return nullptr;
    Attributes* attributes = attributes_.load(std::memory_order_acquire);
    if (attributes == nullptr) return nullptr;
    AttributeRead guard(*attributes);
    int i = attributes->find(name);
    if (i < 0) return nullptr;
    return attributes->values[i]->copy();
  }
  // Hands value to do_insert, then frees it; answers do_insert's result.
  virtual int insert(QM_Specification code, Element* value) {
    int result = do_insert(code, value);
    if (value != nullptr) value->deallocate();
    return result;
  }
  // Stores what it needs of value (which insert frees afterwards). The default stores nothing
  // and answers 1, so that decoding goes on past items a class does not keep.
  virtual int do_insert(QM_Specification, Element*) { return 1; }
  virtual int verify_content() { return 1; }
  virtual void do_init() {}
  virtual int routeFastPath(QmStream&) { return 1; }
  virtual Context* fetch_reference(NameRef*) { return nullptr; }
  // Starts a resolution of consumable resources against this context (a machine or the
  // cluster). The resolution keeps its results in the requirements' states
  // (QmCluster::resolveResources), so a context has nothing of its own to reset.
  virtual void initResolveResources() {}

  // Adds a reference; answers the new count. label names the holder in traces (null: "NULL").
  virtual int get_ref(const char* label) {
    (void)label;
    return ++reference_count;
  }
  // Drops a reference; at 0 the object deletes itself. Answers the new count.
  virtual int rel_ref(const char* label) {
    int count = --reference_count;
    if (count < 0) {
      QM_EXCEPT("Reference count of %s dropped below 0 (%d), label %s.", type_name(), count,
                label != nullptr ? label : "NULL");
    }
    if (count == 0) delete this;
    return count;
  }
  virtual int display_ref() { return reference_count; }
  virtual void contextLock() {}
  virtual void contextReadLock() {}
  virtual void contextUnLock() {}

  // Stores value under name, replacing (and freeing) an earlier value of that name. The context
  // owns value from now on. Answers 1 when stored; 0 for a null or empty name or a null value,
  // which store nothing (a given value is freed then).
  int add_attribute(const char* name, Element* value) {
    if (name == nullptr || *name == '\0' || value == nullptr) {
      if (value != nullptr) value->deallocate();
      return 0;
    }
    Attributes& attributes = attributes_block();
    AttributeWrite guard(attributes);
    int i = attributes.find(name);
    if (i >= 0) {
      attributes.values[i]->deallocate();
    } else {
      i = attributes.names.size();
      attributes.names[i] = name;
    }
    attributes.values[i] = value;
    return 1;
  }

  // --- The stream facility (bodies in qmapi/xdr) -----------------------------------------------
  // A new shared object of the given sub_type through the allocation hook registered for it.
  static Context* allocate_context(int sub_type);
  // Routes the item of the given code (encoding through fetch(code)); nonzero on success.
  int route_variable(QmStream& stream, QM_Specification code);

 private:
  // The named attributes and the lock that guards them.
  struct Attributes {
    Attributes() : lock(1, 0), names(0, 5), values(0, 5) {}
    ~Attributes() {
      for (int i = 0; i < values.size(); ++i) {
        if (values[i] != nullptr) values[i]->deallocate();
      }
    }
    // The index of the attribute with that name, or -1; the caller holds lock.
    int find(const char* name) {
      for (int i = 0; i < names.size(); ++i) {
        if (stricmp(names[i].chars(), name) == 0) return i;
      }
      return -1;
    }
    Semaphore lock;
    Vector<string> names;
    Vector<Element*> values;
  };
  // The block, made by the first caller that needs one (any thread).
  Attributes& attributes_block() { return *made_on_first_use(attributes_, [] { return new Attributes; }); }
  struct AttributeRead {
    explicit AttributeRead(Attributes& attributes) : attributes_(attributes) { attributes_.lock.pr(); }
    ~AttributeRead() { attributes_.lock.v(); }
    Attributes& attributes_;
  };
  struct AttributeWrite {
    explicit AttributeWrite(Attributes& attributes) : attributes_(attributes) { attributes_.lock.p(); }
    ~AttributeWrite() { attributes_.lock.v(); }
    Attributes& attributes_;
  };

  std::atomic<Attributes*> attributes_{nullptr};

 protected:
  // Last, so that a subclass's first narrow member can take the padding after it.
  std::atomic<int> reference_count{0};
};

#endif
