// The accounting history file: what a transfer may take (the complete records at the start), and
// the removal of a transferred prefix that keeps what was appended meanwhile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ScratchDir.h"
#include "qm/ContextRef.h"
#include "qm/HistoryFile.h"
#include "qm/Reservation.h"

namespace {

class HistoryFileTest : public ::testing::Test {
 protected:
  void append_id(const std::string& path, const char* id) {
    ContextRef<Reservation> reservation(new Reservation, "test");
    reservation->set_reservation_id(id);
    ASSERT_EQ(HistoryFile::append(string(path.c_str()), reservation.get()), 0);
  }
  std::vector<std::string> read_ids(const std::string& path) {
    std::vector<std::string> ids;
    HistoryFile::read(string(path.c_str()), [&](Element* element) {
      if (auto* reservation = dynamic_cast<Reservation*>(element)) ids.push_back(reservation->reservation_id().chars());
    });
    return ids;
  }
  static long long size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  long long complete(const std::string& path) { return HistoryFile::completeLength(string(path.c_str())); }

  ScratchDir dir_;
  std::string path_ = dir_.file("reservation_history");
};

TEST_F(HistoryFileTest, TheCompleteLengthLeavesOutATornLastRecordAtAnyCut) {
  EXPECT_EQ(complete(path_), 0);  // no file
  append_id(path_, "a.1.r");
  long long first_end = size_of(path_);
  append_id(path_, "a.2.r");
  long long second_end = size_of(path_);
  EXPECT_EQ(complete(path_), second_end);
  std::string whole = ScratchDir::read(path_);
  for (long long cut : {first_end + 1, first_end + 3, first_end + 4, first_end + 5, second_end - 1}) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(truncate(path_.c_str(), cut), 0);
    EXPECT_EQ(complete(path_), first_end);
    EXPECT_EQ(read_ids(path_), (std::vector<std::string>{"a.1.r"}));
    dir_.write("reservation_history", whole);
  }
  // A mark that is no record's: only what comes before it is complete.
  dir_.write("reservation_history", whole + std::string("\x00\x00\x00\x08garbage!", 12));
  EXPECT_EQ(complete(path_), second_end);
  // A directory cannot be read as a history.
  EXPECT_EQ(complete(dir_.path()), -1);
}

TEST_F(HistoryFileTest, RemovingTheTransferredPrefixKeepsRecordsAppendedAfterIt) {
  append_id(path_, "a.1.r");
  append_id(path_, "a.2.r");
  long long taken = complete(path_);
  append_id(path_, "a.3.r");  // appended while the prefix was on its way
  ASSERT_EQ(HistoryFile::removePrefix(string(path_.c_str()), taken), 0);
  EXPECT_EQ(read_ids(path_), (std::vector<std::string>{"a.3.r"}));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(HistoryFile::removePrefix(string(path_.c_str()), complete(path_)), 0);
  EXPECT_EQ(size_of(path_), 0);
  // A file that is not there is not made by a removal.
  EXPECT_EQ(HistoryFile::removePrefix(string(dir_.file("none").c_str()), 0), -1);
  EXPECT_EQ(size_of(dir_.file("none")), -1);
}

TEST_F(HistoryFileTest, AGlobalFileOfConcatenatedHistoriesReadsAsOne) {
  std::string other = dir_.file("other");
  append_id(path_, "a.1.r");
  append_id(other, "b.1.r");
  append_id(other, "b.2.r");
  dir_.write("global", ScratchDir::read(path_) + ScratchDir::read(other));
  EXPECT_EQ(read_ids(dir_.file("global")), (std::vector<std::string>{"a.1.r", "b.1.r", "b.2.r"}));
}

}  // namespace
