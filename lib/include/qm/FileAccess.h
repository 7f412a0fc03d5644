// Access tests by the permission bits alone, for files that other users' programs must reach.
//
// qm_accessx(path, mode, who) answers whether the users that who selects have the access of mode
// (the access(2) bits: 0 existence, 4 read R_OK, 2 write W_OK, 1 search or execute X_OK) to the
// path, judged by its permission bits: with QM_ACCESS_ALL_USERS every user, so the owner, the
// group and the others must each hold every bit asked for. It neither follows the caller's
// identity (root's bypass does not count) nor looks at the directories above the path. 0, or -1
// with errno set: the stat failure's, EINVAL for an unknown selector or mode, EACCES when a bit is
// missing.
#ifndef QM_FILEACCESS_H
#define QM_FILEACCESS_H

constexpr int QM_ACCESS_ALL_USERS = 32;

int qm_accessx(const char* path, int mode, int who);

// checkParentDirectory(path, mode) answers whether the calling user (its effective identity) may
// open the file for writing: an existing file must be writable by the user; for a new one the
// directory part of the path ("." when it has none) must be a directory that the user may write
// and search. mode is the creation mode the caller will open with; the answer does not depend on
// it. 0, or the error number (the stat or access failure's, ENOTDIR for a parent that is no
// directory, EINVAL for a null path).
int checkParentDirectory(const char* path, int mode);

#endif
