// The fair-share save file of the central manager's merged table (cmFairShare.h).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cmath>
#include <string>

#include "cmFairShare.h"
#include "qm/DebugFlags.h"
#include "qm/FairShare.h"
#include "qm/Log.h"

namespace {

const char kSaveLabel[] = "int cmFairShareHashtable::saveToFile(FILE*)";
const char kRestoreLabel[] = "FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE*, String&)";
const char kTable[] = "FairShareHashtable";
const char kRecord[] = "FairShareData";

// One line of the file is read into a buffer of this size.
constexpr int kLineBuffer = 1024;
constexpr int kMostLineCharacters = kLineBuffer - 1;

// The cpu as decimal text that strtod reads back to the same double.
std::string cpu_text(double cpu) {
  char text[64];
  snprintf(text, sizeof text, "%.17g", cpu);
  return text;
}

// Undoes the scramble from the start of the line up to its newline (or its end), at most
// kMostLineCharacters characters.
void unscramble_line(char* line) {
  int length = 0;
  while (length < kMostLineCharacters && line[length] != '\0' && line[length] != '\n') ++length;
  string::minus(line, length, FairShare::kSaveFileShift);
}

// A record line parsed: the name, the type and the cpu; why when it is bad.
struct RecordLine {
  std::string name;
  int type = 0;
  double cpu = 0.0;
  const char* why = nullptr;
  double bad_cpu = 0.0;
  int bad_type = 0;
};

RecordLine parse_record_line(const char* line) {
  RecordLine parsed;
  int length = static_cast<int>(strlen(line));
  int blank = -1;
  for (int i = 0; i < length && i < kMostLineCharacters; ++i) {
    if (line[i] == ' ') {
      blank = i;
      break;
    }
  }
  if (blank < 0) {
    parsed.why = "No space is found in the line. The line format is wrong.";
    return parsed;
  }
  parsed.name.assign(line, blank);
  long type = strtol(line + blank + 1, nullptr, 10);
  if (type != 0 && type != 1) {
    parsed.bad_type = static_cast<int>(type);
    parsed.why = "fs_type";
    return parsed;
  }
  parsed.type = static_cast<int>(type);
  int cpu_at = blank + 3;
  if (cpu_at >= length) {
    parsed.why = "Cant' go beyond the end of the line. The line format is wrong.";
    return parsed;
  }
  parsed.cpu = strtod(line + cpu_at, nullptr);
  // strtod also reads "nan", "inf" and values beyond the range of a double: none is a usage, and
  // the schedd would refuse the restored table after the central one was cleared for it.
  if (!std::isfinite(parsed.cpu) || parsed.cpu < 0.0) {
    parsed.bad_cpu = parsed.cpu;
    parsed.why = "fs_cpu";
    return parsed;
  }
  for (unsigned char c : parsed.name) {
    if (c < 0x20 || c > 0x7e) {
      parsed.why = "The entry name must be printable characters. The line format is wrong.";
      return parsed;
    }
  }
  return parsed;
}

void log_bad_line(const RecordLine& parsed) {
  if (strcmp(parsed.why, "fs_type") == 0) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: fs_type = %d is incorrect. The line format is wrong.\n", kRestoreLabel,
             parsed.bad_type);
  } else if (strcmp(parsed.why, "fs_cpu") == 0) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: fs_cpu = %lf is incorrect. The line format is wrong.\n", kRestoreLabel,
             parsed.bad_cpu);
  } else {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: %s\n", kRestoreLabel, parsed.why);
  }
}

}  // namespace

