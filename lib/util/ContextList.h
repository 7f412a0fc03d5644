// ContextList<Object>: a routable list of shared objects.
//
// The list is itself a Context, so it travels inside any record like every routable object. It
// holds a UiList<Object> of Context-derived elements and decides what clearing does to them:
// with delete-on-clear set (the default) clearList() deletes them, otherwise it releases the
// reference the list took. With reference counting on (the default) the list takes a reference
// on every element it inserts. destroy() only ever releases.
//
// Two encodings, both preceded by the same header:
//  - the item encoding (encode/decode, through route): item 5004 (the list option, only for a
//    peer that reads it), item 5003 (delete-on-clear), item 5002 (the stream's update mode), the
//    code 5001 alone, then for every element whose enableRoute() is nonzero and that the
//    stream's element filter passes its key() and the element itself (routed under its read
//    lock), closed by the string element
//    ".end of context list.";
//  - the fast path (routeFastPath): the same three header words as bare integers, the number n of
//    elements to send, then per element its key(), its sub_type() and its own fast path.
// Each flag sent is the list's own unless the stream carries an override for it (QmStream's
// list-option and delete-on-clear overrides; 2 = none). The list option travels only when the
// peer reads it: when the thread's current peer machine is unknown or its last known protocol
// version is above 99.
//
// Receiving: update mode 0 clears the list first and the sequence refills it; mode 1 decodes an
// element whose matches(key) holds in place and appends the others; other modes append all. A
// failed decode frees the element being decoded and removes the elements this decode appended, so
// in mode 0 the list is left empty and in mode 1 the elements it held keep their last complete
// values (an element decoded in place changes only when its whole element arrived). The update
// mode a list receives does not reach an enclosing list: route() restores the stream's mode.
//
// Labels passed to get_ref/rel_ref and the texts of the notices are the operations' full
// signatures with the element class's name, e.g. "void ContextList<Object>::insert_last(Object*,
// UiList<Element>::cursor_t&) [with Object = ObBP]".
//
// The list has no lock of its own beyond its Context locks; its owner serialises changes. Each
// element is read-locked while it is encoded.
#ifndef QM_UTIL_CONTEXTLIST_H
#define QM_UTIL_CONTEXTLIST_H

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "qm/Context.h"
#include "qm/ElementKinds.h"
#include "qm/Except.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Specifications.h"
#include "qm/Stream.h"
#include "qm/String.h"
#include "qm/Thread.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"

namespace context_list_detail {

// The end marker of the item encoding.
inline const char* const ENDOFCONTEXTLIST = ".end of context list.";

// The name of a class as the compiler spells it ("ObBP").
template <class Object>
const char* class_name() {
  static const string name = [] {
    int status = 0;
    char* text = abi::__cxa_demangle(typeid(Object).name(), nullptr, nullptr, &status);
    string result(status == 0 && text != nullptr ? text : typeid(Object).name());
    std::free(text);
    return result;
  }();
  return name.chars();
}

// "<signature> [with Object = <class>]", built once per operation and class.
template <class Object>
string signature(const char* head) {
  return string(head) + " [with Object = " + class_name<Object>() + "]";
}

// Whether the peer of the current exchange reads the list option word.
inline int peer_reads_list_option() {
  Machine* peer = Thread::current()->peer_machine();
  return peer == nullptr || peer->getLastKnownVersion() > 99;
}

}  // namespace context_list_detail

template <class Object>
class ContextList : public Context {
 public:
  typedef UiList<Element>::cursor_t cursor_t;

  ContextList() = default;
  ~ContextList() override { clearList(); }

  // --- Flags -----------------------------------------------------------------------------------
  int deleteOnClear() const { return delete_on_clear_; }
  void setDeleteOnClear(int value) { delete_on_clear_ = value; }
  int listOption() const { return list_option_; }
  void setListOption(int value) { list_option_ = value; }
  bool referenceCounting() const { return reference_counting_; }
  void setReferenceCounting(bool value) { reference_counting_ = value; }

  // --- The elements ------------------------------------------------------------------------------
  UiList<Object>& getList() { return list_; }
  int count() const { return list_.count(); }
  Object* next(cursor_t& cursor) { return list_.next(cursor); }

  // Appends; a non-null element gets actionOnInsert and, with reference counting, a reference.
  void insert_last(Object* element, cursor_t& cursor) {
    list_.insert_last(element, cursor);
    if (element == nullptr) return;
    actionOnInsert(element);
    if (reference_counting_) element->get_ref(label_insert_last());
  }
  void insert_last(Object* element) { insert_last(element, list_.get_cur()); }

  // Takes every element off: actionOnDelete, then delete (delete-on-clear) or release.
  void clearList() {
    while (list_.count() > 0) dispose(list_.delete_first());
  }

