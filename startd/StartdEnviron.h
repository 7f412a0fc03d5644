// The environment the start daemon gives its starters: the daemon's own, with every PATH entry
// extended by ":/etc:/usr/etc", or DefaultPath added when the environment has no PATH at all.
//
// The builder is a pure function over an environment array so that it can be tested without
// touching the process environment; Startd::init_environ installs its result.
#ifndef QM_STARTD_STARTDENVIRON_H
#define QM_STARTD_STARTDENVIRON_H

#include <string>
#include <vector>

extern const char DefaultStarterPath[];

// The new entries, in the order of env, with the PATH rule applied. Only an entry that names the
// variable PATH exactly ("PATH=") is extended: a variable that merely begins with those letters
// (PATHX) is another variable and stays as it is.
std::vector<std::string> starter_environment(char* const* env);

// The name of an entry (the text before '='), for the log: values may hold secrets.
std::string environment_entry_name(const std::string& entry);

#endif
