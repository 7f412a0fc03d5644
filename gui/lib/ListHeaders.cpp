#include "ListHeaders.h"

#include "GuiState.h"

namespace {

// One blank and the heading in width characters, cut to width + 1.
std::string column_piece(const char* heading, unsigned width, bool right_aligned) {
  std::string text = heading != nullptr ? heading : "";
  if (text.size() < width) {
    std::string pad(width - text.size(), ' ');
    text = right_aligned ? pad + text : text + pad;
  }
  std::string piece = " " + text;
  if (piece.size() > width + 1) piece.resize(width + 1);
  return piece;
}

std::string padded(const char* heading, unsigned width, bool cut) {
  std::string text = heading != nullptr ? heading : "";
  if (text.size() < width) text += std::string(width - text.size(), ' ');
  if (cut && text.size() > width) text.resize(width);
  return text;
}

}  // namespace

std::string job_header_line() {
  std::string line = padded(JobColumnLabel[JOB_ID], JobColumnLen[JOB_ID], false);
  for (int column = 1; column < kJobColumns; column++) {
    if (JobColumnLen[column] == 0) continue;
    line += column_piece(JobColumnLabel[column], JobColumnLen[column], kJobColumnSpecs[column].right_aligned);
  }
  return line;
}

std::string machine_header_line() {
  std::string line = padded(MachColumnLabel[MACH_NAME], MachColumnLen[MACH_NAME], true);
  for (int column = 1; column < kMachineColumns; column++) {
    if (MachColumnLen[column] == 0) continue;
    line += column_piece(MachColumnLabel[column], MachColumnLen[column],
                         kMachineColumnSpecs[column].right_aligned);
  }
  return line;
}
