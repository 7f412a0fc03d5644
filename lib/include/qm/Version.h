// The version line that every program prints for -v, and the build constants it shows.
//
// The line is catalogue set 1, number 1: the program name, the release, the service level, the
// release date, the build platform and the protocol version.
#ifndef QM_VERSION_H
#define QM_VERSION_H

// The release and its date change together, here and nowhere else.
constexpr const char* QM_RELEASE = "1.1.0.0";
constexpr const char* QM_SERVICE_LEVEL = "qm110";
constexpr const char* QM_RELEASE_DATE = "2026/12/28";
// The system and processor the library was built on ("Linux x86_64"), as the build tool saw them.
extern const char* const QM_BUILD_PLATFORM;
constexpr int QM_PROTOCOL_VERSION = 131;

constexpr int QM_VERSION_SET = 1;
constexpr int QM_VERSION_NUMBER = 1;
#define QM_VERSION_FORMAT "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"

// Prints the version line for the program through the default printer (a user message: D_ALWAYS,
// no header, from the catalogue).
void print_version_line(const char* program);
// A helper program's -v: when any argument begins with "-v", the version line on the standard
// output through a printer of its own (with the product catalogue) and 1; else 0, nothing printed.
int print_version_if_asked(int argc, char** argv, const char* program);
// A daemon's -v: the version line on the standard output through a printer of its own, before
// any log exists, then the end of the process with status 0.
[[noreturn]] void print_version_and_exit(const char* program);

#endif
