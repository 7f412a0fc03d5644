// The fatal-error routine. Callers set the source position, then call qmexcept, which logs one
// D_ALWAYS line with the text and the position, flushes the printers and ends the process with
// _exit(_qmexcept_Exit). It never returns.
#ifndef QM_EXCEPT_H
#define QM_EXCEPT_H

extern const char* _qmexcept_File;
extern int _qmexcept_Line;
extern int _qmexcept_Exit;

[[noreturn]] void qmexcept(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Set by _EXCEPT_ with the errno of the failing call, so that the line carries its text.
extern const char* _EXCEPT_File;
extern int _EXCEPT_Line;
extern int _EXCEPT_Errno;
[[noreturn]] void _EXCEPT_Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The usual call: QM_EXCEPT("Step %s not in hold queue.", id)
#define QM_EXCEPT(...) \
  (_qmexcept_File = __FILE__, _qmexcept_Line = __LINE__, _qmexcept_Exit = 1, qmexcept(__VA_ARGS__))

// Like QM_EXCEPT, adding the text of the current errno.
#define _EXCEPT_(...) \
  (_EXCEPT_Line = __LINE__, _EXCEPT_File = __FILE__, _EXCEPT_Errno = errno, _EXCEPT_Fatal(__VA_ARGS__))

#endif
