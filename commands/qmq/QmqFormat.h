// The custom listings of qmq: -f (columns the user chose, under a title and a dash line) and -r
// (the same values as raw fields separated by '!'), with the keyword table they share and the
// parsing of the keyword list.
//
// A keyword list is an array of category values (one bit each) in the order the user gave them,
// at most kMaxUserFormats long. Every line is printed as a user message of set 15, number 6
// ("%1$s\n"); titles and dash strings come from catalogue set 14. The command's one thread calls
// these functions; they keep no state.
#ifndef QMQ_FORMAT_H
#define QMQ_FORMAT_H

#include "QmqRecords.h"

// The room of the driver's array of category values.
constexpr int kMaxUserFormats = 32;

// Parses the %-keywords at the cursor into values (room for kMaxUserFormats): 0, or -1 when a
// keyword is invalid or repeated (each reported by 4071-296 or 4071-293) or when there is no word
// at all. The count is the number of values stored; the cursor is left on the first word that is
// not a keyword, or on the terminating null. Words beyond the array's room are checked and
// reported but not stored, and make the result -1.
int GetUserFormatList(char*** cursor, int* values, int* count);

// Looks the keyword name (without its '%') up: 0 and its category value when it is not among the
// first count values; -2 and the value when it is; -1 and value -1 when it is no keyword.
int CheckUserFormat(const char* name, const int* values, int count, int* value);

// Call 1 prints the title line, call 2 the dash line, any other call the step's line (nothing for
// a missing step).
void Display_F_Format(int call, _qmq_step* step, const int* values, int count);

// Prints the step's raw line (nothing for a missing step).
void Display_R_Format(_qmq_step* step, const int* values, int count);

#endif
