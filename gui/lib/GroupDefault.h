// The user's default group, for the "yourgroup" default of the job list's group filter.
#ifndef QM_GUI_GROUPDEFAULT_H
#define QM_GUI_GROUPDEFAULT_H

// The default group of the user's section of the administration file (heap copy, null when it
// names none); "Unix_Group" (any case) stands for the user's primary Unix group.
char* cmdGetGroupDefault(const char* user);
// The name of the user's primary Unix group (heap copy), or null when the user or the group is
// unknown.
char* get_pwd_groupname(const char* user);

#endif
