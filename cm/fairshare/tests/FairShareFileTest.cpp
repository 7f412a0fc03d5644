// The fair-share save file of the merged table: saving, restoring and the lines a restore refuses.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CmFixture.h"
#include "LogCapture.h"
#include "cmFairShare.h"
#include "qm/FairShare.h"

namespace {

// Scrambles each line as the writer does and joins them with newlines (none after the last when
// last_newline is false).
std::string scrambled_file(const std::vector<std::string>& lines, bool last_newline = true) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    ::string line(lines[i].c_str());
    // string stops at a NUL; the cases here carry none.
    text += line.plus(FairShare::kSaveFileShift).chars();
    // Leaving out the newline after the last line makes a file that stops at its end of data, the
    // edge the case "last line without newline" needs.
    if (i + 1 < lines.size() || last_newline) text += "\n";
  }
  return text;
}

// Gives an open stream on an unnamed temporary file, which vanishes when the caller closes it. The
// rewind is needed twice over: the position stands at the end after the write, and a stdio stream
// must be repositioned between writing and reading.
FILE* file_holding(const std::string& text) {
  FILE* file = tmpfile();
  fwrite(text.data(), 1, text.size(), file);
  rewind(file);
  return file;
}

// A minute in the past, so the stamp stays clear of the refusal of save times in the future.
std::string good_stamp() { return std::to_string(static_cast<long long>(time(nullptr)) - 60); }

class FairShareFileTest : public CmTest {
 protected:
  // Runs one restore over the given file content. The result is null for a refused file, otherwise
  // a table that the calling test deletes; the stream is closed here either way.
  FairShareHashtable* restore(const std::string& text) {
    FILE* file = file_holding(text);
    // The unqualified string is the program's own class, not std::string. The name passed in
    // becomes the restored table's name, which the empty-table test checks.
    string name("FairShareHashtableWithDataRestoredFrom/tmp/x");
    FairShareHashtable* table = central->fair_share_table->restoreFromFile(file, name);
    fclose(file);
    return table;
  }
  // Fills the merged table the way a schedd's report does: a table of one record goes through
  // receiveNewData under the schedd's name. Type 0 gives a USER_ key and type 1 a GROUP_ key, so a
  // user and a group of the same name stay apart.
  void add(cmFairShareHashtable& table, const char* schedd, const char* name, int type, double cpu, int stamp) {
    FairShareHashtable report("report");
    auto* record = new FairShareData(string(name), cpu, stamp, type, 0);
    report.do_insert(record->record_key(), record, "test");
    table.receiveNewData(string(schedd), &report, "test");
  }
};

TEST_F(FairShareFileTest, AnEmptyTableSavesItsTimeLineAloneAndRestoresEmpty) {
  FILE* file = tmpfile();
  // Taken before the save, so the stamp in the file can be equal to it or later but never earlier.
  long before = time(nullptr);
  EXPECT_EQ(central->fair_share_table->saveToFile(file), 0);
  rewind(file);
  char line[64] = {0};
  ASSERT_NE(fgets(line, sizeof line, file), nullptr);
  // Takes the shift off in place. The length less one leaves out the newline that fgets keeps,
  // since the writer adds it unshifted; with it, the last character would be changed as well.
  string::minus(line, static_cast<int>(strlen(line)) - 1, FairShare::kSaveFileShift);
  EXPECT_GE(atol(line), before);
  EXPECT_EQ(fgets(line, sizeof line, file), nullptr);  // nothing more
  fclose(file);
  EXPECT_EQ(central->fair_share_table->saveToFile(nullptr), -1);

  LogCapture log(D_FAIRSHARE);
  // A file with a time line and no records is a good file: the answer is an empty table, not the
  // null of a refusal.
  FairShareHashtable* table = restore(scrambled_file({good_stamp()}));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->recordCount(), 0u);
  EXPECT_STREQ(table->name().chars(), "FairShareHashtableWithDataRestoredFrom/tmp/x");
  EXPECT_EQ(log.count_containing("0 records have been restored. errno = 0."), 1);
  delete table;
}

