// qmsetpenv: replaces the process with a program run in a user's own environment.
//
// The process must already run as that user (real and effective uid those of the user's
// password entry; Credential::setProcessCredentials makes it so): qmsetpenv never changes an
// identity. The program (arguments[0], a path) gets the arguments and an environment of HOME,
// USER, LOGNAME and SHELL from the password entry, PATH "/bin:/usr/bin", every entry of the
// environment list that follows its "USRENVIRON:" entry, and QMILL_CONFIG when this process has
// it (the user's run reads the same configuration). Standard input and output are inherited.
//
// option: the caller's word for the kind of run (the user proxy passes 9); this edition sets up
// every run the same way. Both lists end with a null entry.
//
// Returns only on failure: -1 with errno set (EPERM when the process does not run as the user,
// ENOENT when the user has no password entry, EINVAL for an empty argument list, else the exec's
// errno).
#ifndef QM_USERENVIRONMENT_H
#define QM_USERENVIRONMENT_H

int qmsetpenv(const char* user, int option, const char* const* environment, char* const* arguments);

#endif
