// SparseString: a text member of an object kept by the ten thousand (a queued step, its
// variables) that is empty in most of them.
//
// It is one pointer, null while the text is empty; a non-empty text lives in a string of its own
// on the heap. So an empty member costs 8 bytes instead of a string's 32, and a set one costs a
// heap block more. Reads answer a const string& (the one empty text while null), so a sparse
// member reads as a string does; every write replaces the held text, and an empty text frees it.
// Each object owns its text: a copy copies the text, so a write to one never shows in another.
//
// The constructors from texts are explicit, so that a conditional between a string and a sparse
// member has one meaning (the string). Like a string it is not locked: its holder guards it.
#ifndef QM_SPARSESTRING_H
#define QM_SPARSESTRING_H

#include "qm/String.h"

class SparseString {
 public:
  SparseString() = default;
  explicit SparseString(const char* text) { *this = text; }
  explicit SparseString(const string& text) { *this = text; }
  SparseString(const SparseString& other) { *this = other.text(); }
  SparseString(SparseString&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
  ~SparseString() { delete text_; }

  SparseString& operator=(const SparseString& other) {
    if (this != &other) *this = other.text();
    return *this;
  }
  SparseString& operator=(SparseString&& other) noexcept {
    if (this != &other) {
      delete text_;
      text_ = other.text_;
      other.text_ = nullptr;
    }
    return *this;
  }
  SparseString& operator=(const string& text) {
    if (text.length() == 0) {
      clear();
    } else if (text_ != nullptr) {
      *text_ = text;  // string's assignment copes with text lying inside *text_
    } else {
      text_ = new string(text);
    }
    return *this;
  }
  SparseString& operator=(string&& text) {
    if (text.length() == 0) {
      clear();
    } else if (text_ != nullptr) {
      *text_ = static_cast<string&&>(text);
    } else {
      text_ = new string(static_cast<string&&>(text));
    }
    return *this;
  }
  SparseString& operator=(const char* text) {
    if (text == nullptr || text[0] == '\0') {
      clear();
    } else if (text_ != nullptr) {
      *text_ = text;
    } else {
      text_ = new string(text);
    }
    return *this;
  }
  SparseString& operator+=(const string& text) {
    if (text.length() == 0) return *this;
    if (text_ == nullptr) return *this = text;
    *text_ += text;
    return *this;
  }
  SparseString& operator+=(const char* text) {
    if (text == nullptr || text[0] == '\0') return *this;
    if (text_ == nullptr) return *this = text;
    *text_ += text;
    return *this;
  }

  const string& text() const { return text_ != nullptr ? *text_ : empty_text(); }
  operator const string&() const { return text(); }  // NOLINT: reads as a string does
  const char* chars() const { return text().chars(); }
  int length() const { return text_ != nullptr ? text_->length() : 0; }
  int isint() const { return text().isint(); }
  int toint() const { return text().toint(); }
  string strcut(const char* separator, int n) const { return text().strcut(separator, n); }
  // Whether a heap block holds the text (false exactly when the text is empty).
  bool holds_block() const { return text_ != nullptr; }

 private:
  void clear() {
    delete text_;
    text_ = nullptr;
  }
  static const string& empty_text() {
    static const string empty;
    return empty;
  }

  string* text_ = nullptr;
};

#endif