int cmFairShareHashtable::saveToFile(FILE* file) {
  if (file == nullptr) return -1;
  errno = 0;
  string stamp(static_cast<long long>(time(nullptr)));
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: save_time_stamp=%s\n", kSaveLabel, stamp.chars());
  string output = stamp.plus(FairShare::kSaveFileShift);
  output += "\n";
  int count = 0;
  {
    FairShareLock hold(lock(), kTable, name(), kSaveLabel, FairShareLock::READ);
    for (auto& node : records()) {
      auto* record = static_cast<cmFairShareData*>(node.value);
      string line;
      {
        FairShareLock record_hold(record->lock(), kRecord, record->log_name(), kSaveLabel, FairShareLock::WRITE);
        record->update_shares(0);
        record->printData(kSaveLabel);
        line = record->name() + " " + string(record->record_type()) + " " + cpu_text(record->cpu()).c_str();
      }
      dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %s\n", kSaveLabel, line.chars());
      output += line.plus(FairShare::kSaveFileShift);
      output += "\n";
      ++count;
    }
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %d records have been saved.\n", kSaveLabel, count);
  }
  // errno is taken right after each call, so that the log lines between cannot change it.
  errno = 0;
  size_t written = fwrite(output.chars(), 1, static_cast<size_t>(output.length()), file);
  int write_errno = errno;
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %d bytes written, expect to write %d. errno = %d after fwrite.\n",
           kSaveLabel, static_cast<int>(written), output.length(), write_errno);
  // A short write is a failed save, also when the library left errno 0.
  int failure = written < static_cast<size_t>(output.length()) ? (write_errno != 0 ? write_errno : EIO) : write_errno;
  errno = 0;
  int flushed = fflush(file);
  if (failure == 0) failure = flushed != 0 ? (errno != 0 ? errno : EIO) : errno;
  if (failure != 0) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: errno = %d after fflush\n", kSaveLabel, failure);
    return failure;
  }
  return 0;
}

FairShareHashtable* cmFairShareHashtable::restoreFromFile(FILE* file, string& table_name) {
  if (file == nullptr) return nullptr;
  char line[kLineBuffer];
  errno = 0;
  if (fgets(line, sizeof line, file) == nullptr) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: errno = %d after first fgets\n", kRestoreLabel, errno);
    return nullptr;
  }
  unscramble_line(line);
  long long read_stamp = strtoll(line, nullptr, 10);
  int save_time = read_stamp > 0x7fffffffLL ? 0x7fffffff : (read_stamp < -0x7fffffffLL ? -0x7fffffff
                                                                                       : static_cast<int>(read_stamp));
  long long now = static_cast<long long>(time(nullptr));
  // A file saved in this very second is taken too: only a time after now is in the future.
  if (!(read_stamp > 0 && read_stamp <= now)) {
    dprintfx(D_ALWAYS, 0, "FAIRSHARE_WARNING: %s: restore_timestamp=%d is too large or too small.\n", kRestoreLabel,
             save_time);
    return nullptr;
  }
  // Only a line that parsed is written to the log.
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: file_line=%s", kRestoreLabel, line);
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: restore_timestamp=%d\n", kRestoreLabel, save_time);

  auto* restored = new FairShareHashtable(table_name.chars());
  int count = 0;
  while (fgets(line, sizeof line, file) != nullptr) {
    unscramble_line(line);
    RecordLine parsed = parse_record_line(line);
    if (parsed.why != nullptr) {
      log_bad_line(parsed);
      delete restored;
      return nullptr;
    }
    dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: file_line=%s", kRestoreLabel, line);
    auto* record = new FairShareData(string(parsed.name.c_str()), parsed.cpu, save_time, parsed.type, -1);
    record->get_ref(kRestoreLabel);
    record->printData(kRestoreLabel);
    {
      FairShareLock hold(restored->lock(), kTable, restored->name(), kRestoreLabel, FairShareLock::WRITE);
      restored->do_insert(record->record_key(), record, kRestoreLabel);
    }
    record->rel_ref(kRestoreLabel);
    ++count;
  }
  dprintfx(D_FAIRSHARE, 0, "FAIRSHARE: %s: %d records have been restored. errno = %d.\n", kRestoreLabel, count, errno);
  return restored;
}
