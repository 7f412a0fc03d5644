// Debug flags: the D_ categories of every log mask.
//
// A log call passes a 64-bit mask as two words (low, high); the constants below are the full
// 64-bit values, so a high category may be passed in the low word as well. DebugFlagNames and
// DebugFlagValues map configured names to bits, index for index; several names share a bit.
#ifndef QM_DEBUGFLAGS_H
#define QM_DEBUGFLAGS_H

#include <cstdint>

typedef unsigned long long DebugMask;

constexpr DebugMask D_ALWAYS = 0x1ULL;
constexpr DebugMask D_NOHEADER = 0x2ULL;
constexpr DebugMask D_TERMLOG = 0x4ULL;
constexpr DebugMask D_DAEMON = 0x8ULL;
constexpr DebugMask D_THREAD = 0x10ULL;
constexpr DebugMask D_LOCKING = 0x20ULL;
constexpr DebugMask D_STREAM = 0x40ULL;
constexpr DebugMask D_NLS = 0x80ULL;
constexpr DebugMask D_SYSCALLS = 0x100ULL;
constexpr DebugMask D_CKPT = 0x200ULL;
constexpr DebugMask D_XDR = 0x400ULL;
constexpr DebugMask D_SDO = 0x400ULL;
constexpr DebugMask D_MALLOC = 0x800ULL;
constexpr DebugMask D_LOAD = 0x1000ULL;
constexpr DebugMask D_EXPR = 0x2000ULL;
constexpr DebugMask D_PROC = 0x4000ULL;
constexpr DebugMask D_JOB = 0x8000ULL;
constexpr DebugMask D_MACHINE = 0x10000ULL;
constexpr DebugMask D_FULLDEBUG = 0x20000ULL;
constexpr DebugMask D_FILES = 0x40000ULL;
constexpr DebugMask D_STANZAS = 0x80000ULL;
constexpr DebugMask D_NEGOTIATE = 0x100000ULL;
constexpr DebugMask D_SCHEDD = 0x100000ULL;
constexpr DebugMask D_STARTD = 0x100000ULL;
constexpr DebugMask D_GUI_DEBUG = 0x100000ULL;
constexpr DebugMask D_STARTER = 0x100000ULL;
constexpr DebugMask D_HIERARCHICAL = 0x200000ULL;
constexpr DebugMask D_DEVELOPMENT = 0x400000ULL;
constexpr DebugMask D_SWITCH = 0x800000ULL;
constexpr DebugMask D_NQS = 0x1000000ULL;
constexpr DebugMask D_ADAPTER = 0x2000000ULL;
constexpr DebugMask D_QUEUE = 0x4000000ULL;
constexpr DebugMask D_KERNEL = 0x8000000ULL;
constexpr DebugMask D_AFS = 0x10000000ULL;
constexpr DebugMask D_ACCOUNT = 0x20000000ULL;
constexpr DebugMask D_DCE = 0x40000000ULL;
constexpr DebugMask D_SECURITY = 0x40000000ULL;
constexpr DebugMask D_SEVERE = 0x80000000ULL;
constexpr DebugMask D_RESERVATION = 0x100000000ULL;
constexpr DebugMask D_REFCOUNT = 0x200000000ULL;
constexpr DebugMask D_RESOURCE = 0x400000000ULL;
constexpr DebugMask D_MUSTER = 0x800000000ULL;
constexpr DebugMask D_PCRED = 0x1000000000ULL;
constexpr DebugMask D_FAIRSHARE = 0x2000000000ULL;
constexpr DebugMask D_LXCPUAFNT = 0x4000000000ULL;
constexpr DebugMask D_ACCOUNT_DETAIL = 0x8000000000ULL;
constexpr DebugMask D_SANDBOX = 0x2000000000000000ULL;
constexpr DebugMask D_RESERVED1 = 0x4000000000000000ULL;
constexpr DebugMask D_RESERVED2 = 0x8000000000000000ULL;

constexpr int DebugFlagCount = 49;
extern const char* const DebugFlagNames[DebugFlagCount];
extern const DebugMask DebugFlagValues[DebugFlagCount];

#endif
