// The system error log: one record per call in the system log (syslog), facility daemon,
// priority error, of the form "%08X %s: %s" (identifier, source, text).
//
// The text is data, never a format. Any thread may call; syslog serialises the records.
#ifndef QM_ERRORLOG_H
#define QM_ERRORLOG_H

void TarnixErrorLog(unsigned int identifier, const char* source, const char* text);

// Test hook: while set, records go to the writer (with syslog's priority word and the formatted
// record) instead of the system log; null puts the system log back.
typedef void (*ErrorLogWriter)(int priority, const char* record);
void set_error_log_writer_for_tests(ErrorLogWriter writer);

#endif
