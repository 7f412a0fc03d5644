// Provisional fatal-error routine; the printers add flushing.
#include "qm/Except.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "qm/Log.h"

const char* _qmexcept_File = "";
int _qmexcept_Line = 0;
int _qmexcept_Exit = 1;
const char* _EXCEPT_File = "";
int _EXCEPT_Line = 0;
int _EXCEPT_Errno = 0;

void qmexcept(const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  dprintfx(D_ALWAYS, 0, "%s at line %d in file %s\n", text, _qmexcept_Line, _qmexcept_File);
  _exit(_qmexcept_Exit);
}

void _EXCEPT_Fatal(const char* format, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  dprintfx(D_ALWAYS, 0, "%s at line %d in file %s: %s\n", text, _EXCEPT_Line, _EXCEPT_File,
           strerror(_EXCEPT_Errno));
  _exit(1);
}