TEST_F(FairShareFileTest, ASavedTableRestoresItsNamesTypesCpuAndTheSaveTime) {
  cmFairShareHashtable& merged = *central->fair_share_table;
  // Five seconds back, so the save has some aging to do and the later comparison covers aged
  // figures, not just the ones put in.
  int then = static_cast<int>(time(nullptr)) - 5;
  add(merged, "nodea", "ann", 0, 1234.5, then);
  add(merged, "nodea", "staff", 1, 99.25, then);
  // A user without any usage must be written too; the count of 3 after the restore depends on it.
  add(merged, "nodeb", "bob", 0, 0.0, then);
  FILE* file = tmpfile();
  ASSERT_EQ(merged.saveToFile(file), 0);
  rewind(file);
  // Every line is scrambled: no plain name stands in the file.
  std::string raw;
  char chunk[256];
  while (fgets(chunk, sizeof chunk, file) != nullptr) raw += chunk;
  EXPECT_EQ(raw.find("ann"), std::string::npos);
  EXPECT_EQ(raw.find("staff"), std::string::npos);
  // The loop above read to the end of the file, so the restore needs the position back at the
  // first line.
  rewind(file);
  string name("restored");
  FairShareHashtable* table = merged.restoreFromFile(file, name);
  fclose(file);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->recordCount(), 3u);
  int saved_at = 0;
  for (auto& node : merged.records()) {
    // The merged records are read after the save, which has already aged them. That is why their
    // cpu and time stamp can be compared with the restored ones directly, without working out a
    // decay here.
    FairShareData* original = node.value;
    FairShareData* back = table->do_find(original->record_key());
    ASSERT_NE(back, nullptr) << original->record_key().chars();
    EXPECT_STREQ(back->name().chars(), original->name().chars());
    EXPECT_EQ(back->record_type(), original->record_type());
    EXPECT_DOUBLE_EQ(back->cpu(), original->cpu());  // aged to the save time, written exactly
    // A line holds only the name, the type and the cpu, so this field cannot come from the file
    // and is -1 in a restored record.
    EXPECT_EQ(back->further(), -1);
    saved_at = back->time_stamp();
    EXPECT_EQ(back->time_stamp(), original->time_stamp());  // both at the save time
  }
  EXPECT_GE(saved_at, then);
  // The merged table itself is not changed by the restore.
  EXPECT_EQ(merged.recordCount(), 3u);
  delete table;
}

TEST_F(FairShareFileTest, AWriteThatFailsIsTheSavesResult) {
  cmFairShareHashtable& merged = *central->fair_share_table;
  add(merged, "nodea", "ann", 0, 10.0, static_cast<int>(time(nullptr)));
  // Linux lets /dev/full be opened for writing but fails the writes with ENOSPC, which is 28. The
  // few lines saved here fit in the stdio buffer, so the error first shows at the fflush, as the
  // expected log line says.
  FILE* full = fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(merged.saveToFile(full), ENOSPC);
  EXPECT_EQ(log.count_containing("FAIRSHARE_WARNING: int cmFairShareHashtable::saveToFile(FILE*): errno = 28 after "
                                 "fflush"),
            1);
  fclose(full);
}

// What a restore makes of a file: null, or the records it gives (key, cpu).
struct RestoreCase {
  const char* what;
  std::vector<std::string> lines;  // unscrambled; "@" stands for a good save time
  bool last_newline;
  // Selects the half of the expectations that applies: warning is looked at only when this is
  // true, records only when it is false.
  bool refused;
  std::string warning;  // a part of the refusal's log line
  std::vector<std::pair<std::string, double>> records;
};