  // Takes every element off with actionOnDelete and a release; never deletes.
  void destroy(cursor_t& cursor) {
    while (list_.count() > 0) {
      Object* element = list_.delete_first();
      if (element == nullptr) continue;
      actionOnDelete(element);
      if (reference_counting_) element->rel_ref(label_destroy());
    }
    list_.destroy(cursor);
  }
  void destroy() { destroy(list_.get_cur()); }

  // --- Hooks for derived lists -------------------------------------------------------------------
  virtual void actionOnInsert(Object*) {}
  virtual void actionOnDelete(Object*) {}

  // --- Routing -----------------------------------------------------------------------------------
  int route(QmStream& stream) override {
    if (!stream.isDecoding()) return Context::route(stream);
    int outer_mode = stream.update_mode();
    int ok = Context::route(stream);
    stream.set_update_mode(outer_mode);
    return ok;
  }

  int routeFastPath(QmStream& stream) override {
    if (stream.isEncoding()) return encodeFastPath(stream);
    if (stream.isDecoding()) return decodeFastPath(stream);
    return 0;
  }

  int encode(QmStream& stream) override {
    OverrideReset reset(stream);
    int ok = 1;
    if (context_list_detail::peer_reads_list_option()) {
      ok = encode_flag(stream, SpecContextListOption, reset.saved());
    }
    if (ok) ok = encode_flag(stream, SpecContextListDeleteOnClear, stream.delete_on_clear_override());
    if (ok) ok = encode_int_item(stream, SpecContextListUpdateMode, stream.update_mode());
    int sequence = SpecContextListElements;
    if (ok) ok = stream.route(sequence);
    cursor_t cursor = nullptr;
    for (Object* element = list_.next(cursor); ok && element != nullptr; element = list_.next(cursor)) {
      if (!element->enableRoute() || !stream.passes(element)) continue;
      ok = encode_key(stream, element);
      if (ok) ok = encode_element(stream, element);
    }
    if (ok) {
      ElementString end(context_list_detail::ENDOFCONTEXTLIST);
      ok = end.route(stream);
    }
    return ok;
  }

  int decode(QM_Specification code, QmStream& stream) override {
    if (code == SpecContextListUpdateMode) return decode_update_mode(stream);
    if (code == SpecContextListElements) return decode_elements(stream);
    if (code == SpecContextListDeleteOnClear || code == SpecContextListOption) {
      // Applied at once: the update mode that follows clears by the flag just received.
      Element* value = nullptr;
      if (!Element::route_decode(stream, value)) return 0;
      auto* shared = value != nullptr ? value->as_context() : nullptr;
      if (shared != nullptr) shared->get_ref(label_decode().chars());
      insert(code, value);
      if (shared != nullptr) shared->rel_ref(label_decode().chars());
      return 1;
    }
    return Context::decode(code, stream);
  }

  Element* fetch(QM_Specification code) override {
    if (code == SpecContextListDeleteOnClear) return Element::allocate_int(delete_on_clear_);
    if (code == SpecContextListOption) return Element::allocate_int(list_option_);
    dprintfx(D_ALWAYS | D_NLS, 0, 32, 7, "%s: 4076-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
             specification_name(code), code);
    return nullptr;
  }
  Element* fetch(const char* name) override { return Context::fetch(name); }

