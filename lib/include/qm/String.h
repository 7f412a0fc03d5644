// string: the common library's text class, used for every name and message.
//
// A string owns its text. Texts of up to 23 characters are held inside the object; longer ones on
// the heap, which the destructor frees (and only then). The text is always zero-terminated.
//
// The C text of a string is read with chars(): a const char* that stays valid until the string
// changes or goes away. There is no implicit conversion to const char*, so that a string never
// turns into a pointer by accident. length() is the number of characters.
//
// Numbers become text only by explicit construction, string(42), string(7LL) or string(0.5), so
// that a char or a bool never becomes a number's text unasked. A null const char* is the empty
// text everywhere a string takes one. Comparisons are byte comparisons of the texts (strcmp order).
//
// A moved-from string is empty.
//
// The class lives in the global namespace and is never mixed with std::string by a
// using-directive. A string is not locked; its holder guards it.
#ifndef QM_STRING_H
#define QM_STRING_H

class string {
 public:
  // The longest text held inside the object.
  static constexpr int kInlineLength = 23;

  string();
  string(const char* text);  // NOLINT: texts convert to strings implicitly
  string(const string& other);
  string(string&& other) noexcept;
  explicit string(int value);        // decimal
  explicit string(long long value);  // decimal
  explicit string(double value);     // printf "%g"
  ~string();

  string& operator=(const string& other);
  string& operator=(string&& other) noexcept;
  string& operator=(const char* text);
  string& operator+=(const string& other);
  string& operator+=(const char* text);

  int length() const { return length_; }
  const char* chars() const { return on_heap() ? heap_.text : inline_; }

  // Non-zero when the text is a whole number: an optional sign, then one or more digits.
  int isint() const;
  // The value of the leading whole number (optional blanks and sign, then digits), clamped to the
  // int range; 0 when there is none.
  int toint() const;

  // Cuts the text at its last ch (the ch and what follows go); unchanged when there is no ch.
  // Returns the string itself.
  string& strtrunc(char ch);
  // The n-th field (from 1) of the text split at every occurrence of the separator text; fields
  // may be empty. An empty or null separator makes the whole text field 1. A field that does not
  // exist (n < 1 or beyond the last) gives the empty text.
  string strcut(const char* separator, int n) const;

  // The per-character scramble of the fair-share save file: every printable character (0x20 to
  // 0x7e) moves shift places on within that range of 95, wrapping round; other bytes stay. So no
  // character of a line becomes a newline or a NUL. Returns the string itself.
  string& plus(int shift);
  // The reverse of plus on the first length characters of a buffer, in place.
  static void minus(char* text, int length, int shift);

 private:
  // Sets the text to the first n characters at text (which may lie inside this string).
  void assign(const char* text, int n);
  // Appends the first n characters at text (which may lie inside this string).
  void append(const char* text, int n);
  bool on_heap() const { return length_ > kInlineLength; }
  char* buffer() { return on_heap() ? heap_.text : inline_; }
  void release_heap();
  void take(string& other) noexcept;

  // A text longer than kInlineLength is on the heap (heap_, with the characters it can hold
  // without the zero), a shorter one in inline_: the length tells which member holds. The object
  // holds no pointer into itself, so an array of strings may be moved as bytes
  // (util/SimpleVector.h).
  struct HeapText {
    char* text;
    int capacity;
  };
  union {
    HeapText heap_;
    char inline_[kInlineLength + 1];
  };
  int length_ = 0;
};

string operator+(const string& left, const string& right);
string operator+(const string& left, const char* right);
string operator+(const char* left, const string& right);

// != and the reversed forms ("text" == s) come from these two.
bool operator==(const string& left, const string& right);
bool operator==(const string& left, const char* right);
bool operator<(const string& left, const string& right);
bool operator<=(const string& left, const string& right);
bool operator>(const string& left, const string& right);
bool operator>=(const string& left, const string& right);

#endif
