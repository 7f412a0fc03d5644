// Small text and value helpers of the commands' listings: reservation ids made full and shortened,
// readable durations, times, limits and byte amounts, soft limits kept within their hard limits,
// host names without their domain.
//
// Plain functions without state; any thread may call them.
#ifndef QM_CLIENTTEXT_H
#define QM_CLIENTTEXT_H

#include <cstdint>
#include <string>

#include "qm/String.h"

// Makes a reservation id of the form "[host.]rid[.r]" full in place: "<host>.<rid>.r", the host
// made full (formFullHostname) and, when the id names none, the local host's official name. The
// rid is a whole number. 0 on success; -1 for a malformed id (empty, no number, a trailing part
// other than "r", an empty host part), which leaves the text as it was.
int formFullRid(string& id);

// A readable duration: "[D+]HH:MM:SS" of the whole seconds (days only when there are any); a
// negative or not finite value reads "00:00:00".
string format_time(double seconds);

// A soft limit above its hard limit becomes the hard limit (-1 is no limit: a hard limit of -1
// keeps any soft one, a soft limit of -1 under a set hard limit becomes that limit).
void AdjustSoftLimit64(int64_t* hard, int64_t* soft);
void AdjustSoftLimit32(int* hard, int* soft);

// Removes the domain part (from the first '.') of a host name in place when flag is non-zero.
// A numeric IPv4 address has no domain part and stays whole.
void trim_domain(char* name, int flag);
void trim_domain(string& name, int flag);

// A start time "[mm/dd[/[cc]yy] ]HH:MM" in local time as seconds since the epoch: no date means
// today, no year this year; a two-digit year 69-99 is 19yy, 00-68 20yy. -1 for a malformed text,
// an impossible field (month 13, 02/30, hour 24, minute 60), extra text, or a time before the
// epoch or past 2147483647. cmd names the command (unused by the conversion itself).
long long cvt_dateTime_to_utc(const char* text, const char* cmd);

// A time in local time as "Tue Mar 14 09:05:00 2006"; a time below 1 gives the empty text.
std::string NLS_Time_r(long long when);

// A time limit in seconds: "unlimited" below 0 (no limit) and at 2147483647 or more, else
// "H:MM:SS (N seconds)" (the hours may pass 24).
std::string FormatTimeLimit(int64_t seconds);

// A byte limit: "unlimited" below 0 (no limit), else the abbreviated form and " (N bytes)".
std::string FormatByteLimit(int64_t bytes);

// A byte amount in short form: the largest unit (b, kb, mb, gb, tb, pb, eb) in which the amount
// is at least one, with up to three decimals and no trailing zeros ("512 mb", "1.5 gb"). The two
// names are the same form.
std::string AbbreviatedByteFormat2(long long bytes);
std::string AbbreviatedByteFormat3(long long bytes);

// A reservation id of at most length characters: unchanged when it fits; else its host part
// loses its domain, and when still longer the text is cut to length characters, the last kept
// one becoming '-'. A null id gives the empty text.
std::string trunc_reservation_id(const char* id, int length);

// The directory the text names, resolved by realpath (an empty text: the current directory), as
// a heap copy the caller frees; null when it cannot be resolved. user is the login name the
// directory is taken for (names are resolved in this process as they stand).
char* get_real_cwd(const char* dir, const char* user);

#endif