  int insert(QM_Specification code, Element* value) override {
    if (code == SpecContextListElements) {
      // Decoding consumes the element sequence; only code can hand it here.
      QM_EXCEPT("%s: specification %d handed to insert.", label_insert().chars(), code);
    }
    int flag = 0;
    if (code == SpecContextListDeleteOnClear) {
      if (value != nullptr && value->to_int(flag)) delete_on_clear_ = flag;
    } else if (code == SpecContextListOption) {
      if (value != nullptr && value->to_int(flag)) list_option_ = flag;
    } else {
      std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(code), code, label_insert().chars());
      dprintfx(D_ALWAYS | D_NLS, 0, 32, 8, "%s: 4076-592 %s (%d) not recognized by insert()\n", dprintf_command(),
               specification_name(code), code);
    }
    if (value != nullptr) value->deallocate();
    return 1;
  }

  virtual int encodeFastPath(QmStream& stream) {
    OverrideReset reset(stream);
    int ok = 1;
    if (context_list_detail::peer_reads_list_option()) {
      int option = flag_value(reset.saved(), list_option_);
      ok = stream.route(option);
    }
    int delete_on_clear = flag_value(stream.delete_on_clear_override(), delete_on_clear_);
    if (ok) ok = stream.route(delete_on_clear);
    int mode = stream.update_mode();
    if (ok) ok = stream.route(mode);
    // The elements to send, gathered first so that n and the elements agree.
    SimpleVector<Object*> sent(0, 5);
    cursor_t cursor = nullptr;
    for (Object* element = list_.next(cursor); element != nullptr; element = list_.next(cursor)) {
      if (element->enableRoute() && stream.passes(element)) sent.insert(element);
    }
    int n = sent.size();
    if (ok) ok = stream.route(n);
    for (int i = 0; ok && i < n; ++i) {
      Object* element = sent[i];
      ok = encode_key(stream, element);
      int sub = element->sub_type();
      if (ok) ok = stream.route(sub);
      if (ok) {
        element->contextReadLock();
        ok = element->routeFastPath(stream);
        element->contextUnLock();
      }
    }
    return ok;
  }

  virtual int decodeFastPath(QmStream& stream) {
    int option = list_option_;
    int delete_on_clear = 0;
    int mode = 1;
    if (context_list_detail::peer_reads_list_option() && !stream.route(option)) return 0;
    if (!stream.route(delete_on_clear) || !stream.route(mode)) return 0;
    list_option_ = option;
    delete_on_clear_ = delete_on_clear;
    stream.set_update_mode(mode);
    if (mode == 0) clearList();
    int n = 0;
    if (!stream.route(n)) return 0;
    // Each element takes at least its key's type code, its sub_type and one word of its own.
    if (n < 0 || n > QM_MAX_WIRE_COUNT || !stream.can_hold(n, 12)) {
      dprintfx(D_XDR, 0, "%s: element count %d refused.\n", label_decode_fast_path().chars(), n);
      return 0;
    }
    Appended appended(*this);
    for (int i = 0; i < n; ++i) {
      if (!decode_fast_element(stream, mode, appended)) return 0;
    }
    appended.keep();
    return 1;
  }

 private:
  // The elements one decode appended; unless kept, they are taken off again.
  class Appended {
   public:
    explicit Appended(ContextList& list) : list_(list) {}
    ~Appended() {
      if (kept_) return;
      for (int i = 0; i < added_.size(); ++i) {
        cursor_t cursor = nullptr;
        Object* element = list_.list_.delete_elem(added_[i], cursor);
        if (element == nullptr) continue;
        // Made by this decode: dropping the list's reference (or the element itself, when
        // nobody took one) frees it.
        list_.actionOnDelete(element);
        if (list_.reference_counting_) {
          element->rel_ref(label_clear_list());
        } else {
          release_decoded(element);
        }
      }
    }
    Appended(const Appended&) = delete;
    Appended& operator=(const Appended&) = delete;
    void add(Object* element) { added_.insert(element); }
    void keep() { kept_ = true; }

   private:
    ContextList& list_;
    SimpleVector<Object*> added_{0, 5};
    bool kept_ = false;
  };

  // Sets the stream's list-option override to "none" for the encode, so that lists inside the
  // elements send their own option, and restores it afterwards.
  class OverrideReset {
   public:
    explicit OverrideReset(QmStream& stream) : stream_(stream), saved_(stream.list_option_override()) {
      stream_.set_list_option_override(QmStream::kNoOverride);
    }
    ~OverrideReset() { stream_.set_list_option_override(saved_); }
    OverrideReset(const OverrideReset&) = delete;
    OverrideReset& operator=(const OverrideReset&) = delete;
    int saved() const { return saved_; }

   private:
    QmStream& stream_;
    int saved_;
  };

  static int flag_value(int override_value, int own) {
    if (override_value == QmStream::kNoOverride) return own;
    return override_value != 0 ? 1 : 0;
  }

  // Header item of a flag: the list's own through route_variable, or the override's value.
  int encode_flag(QmStream& stream, int code, int override_value) {
    int ok = override_value == QmStream::kNoOverride ? route_variable(stream, code)
                                                       : encode_int_item(stream, code, override_value != 0 ? 1 : 0);
    if (!ok) {
      dprintfx(D_ALWAYS | D_NOHEADER | D_NLS, 0, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
               dprintf_command(), specification_name(code), static_cast<long>(code), label_encode().chars());
    }
    return ok;
  }

  static int encode_int_item(QmStream& stream, int code, int value) {
    if (!stream.route(code)) return 0;
    ElementInt element(value);
    return element.route(stream);
  }

  static int encode_key(QmStream& stream, Object* element) {
    Element* key = element->key();
    int ok = stream.route(key);
    if (key != nullptr) key->deallocate();
    return ok;
  }

  static int encode_element(QmStream& stream, Object* element) {
    element->contextReadLock();
    int ok = element->route(stream);
    element->contextUnLock();
    return ok;
  }

  void dispose(Object* element) {
    if (element == nullptr) return;
    actionOnDelete(element);
    if (delete_on_clear_) {
      delete element;
    } else if (reference_counting_) {
      element->rel_ref(label_clear_list());
    }
  }

  Object* find_match(Element* key) {
    cursor_t cursor = nullptr;
    for (Object* element = list_.next(cursor); element != nullptr; element = list_.next(cursor)) {
      if (element->matches(key)) return element;
    }
    return nullptr;
  }

  int decode_update_mode(QmStream& stream) {
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) return 0;
    int mode = 0;
    int ok = value != nullptr && value->to_int(mode);
    release_decoded(value);
    if (!ok) return 0;
    stream.set_update_mode(mode);
    if (mode == 0) clearList();
    return 1;
  }

  static int is_end_marker(Element* key) {
    if (key->type() != 55) return 0;
    string text;
    key->to_string(text);
    return std::strcmp(text.chars(), context_list_detail::ENDOFCONTEXTLIST) == 0;
  }

  int decode_elements(QmStream& stream) {
    int mode = stream.update_mode();
    Appended appended(*this);
    for (;;) {
      Element* key = nullptr;
      if (!Element::route_decode(stream, key)) return 0;
      if (key == nullptr) break;
      if (is_end_marker(key)) {
        release_decoded(key);
        break;
      }
      Object* target = mode == 1 ? find_match(key) : nullptr;
      release_decoded(key);
      if (!decode_element(stream, target, appended)) return 0;
    }
    appended.keep();
    return 1;
  }

  int decode_element(QmStream& stream, Object* target, Appended& appended) {
    if (target != nullptr) {
      Element* into = target;
      return Element::route_decode(stream, into);
    }
    Element* made = nullptr;
    if (!Element::route_decode(stream, made)) return 0;
    if (made == nullptr) return 1;
    auto* element = dynamic_cast<Object*>(made);
    if (element == nullptr) {
      dprintfx(D_XDR, 0, "%s: a %s is no element of this list; dropped.\n", label_decode().chars(), made->type_name());
      release_decoded(made);
      return 1;
    }
    insert_last(element);
    appended.add(element);
    return 1;
  }

  int decode_fast_element(QmStream& stream, int mode, Appended& appended) {
    Element* key = nullptr;
    int sub = 0;
    if (!Element::route_decode(stream, key)) return 0;
    if (!stream.route(sub)) {
      release_decoded(key);
      return 0;
    }
    Object* target = mode == 1 && key != nullptr ? find_match(key) : nullptr;
    release_decoded(key);
    Object* element = target;
    if (element == nullptr) {
      Context* made = Context::allocate_context(sub);
      element = dynamic_cast<Object*>(made);
      if (element == nullptr) {
        dprintfx(D_XDR, 0, "%s: sub_type %d refused.\n", label_decode_fast_path().chars(), sub);
        release_decoded(made);
        return 0;
      }
    }
    if (!stream.enter_element()) {
      if (target == nullptr) release_decoded(element);
      return 0;
    }
    int ok = element->routeFastPath(stream);
    stream.leave_element();
    if (!ok) {
      if (target == nullptr) release_decoded(element);
      return 0;
    }
    if (target == nullptr) {
      insert_last(element);
      appended.add(element);
    }
    return 1;
  }

  // The labels, built once per class.
  static const char* label_insert_last() {
    static const string text = context_list_detail::signature<Object>(
        "void ContextList<Object>::insert_last(Object*, UiList<Element>::cursor_t&)");
    return text.chars();
  }
  static const char* label_clear_list() {
    static const string text = context_list_detail::signature<Object>("void ContextList<Object>::clearList()");
    return text.chars();
  }
  static const char* label_destroy() {
    static const string text =
        context_list_detail::signature<Object>("void ContextList<Object>::destroy(UiList<Element>::cursor_t&)");
    return text.chars();
  }
  static const string& label_insert() {
    static const string text =
        context_list_detail::signature<Object>("int ContextList<Object>::insert(QM_Specification, Element*)");
    return text;
  }
  static const string& label_encode() {
    static const string text = context_list_detail::signature<Object>("int ContextList<Object>::encode(QmStream&)");
    return text;
  }
  static const string& label_decode() {
    static const string text =
        context_list_detail::signature<Object>("int ContextList<Object>::decode(QM_Specification, QmStream&)");
    return text;
  }
  static const string& label_decode_fast_path() {
    static const string text =
        context_list_detail::signature<Object>("int ContextList<Object>::decodeFastPath(QmStream&)");
    return text;
  }

  int delete_on_clear_ = 1;
  int list_option_ = 1;
  bool reference_counting_ = true;
  UiList<Object> list_;
};

#endif
