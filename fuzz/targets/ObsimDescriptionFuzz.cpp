// A description of the simulated control system: parsed; what parses is written, and the text
// written must parse again to a state that writes the same text (the state file's round trip).
// A machine above 1024 base partitions (16 x 16 x 16 has 4096, with 65536 node cards and 36864
// wires) is parsed only: four passes over it take the engine's instrumented build near its 1 s
// limit, and the round trip is the same code as on the smaller machines.
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "ObsimDescription.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  obsim::State state;
  std::string error;
  if (!obsim::parse_description(text, "fuzz", &state, &error)) return 0;
  if (state.bps.size() > 1024) return 0;
  std::string written = obsim::write_description(state, obsim::Section::kAll, true);
  obsim::State again;
  if (!obsim::parse_description(written, "written", &again, &error)) abort();
  if (obsim::write_description(again, obsim::Section::kAll, true) != written) abort();
  return 0;
}
