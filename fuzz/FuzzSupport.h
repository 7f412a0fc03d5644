// What the fuzz targets share: a quiet log, a scratch directory for the files a reader is given,
// and the bytes of one input written into a file there.
//
// Every target defines LLVMFuzzerTestOneInput (and, when it sets something up once,
// LLVMFuzzerInitialize). Built with the fuzzing engine (QM_FUZZ), the engine calls them; built
// without it, ReplayMain.cpp calls them once per file of the corpus directories it is given.
#ifndef QM_FUZZ_FUZZSUPPORT_H
#define QM_FUZZ_FUZZSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz_support {

// Makes the default printer one that drops every line (QM_FUZZ_LOG=1 in the environment: one
// that writes them to standard error), so that a target's inputs do not fill the log. Once.
void quiet_log();

// The process's scratch directory (made on first use, removed at exit).
const std::string& scratch();

// Writes the bytes into the file at path, replacing it: true on success.
bool write_file(const std::string& path, const uint8_t* data, size_t size);

// The input's first byte (0 for an empty input); *data and *size then name the rest.
uint8_t take_byte(const uint8_t*& data, size_t& size);

}  // namespace fuzz_support

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

#endif
