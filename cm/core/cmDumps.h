// Debug dumps of the central manager's reservations and steps into plain text files.
//
// Each dump is written only while PRINT_BTREE_INFO or PRINT_BTREE_INFO_CM is "true" (any case),
// tested at every call. The file is made (or emptied) with mode 0600 and never through a symbolic
// link; a file that cannot be opened is skipped silently. The functions take the locks of the
// paths they read, one at a time, and need cm::thecm.
#ifndef QM_CM_CMDUMPS_H
#define QM_CM_CMDUMPS_H

// Every reservation of global_reservation_path in id order, each text followed by a newline.
void print_cmReservation(char* path);
// "orphanpath: <step id>" for every step of orphanpath, two empty lines, then the text of every
// step of global_steppath in step-id order, each followed by a newline.
void print_cmStep(char* path);

#endif
