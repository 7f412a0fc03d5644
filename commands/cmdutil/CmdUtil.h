// The helpers every command shares: word lists of hosts, names and job-step identifiers read from
// the command line, the ASCII check of the arguments, cluster lists, the central-manager file and
// the two ending error messages.
//
// Word lists are null-terminated arrays of heap strings; the caller owns the array and every
// string and gives them back with free_strings (or free() of each). A fresh list has room for 128
// words and grows by 32 when full. PROC_ID arrays (qm/ProcId.h) end at a record whose job_number
// is 0, start with room for 128 records and grow by 32; the caller frees them with free().
//
// The list parsers take a cursor into a null-terminated array of words (the command's words, or a
// list QmGetOpt handed out) and leave it on the first word they did not take. Each function prints
// its own failures (catalogue messages with the program's name, MyName) and leaves the decision to
// stop to its caller, except InternalErrors and OutOfMemory, which end the process.
//
// A command has one thread; nothing here locks anything.
#ifndef QM_CMDUTIL_H
#define QM_CMDUTIL_H

#include <cstdio>

#include "qm/ProcId.h"
#include "qm/String.h"
#include "util/SimpleVector.h"

class QmCluster;

// The program's name for "%1$s" of every message; each command sets it first thing.
extern char* MyName;

// Host names up to the end or the first word that begins with '-', each made full
// (adjustHostName). Null when the cursor's first word is null, or after an allocation failure
// (4071-010 printed); an empty list when the first word begins with '-'. count: the number of
// names (0 when none or null).
char** GetHosts(char*** cursor);
char** GetHosts2(char*** cursor, int* count);
// The same for words taken as they are (user, group, class or reservation names).
char** GetStrings(char*** cursor);
char** GetStrings2(char*** cursor, int* count);

// Job-step identifiers (ConvertToProcId) into a new PROC_ID array: 1 with the array, or 0 after a
// malformed identifier (4071-232 naming it; *ids null) or an allocation failure (4071-010).
// GetProcs takes every remaining word; GetProcs2 stops at a word that begins with '-' and gives the
// number of records.
int GetProcs(char*** cursor, PROC_ID** ids);
int GetProcs2(char*** cursor, PROC_ID** ids, int* count);

// The step-identifier list ("host.job.step") and the job-identifier list ("host.job") of a
// PROC_ID array: records of step -1 go to the job list, other steps of -1 or above to the step
// list; records with a negative job number, no host, a host of 256 characters or more or a step
// below -1 are passed over. 1 with both lists (either may be empty); 0 for a missing or empty
// array or after an allocation failure (both lists null).
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count);

// 0 when every word (the program's name first) is plain ASCII, else the first non-zero answer of
// nls_verify_string. The caller prints 4071-297 and ends with exit code 1.
int NLS_CommandLineCheck(int count, char** words, const char* program);

// Adds the cluster names up to the end or the first word that begins with '-', each stripped of
// blanks at both ends, to the list (no duplicates, in the order first met). "all" stands for the
// clusters of the local multicluster: the local cluster's own name, then each remote cluster whose
// two host lists both hold a host, in the configuration's order (nothing without a multicluster or
// without the configuration); "any" prints its refusal and ends the process with exit code 1.
void GetClusters(char*** cursor, QmCluster* local, SimpleVector<string>& clusters);

// The central-manager file (Qmill_CM) of the directory opened with the fopen mode under the
// file-creation mask 022 (the previous mask restored); null for a null directory, a path that does
// not fit in 4096 characters, or a file that cannot be opened.
FILE* OpenCmFile(const char* directory, const char* mode);
// The central manager's name in that file as a heap copy the caller frees with free() (at most the
// first 256 bytes, kept as they are; an empty file gives an empty text); null when it cannot be
// read.
char* ReadCmRec(const char* directory);

// Print 4071-176 (internal errors) or 4071-010 (memory) with MyName and end with exit code 1.
[[noreturn]] void InternalErrors();
[[noreturn]] void OutOfMemory();

// Ends a command that has done its work with the status, without the teardown of the process's
// objects (the configuration, the tables, the streams' own): the system frees their memory. What
// standard output and standard error hold in their buffers (C stdio, through which the C++
// streams write) is written first, so no line is lost on a pipe or a file.
[[noreturn]] void exit_command(int status);

// Word-list helpers: a fresh list (room for 128 words, all cleared), the number of words, a word
// appended as a heap copy (growing by 32 when full; 0 on success, -1 when memory ran out, the list
// then unchanged), and the release of a list and its words (null is fine).
char** new_word_list();
int word_list_size(char** list);
int append_word(char*** list, int* capacity, int* count, const char* word);
void free_strings(char** list);

#endif
