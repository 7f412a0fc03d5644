/*
 * Lists the debug flags in two parallel tables, one of names and one of mask values, so that a
 * flag's text and its mask are found under the same index.
 */
#include "qm/DebugFlags.h"

// The index ties the tables together: entry 1 is "D_NOHEADER" here and D_NOHEADER in
// DebugFlagValues. Add, remove or move an entry in both at once.
const char* const DebugFlagNames[DebugFlagCount] = {
    "D_ALWAYS",      "D_NOHEADER",   "D_TERMLOG",    "D_DAEMON",       "D_THREAD",
    "D_LOCKING",     "D_STREAM",     "D_NLS",        "D_SYSCALLS",     "D_CKPT",
    "D_XDR",         "D_SDO",        "D_MALLOC",     "D_LOAD",         "D_EXPR",
    "D_PROC",        "D_JOB",        "D_MACHINE",    "D_FULLDEBUG",    "D_FILES",
    "D_STANZAS",     "D_NEGOTIATE",  "D_SCHEDD",     "D_STARTD",       "D_GUI_DEBUG",
    "D_STARTER",     "D_HIERARCHICAL", "D_DEVELOPMENT", "D_SWITCH",    "D_NQS",
    "D_ADAPTER",     "D_QUEUE",      "D_KERNEL",     "D_AFS",          "D_ACCOUNT",
    "D_DCE",         "D_SECURITY",   "D_SEVERE",     "D_RESERVATION",  "D_REFCOUNT",
    "D_RESOURCE",    "D_MUSTER",     "D_PCRED",      "D_FAIRSHARE",    "D_LXCPUAFNT",
    "D_ACCOUNT_DETAIL", "D_SANDBOX", "D_RESERVED1",  "D_RESERVED2",
};

// A list shorter than DebugFlagCount still compiles and ends in zero masks, or in null pointers in
// the table of names; a longer one does not compile.
const DebugMask DebugFlagValues[DebugFlagCount] = {
    D_ALWAYS,      D_NOHEADER,   D_TERMLOG,    D_DAEMON,       D_THREAD,
    D_LOCKING,     D_STREAM,     D_NLS,        D_SYSCALLS,     D_CKPT,
    D_XDR,         D_SDO,        D_MALLOC,     D_LOAD,         D_EXPR,
    D_PROC,        D_JOB,        D_MACHINE,    D_FULLDEBUG,    D_FILES,
    D_STANZAS,     D_NEGOTIATE,  D_SCHEDD,     D_STARTD,       D_GUI_DEBUG,
    D_STARTER,     D_HIERARCHICAL, D_DEVELOPMENT, D_SWITCH,    D_NQS,
    D_ADAPTER,     D_QUEUE,      D_KERNEL,     D_AFS,          D_ACCOUNT,
    D_DCE,         D_SECURITY,   D_SEVERE,     D_RESERVATION,  D_REFCOUNT,
    D_RESOURCE,    D_MUSTER,     D_PCRED,      D_FAIRSHARE,    D_LXCPUAFNT,
    D_ACCOUNT_DETAIL, D_SANDBOX, D_RESERVED1,  D_RESERVED2,
};
