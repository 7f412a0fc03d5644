// The description format of the simulated control system, which is also its state file: one
// directive per line, words separated by blanks, a word in double quotes may hold blanks (no
// escapes), `#` outside quotes starts a comment. `parse_description` reads a whole text into a
// State; `write_description` writes a State back so that parsing it again gives the same State
// (the machine as its header plus the overrides that differ from the generated machine).
//
// Plain functions over values; any thread may call them.
#ifndef QM_OBSIM_DESCRIPTION_H
#define QM_OBSIM_DESCRIPTION_H

#include <string>
#include <vector>

#include "ObsimState.h"

namespace obsim {

// Parses `text` (read from `file`, the name used in errors) into *state. On failure answers
// false with *error "<file>:<line>: <reason>" and leaves *state unspecified.
bool parse_description(const std::string& text, const std::string& file, State* state, std::string* error);

enum class Section { kMachine, kPartitions, kJobs, kFaults, kAll };

// The state in the description format. With `derived`, comment lines "# current <component>
// <partition> <state>" follow the machine's lines: the facts a reader derives from the partitions.
std::string write_description(const State& state, Section section, bool derived);

// Whether a word can be written and read back as one word: no double quote, no control
// character. Every text an operation stores passes this test first.
bool writable_word(const std::string& word);
// Whether a word can serve as an id (of a component, partition, user, image, operation): written
// bare and in comma-separated lists, so not empty and without comma, blank or '#'.
bool writable_id(const std::string& word);

// The words of one line (quotes removed) or an error reason; false at a malformed line.
bool split_words(const std::string& line, std::vector<std::string>* words, std::string* reason);
// A word as the writer writes it: quoted when empty or holding a blank or '#'.
std::string quoted_word(const std::string& word);

// The words of a `partition` directive after its id (also what `qmobsim partition define`
// takes) from words[first] on, checked for form only; false with *reason at a bad one. `images`
// defaults to the machine's boot images. A description needs `state`; the command may leave it
// out and may give its settings as `settings SWITCH/TO/FROM,...` (`for_command`).
bool parse_partition_words(const std::vector<std::string>& words, size_t first, const MachineHeader& header,
                           bool for_command, Partition* partition, std::string* reason);

// The words of a `fail` directive from words[first] (the operation) on.
bool parse_fault_words(const std::vector<std::string>& words, size_t first, Fault* fault, std::string* reason);

// "COMPONENT:PORT", the port 0 to 5.
bool parse_wire_end(const std::string& word, std::string* id, int* port, std::string* reason);

}  // namespace obsim

#endif
