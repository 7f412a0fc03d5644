// A program that reads its configuration the way every program does at start, and exits 1 when
// the files are missing or malformed (the reason is the one line config() logs).
#include "qm/Config.h"

int main() { return config("config_check", 0) == 0 ? 0 : 1; }
