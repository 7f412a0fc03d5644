// qmacctval: the account validation program. It answers by its exit status whether an account
// number is among the allowed ones:
//
//   qmacctval <word> <word> <account number> <allowed number>...
//
// The first two words are not looked at. Exit 0 when the account number equals one of the
// allowed numbers character for character (case counts), else -1; -1 without a message when
// fewer than four arguments are given. An argument "-v..." anywhere prints only the version line.
// It reads no file and no configuration.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qm/Printer.h"
#include "qm/Version.h"

namespace {
constexpr const char* kProgram = "qmacctval";
}

int main(int argc, char** argv) {
  if (print_version_if_asked(argc, argv, kProgram)) return 0;
  if (argc < 5) exit(-1);
  for (int i = 4; i < argc; ++i) {
    if (strcmp(argv[3], argv[i]) == 0) return 0;
  }
  exit(-1);
}