TEST_F(FairShareFileTest, RestoreRefusesABadFileWholeAndReadsTheEdgesOfGoodLines) {
  std::string future = std::to_string(static_cast<long long>(time(nullptr)) + 3600);
  std::string long_name(1100, 'n');
  // Most refused cases put the good line "ann 0 1" before the bad one, so a null result shows that
  // one bad line drops the records already read. Among the accepted ones, "ann 0 " has nothing
  // after its second blank and reads as cpu 0, and " 1 7" has an empty name, type 1 and cpu 7,
  // hence the bare key GROUP_. 1e999 exceeds the range of a double and reads as inf.
  const std::vector<RestoreCase> cases = {
      {"empty file", {}, true, true, "errno = 0 after first fgets", {}},
      {"saved this second", {std::to_string(static_cast<long long>(time(nullptr)))}, true, false, "", {}},
      {"first line 0", {"0"}, true, true, "restore_timestamp=0 is too large or too small.", {}},
      {"negative first line", {"-5"}, true, true, "restore_timestamp=-5 is too large or too small.", {}},
      {"save time in the future", {future}, true, true, "restore_timestamp=" + future + " is too large", {}},
      {"type 2", {"@", "ann 0 1", "bob 2 5"}, true, true, "fs_type = 2 is incorrect.", {}},
      {"type -1", {"@", "ann 0 1", "bob -1 5"}, true, true, "fs_type = -1 is incorrect.", {}},
      {"ends after the type", {"@", "ann 0 1", "bob 0"}, true, true, "Cant' go beyond the end of the line.", {}},
      {"negative cpu", {"@", "ann 0 1", "bob 0 -3"}, true, true, "fs_cpu = -3.000000 is incorrect.", {}},
      {"cpu nan", {"@", "ann 0 1", "bob 0 nan"}, true, true, "fs_cpu = nan is incorrect.", {}},
      {"cpu inf", {"@", "ann 0 1", "bob 0 inf"}, true, true, "fs_cpu = inf is incorrect.", {}},
      {"cpu beyond a double", {"@", "ann 0 1", "bob 0 1e999"}, true, true, "fs_cpu = inf is incorrect.", {}},
      {"control character", {"@", "ann 0 1", "b\tb 0 3"}, true, true, "The entry name must be printable", {}},
      {"byte above 0x7e", {"@", "ann 0 1", "b\xe9 0 3"}, true, true, "The entry name must be printable", {}},
      {"no blank", {"@", "ann 0 1", "bob"}, true, true, "No space is found in the line.", {}},
      {"no cpu after the blank", {"@", "ann 0 "}, true, false, "", {{"USER_ann", 0.0}}},
      {"leading blank", {"@", " 1 7"}, true, false, "", {{"GROUP_", 7.0}}},
      {"last line without newline", {"@", "ann 0 1", "staff 1 2.5"}, false, false, "",
       {{"USER_ann", 1.0}, {"GROUP_staff", 2.5}}},
      {"later line wins", {"@", "ann 0 1", "ann 0 4"}, true, false, "", {{"USER_ann", 4.0}}},
      // The first 1023 characters of the name have no blank.
      {"line over 1023 characters", {"@", long_name + " 0 1"}, true, true, "No space is found", {}},
  };
  for (const RestoreCase& c : cases) {
    std::vector<std::string> lines;
    for (const std::string& line : c.lines) lines.push_back(line == "@" ? good_stamp() : line);
    // A new capture for each case, so the count of exactly one warning cannot be met by an earlier
    // case.
    LogCapture log(D_ALWAYS | D_FAIRSHARE);
    FairShareHashtable* table = restore(scrambled_file(lines, c.last_newline));
    if (c.refused) {
      EXPECT_EQ(table, nullptr) << c.what;
      EXPECT_EQ(log.count_containing(std::string("FAIRSHARE_WARNING: FairShareHashtable* "
                                                 "cmFairShareHashtable::restoreFromFile(FILE*, String&): ") +
                                     c.warning),
                1)
          << c.what;
      // A refused line is never written to the log.
      for (const std::string& line : log.lines()) EXPECT_EQ(line.find("file_line=bob"), std::string::npos) << c.what;
    } else {
      ASSERT_NE(table, nullptr) << c.what;
      // The count catches duplicates as well: in "later line wins" two lines for ann must leave
      // one record.
      EXPECT_EQ(table->recordCount(), c.records.size()) << c.what;
      for (const auto& [key, cpu] : c.records) {
        FairShareData* record = table->do_find(string(key.c_str()));
        ASSERT_NE(record, nullptr) << c.what << " " << key;
        EXPECT_DOUBLE_EQ(record->cpu(), cpu) << c.what;
      }
    }
    // Also reached with null after a refusal, where delete does nothing.
    delete table;
  }
}

// A piece that is a good line of its own is taken: the first 1023 characters end without their
// newline, the rest is the next line.
TEST_F(FairShareFileTest, ALineOver1023CharactersIsReadInPieces) {
  std::string first = std::string(1016, 'a') + " 0 12.5";  // exactly 1023 characters
  // Both pieces form one line with a single newline at its end. The first read takes the 1016
  // letters and the 7 characters of " 0 12.5", the second starts at "bob 1 3".
  std::string file = scrambled_file({good_stamp()}) + scrambled_file({first + "bob 1 3"});
  FairShareHashtable* table = restore(file);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->recordCount(), 2u);
  FairShareData* piece = table->do_find(string(("USER_" + std::string(1016, 'a')).c_str()));
  ASSERT_NE(piece, nullptr);
  EXPECT_DOUBLE_EQ(piece->cpu(), 12.5);
  // The type 1 of the second piece makes bob a group.
  EXPECT_NE(table->do_find(string("GROUP_bob")), nullptr);
  delete table;
}

}  // namespace
