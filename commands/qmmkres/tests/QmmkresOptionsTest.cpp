// qmmkres's option and consistency cases, run as the program against a scratch configuration:
// each ends before the request is sent, with a fixed text and exit status. The date form of the
// start time is checked through the library's conversion.
#include <gtest/gtest.h>
#include <time.h>

#include <string>
#include <vector>

#include "JobToolsWorld.h"
#include "VersionLine.h"
#include "qm/ClientText.h"

namespace {

using jobtools_test::Ran;

const std::string kUsage =
    "Usage: qmmkres { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h hostlist | -h all "
    "| -j jobstep | -f job_command_file } [ -U userlist ] [ -G grouplist ] [ -s { yes | no } ] [ -i { yes | no } "
    "] [ -g group ] }\n";
// Stops before the final punctuation because the two messages that use it end differently; each
// row adds its own ending.
const std::string kTimeFormat = "The time should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM";

class QmmkresOptions : public jobtools_test::ToolsWorld<CmRunWorld> {};

TEST_F(QmmkresOptions, RefusedBeforeSending) {
  // Each row carries a label, the program, its arguments, the expected text and the exit status.
  // The whole text is compared, so a row also shows whether the usage text follows the message: it
  // does for "-h after -n" and does not for "duration 0".
  run_table({
      {"-?", QM_QMMKRES, {"-?"}, "", kUsage, 0},
      {"duration 0", QM_QMMKRES, {"-t", "14:30", "-d", "0", "-n", "1"}, "",
       "qmmkres: 4071-847 Duration of at least 1 minute(s) must be specified.\n", 1},
      {"no nodes", QM_QMMKRES, {"-t", "14:30", "-d", "5", "-n", "0"}, "",
       "qmmkres: 4071-852 The minimum number of nodes that may be reserved is 1.\n", 1},
      {"-h after -n", QM_QMMKRES, {"-t", "14:30", "-d", "5", "-n", "2", "-h", "all"}, "",
       "qmmkres: 4071-039 The -h option is not compatible with any of the following options: -n, -j, -f.\n" + kUsage,
       1},
      {"a second -n", QM_QMMKRES, {"-t", "14:30", "-d", "5", "-n", "2", "-n", "3"}, "",
       "qmmkres: 4071-039 The -n option is not compatible with any of the following options: -h, -j, -f.\n" + kUsage,
       1},
      {"three words of time", QM_QMMKRES, {"-t", "12/24", "14:30", "extra", "-d", "5", "-n", "1"}, "", kUsage, 1},
      {"duration not a number", QM_QMMKRES, {"-t", "14:30", "-d", "ten", "-n", "1"}, "", kUsage, 1},
      {"-s y", QM_QMMKRES, {"-t", "14:30", "-d", "5", "-n", "1", "-s", "y"}, "", kUsage, 1},
      {"-d without its value", QM_QMMKRES, {"-t", "14:30", "-d", "-n", "1"}, "",
       "qmmkres: 4071-872 The argument for the -d option is missing or missing a blank.\n" + kUsage, 1},
      {"-j without a step", QM_QMMKRES, {"-t", "14:30", "-d", "5", "-j"}, "",
       "qmmkres: 4071-848 No jobstep was specified. A jobstep is required with the -j option.\n" + kUsage, 1},
      {"-G without groups", QM_QMMKRES, {"-t", "14:30", "-d", "5", "-n", "1", "-G"}, "",
       "qmmkres: 4071-848 No grouplist was specified. grouplist is required with the -G option.\n" + kUsage, 1},
      {"-h without hosts", QM_QMMKRES, {"-t", "14:30", "-d", "5", "-h"}, "",
       "qmmkres: 4071-250 No hostlist was specified. A hostlist is required with the -h option.\n" + kUsage, 1},
      {"-t without words", QM_QMMKRES, {"-t", "-d", "5", "-n", "1"}, "",
       "qmmkres: 4071-846 Time is not specified or the time format is not valid. " + kTimeFormat + ".\n" + kUsage, 1},
      {"no -t", QM_QMMKRES, {"-d", "5", "-n", "1"}, "",
       "qmmkres: 4071-846 Time is not specified or the time format is not valid. " + kTimeFormat + "\n." + kUsage, 1},
      // No argument at all is the missing start time too.
      {"no arguments", QM_QMMKRES, {}, "",
       "qmmkres: 4071-846 Time is not specified or the time format is not valid. " + kTimeFormat + "\n." + kUsage, 1},
      {"no method", QM_QMMKRES, {"-t", "14:30", "-d", "5"}, "",
       "qmmkres: 4071-875 The method for reserving nodes and the associated data must be specified using one of the "
       "following options: -j, -n, -h, -f.\n" + kUsage,
       1},
      {"unknown letter", QM_QMMKRES, {"-Z"}, "", kUsage, 1},
  });
  Ran version = tool(QM_QMMKRES, {"-v"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, expected_version_line("qmmkres"));
  // The end of the line is also pinned as a literal, so the check does not rest on the helper's
  // text alone.
  EXPECT_EQ(version.out.substr(version.out.size() - 4), "131\n");
  Ran help = tool(QM_QMMKRES, {"-H"});
  EXPECT_EQ(help.code, 0);
  // rfind with position 0 looks at the start of the string only, so this demands that the long
  // help opens with the usage text.
  EXPECT_EQ(help.out.rfind(kUsage, 0), 0u) << help.out;
  EXPECT_NE(help.out.find("To determine if the request has been granted, issue the qmqres command.\n"),
            std::string::npos);
}

TEST(StartTimeText, TheFormsAndTheirLimits) {
  time_t now = time(nullptr);
  struct tm today;
  localtime_r(&now, &today);
  struct tm at = {};
  // struct tm counts years from 1900 and months from 0, so 11 below is December.
  at.tm_year = 2027 - 1900;
  at.tm_mon = 11;
  at.tm_mday = 24;
  at.tm_hour = 14;
  at.tm_min = 30;
  // -1 leaves it to mktime to decide whether daylight saving time applies on that date; a fixed 0
  // could shift the expected value by an hour.
  at.tm_isdst = -1;
  const long long christmas_eve = mktime(&at);
  at = today;
  // A time without a date means today, even when 14:30 has already passed, so the expected value
  // is built from today's date and not from the next occurrence.
  at.tm_hour = 14;
  at.tm_min = 30;
  at.tm_sec = 0;
  at.tm_isdst = -1;
  const long long today_at = mktime(&at);
  struct Row {
    const char* text;
    long long expected;
  } rows[] = {
      {"14:30", today_at},
      {"12/24/27 14:30", christmas_eve},
      {"12/24/2027 14:30", christmas_eve},
      {"13/01 10:00", -1},
      {"02/30 10:00", -1},
      {"24:00", -1},
      {"10:60", -1},
      {"10:3", -1},
      {"12/24 14:30 extra", -1},
      {"12/24/2040 10:00", -1},
      {"", -1},
  };
  // The refused rows show that fields are checked and not carried over: mktime alone would turn
  // 02/30 into a day in March and 24:00 into the next midnight. "10:3" shows that minutes need two
  // digits. 12/24/2040 lies beyond January 2038, where a signed 32-bit count of seconds ends.
  for (const Row& row : rows) EXPECT_EQ(cvt_dateTime_to_utc(row.text, "qmmkres"), row.expected) << row.text;
  // A two-digit year from 69 is of the last century: before the epoch's start here, or the year.
  EXPECT_EQ(cvt_dateTime_to_utc("01/01/69 00:00", "qmmkres"), -1);
  // Noon is used because the text is read as local time: with an offset of less than twelve hours
  // either way, the result still falls within the first day of the epoch, between 0 and 86400.
  EXPECT_GT(cvt_dateTime_to_utc("01/01/70 12:00", "qmmkres"), 0);
  EXPECT_LT(cvt_dateTime_to_utc("01/01/70 12:00", "qmmkres"), 86400);
}

}  // namespace
