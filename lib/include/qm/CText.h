// The common library's functions on C texts (zero-terminated char arrays).
//
// Each behaves as the standard function of the same stem, with one addition: a null text is taken
// as the empty text, so none of them dereferences a null pointer. Functions that return a
// position give null when the text is null. strdupx returns a malloc'ed copy the caller frees with
// free() (null for a null text). The number readers never overflow: values beyond the range are
// clamped (atoix, atoi64) or reported (atoi32x).
#ifndef QM_CTEXT_H
#define QM_CTEXT_H

#include <cstddef>

template <class T>
class SimpleVector;

char* strdupx(const char* text);
int strcmpx(const char* left, const char* right);
int strncmpx(const char* left, const char* right, size_t n);
// Without regard to case; 0 when equal.
int stricmp(const char* left, const char* right);
int strincmp(const char* left, const char* right, size_t n);
// destination must not be null and must have room; a null source leaves it as it is (strcatx) or
// empties it (strcpyx). Both return destination.
char* strcatx(char* destination, const char* source);
char* strcpyx(char* destination, const char* source);
size_t strlenx(const char* text);
const char* strchrx(const char* text, int ch);
char* strchrx(char* text, int ch);
const char* strrchrx(const char* text, int ch);
char* strrchrx(char* text, int ch);
const char* strstrx(const char* text, const char* part);
char* strstrx(char* text, const char* part);
size_t strspnx(const char* text, const char* accept);
size_t strcspnx(const char* text, const char* reject);
// As strtok, with the position kept per thread, so that threads do not disturb each other's walks.
char* strtokx(char* text, const char* separators);
// Lowers the text in place; returns it.
char* strlower(char* text);

// As atoi (leading blanks, a sign, digits), clamped to the int range; 0 when there is no number.
int atoix(const char* text);
// Non-zero when the text is a whole number: an optional sign, then one or more digits.
int isint(const char* text);
// Non-zero when the text is one or more digits and nothing else.
int IsStringOfDigits(const char* text);
// The 64-bit value of the leading number (leading blanks, a sign, digits), clamped to the 64-bit
// range; 0 when there is none.
long long atoi64(const char* text);
// The value of a text that is a whole number (isint) within the int range; *err is 0 then. Any
// other text gives 0 with *err set to 1. err may be null.
int atoi32x(const char* text, int* err);
// The fields of a dimension text ("2x3x4"): when every 'x'-separated field is one or more decimal
// digits, dims holds their values (each clamped to the int range) and the answer is their number;
// otherwise dims is empty and the answer 0.
int parseDimension(const char* text, SimpleVector<int>& dims);
// Splits "keyword=value" at its first '=' into two heap copies (the caller frees them): 1 when
// both parts are not empty, else 0 with both left null.
int get_keyword_value_pair(const char* text, char** keyword, char** value);

// Non-zero when the text holds a character outside the ASCII set. The caller reports it; the
// program name is accepted for the callers' convenience and not printed here.
int nls_verify_string(const char* program, const char* text);

#endif
