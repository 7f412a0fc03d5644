/*
 * Formats an error as eight hex digits, source and text, with null strings as empty and the record
 * cut to 2047 characters, then gives it to syslog or to an installed test writer.
 */
#include "qm/ErrorLog.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<ErrorLogWriter> test_writer{nullptr};

}  // namespace

void TarnixErrorLog(unsigned int identifier, const char* source, const char* text) {
  char record[2048];
  snprintf(record, sizeof record, "%08X %s: %s", identifier, source != nullptr ? source : "",
           text != nullptr ? text : "");
  int priority = LOG_DAEMON | LOG_ERR;
  if (ErrorLogWriter writer = test_writer.load()) {
    writer(priority, record);
    return;
  }
  syslog(priority, "%s", record);
}

void set_error_log_writer_for_tests(ErrorLogWriter writer) { test_writer.store(writer); }
