// The pieces of the spool conversion that qmdbconvert runs: the operating-system test rewritten
// in the requirements and preferences, and the renaming of a queue's two files.
//
// Messages go to the default printer with 0x83 under the program name dprintf_command().
#ifndef QM_COMMANDS_QMDBCONVERT_SPOOLCONVERSION_H
#define QM_COMMANDS_QMDBCONVERT_SPOOLCONVERSION_H

#include <string>

#include "qm/String.h"

class Job;

// Replaces, in text, the quoted value of every comparison of the name OpSys (not preceded by a
// letter or a digit; one of ==, !=, <, <=, >, >=, =<, => after optional white space; then a double
// quote after optional white space) by value, which brings its own double quotes; the operator and
// every other byte stay. An unterminated old value runs to the end of the text. Answers the number
// of replacements.
int convertOpSys(string& text, const string& value);
int convertOpSys(std::string& text, const std::string& value);

// convertOpSys on the requirements, then the preferences, of every node of every step; answers the
// number of replacements.
int makeCompatible(Job* job, const string& value);

// Renames <from>.dir to <to>.dir, then <from>.pag to <to>.pag; a failure prints catalogue set 9
// number 15 and answers -1, and a failed .pag rename first renames <to>.dir back. 0 on success.
int renameFiles(const char* from, const char* to);

// Prints catalogue set 9 number 15 for a failed rename of from to to, with errno; answers -1.
int renameFailed(const std::string& from, const std::string& to);

// A -o value that cannot go between double quotes unchanged: it holds a double quote or a
// backslash (or there is none).
bool unquotable(const char* value);

#endif
