// qmobsim: the command of the simulated torus control system. It makes a state directory from a
// description, shows the state, changes components, partitions, jobs, faults and delays, and
// prints the journal. Exit 0 done; 1 refused (one line "qmobsim: <command> refused: <reason>
// (rc=<code>)" on standard error); 2 bad usage or a bad description.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ObsimDescription.h"
#include "ObsimOperations.h"

namespace {

using Words = std::vector<std::string>;
using obsim::Origin;

// The grammar that usage() prints below its problem line. Parsing does not read this text: the
// word counts and keywords are tested separately in the methods of Command, so a changed command
// needs its line changed here as well.
const char kUsage[] =
    "usage: qmobsim [--state DIR] COMMAND ...\n"
    "  init FILE\n"
    "  dump [machine|partitions|jobs|faults|all]\n"
    "  set bp|nodecard|switch|wire ID state S | set bp ID sdb|sdf 0|1 | set nodecard ID io N\n"
    "  wire add ID from C:P to C:P | wire remove ID\n"
    "  nodecard add ID bp BP [quarter q|none]\n"
    "  partition define ID owner U desc TEXT connection mesh|torus bps B1,... [mode N] [small 0|1]\n"
    "            [users U1,...] [images A,B,C,D] [nodecards N1,...] [settings SWITCH/TO/FROM,...]\n"
    "  partition boot|free|remove ID | partition state ID S | partition user add|remove ID U\n"
    "  job start --name N --partition P --user U | job end N [--state S] | job state N S\n"
    "  fail OPERATION [count N] [rc R] [field F] [match ID] | fail clear\n"
    "  config boot_delay|free_delay S\n"
    "  journal\n";

// Writes the problem, when there is one, and the whole grammar to standard error, then returns 2
// so that a caller can end with `return usage(...)`. Standard output stays empty, which matters to
// a script that reads a dump or a job number from it.
int usage(const std::string& problem) {
  if (!problem.empty()) fprintf(stderr, "qmobsim: %s\n", problem.c_str());
  fputs(kUsage, stderr);
  return 2;
}

// The exit status and line of an operation's code.
int outcome(const std::string& command, int rc, const std::string& reason) {
  if (rc == obsim::kDone) return 0;
  fprintf(stderr, "qmobsim: %s refused: %s (rc=%d)\n", command.c_str(), reason.c_str(), rc);
  return 1;
}

// Reads a whole word as a decimal number within low to high, both ends included. *value is written
// just on success, so a caller's default survives a refusal.
bool number_word(const std::string& word, long long low, long long high, long long* value) {
  if (word.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not reset it on success, so an old error left
  // here would refuse a good number.
  errno = 0;
  long long parsed = strtoll(word.c_str(), &end, 10);
  // `end` must have reached the end of the word: for "12x" it stops at the x and the word is
  // refused instead of being read as 12.
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// Runs one command from the words left after --state. words_[0] is the verb, so every word count
// below includes it: "set bp R000 state down" is five words. A handler first checks the form of
// its words and returns 2 through usage() when it is wrong; the operation's own refusal goes
// through outcome() and becomes 1.
class Command {
 public:
  Command(std::string dir, Words words) : dir_(std::move(dir)), words_(std::move(words)) {}

  int run() {
    // Must come before words_[0] is read; an empty list has no first element.
    if (words_.empty()) return usage("no command");
    const std::string& verb = words_[0];
    if (verb == "init") return init();
    if (verb == "dump") return dump();
    if (verb == "set") return set();
    if (verb == "wire") return wire();
    if (verb == "nodecard") return nodecard();
    if (verb == "partition") return partition();
    if (verb == "job") return job();
    if (verb == "fail") return fail();
    if (verb == "config") return config();
    if (verb == "journal") return journal();
    return usage("unknown command '" + verb + "'");
  }

 private:
  bool count_is(size_t count) const { return words_.size() == count; }

  int init() {
    if (!count_is(2)) return usage("init needs FILE");
    std::ifstream file(words_[1]);
    if (!file) return usage("cannot read " + words_[1]);
    std::stringstream text;
    // An empty file puts nothing into `text`, and the parser then refuses the empty string for
    // having no machine directive, so the stream's state needs no test of its own here.
    text << file.rdbuf();
    obsim::State state;
    std::string error;
    // The parser's message already begins with the file and line, so it is printed as it stands,
    // without the grammar, but still with exit status 2.
    if (!obsim::parse_description(text.str(), words_[1], &state, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    std::string reason;
    // outcome() takes `reason` by reference. That matters because C++ leaves the order of argument
    // evaluation open: a copy could be made before the operation has filled the text in. The other
    // calls of this shape rely on the same thing.
    return outcome("init", obsim::init_state(dir_, Origin::kCommand, state, &reason), reason);
  }

  int dump() {
    if (words_.size() > 2) return usage("dump takes one section");
    std::string section = words_.size() == 2 ? words_[1] : "all";
    // Left without a value because each branch below either sets it or returns; a new section name
    // needs both its branch here and its word in kUsage.
    obsim::Section which;
    if (section == "machine") which = obsim::Section::kMachine;
    else if (section == "partitions") which = obsim::Section::kPartitions;
    else if (section == "jobs") which = obsim::Section::kJobs;
    else if (section == "faults") which = obsim::Section::kFaults;
    else if (section == "all") which = obsim::Section::kAll;
    else return usage("unknown section '" + section + "'");
    obsim::State state;
    std::string reason;
    int rc = obsim::read_state(dir_, &state, &reason);
    if (rc != obsim::kDone) return outcome("dump", rc, reason);
    // Printed after the read succeeded, so a refused dump leaves standard output empty. With true
    // the text can hold "# current" lines; they are comments to the parser, so a dump can be given
    // back to init.
    fputs(obsim::write_description(state, which, true).c_str(), stdout);
    return 0;
  }

  int set() {
    if (!count_is(5)) return usage("set needs KIND ID FIELD VALUE");
    // The references point into words_, which no handler changes after construction, so they stay
    // valid for the whole call.
    const std::string &kind = words_[1], &id = words_[2], &field = words_[3], &value = words_[4];
    std::string reason;
    // The state field is common to four kinds and is handled first. The value is looked up before
    // the kind, so with both wrong the message is about the state.
    if (field == "state") {
      std::optional<int> state = obsim::component_state_named(value);
      if (!state) return usage("unknown component state '" + value + "'");
      if (kind != "bp" && kind != "nodecard" && kind != "switch" && kind != "wire")
        return usage("unknown component kind '" + kind + "'");
      return outcome("set", obsim::set_component_state(dir_, Origin::kCommand, kind, id, *state, &reason), reason);
    }
    // The flags take exactly the words 0 and 1, and the comparison with "1" turns the word into
    // the bool that is passed on. Another kind with one of these fields falls through to the last
    // line.
    if (kind == "bp" && (field == "sdb" || field == "sdf")) {
      if (value != "0" && value != "1") return usage(field + " takes 0 or 1");
      return outcome("set", obsim::set_bp_flag(dir_, Origin::kCommand, id, field, value == "1", &reason), reason);
    }
    long long io = 0;
    if (kind == "nodecard" && field == "io") {
      // 1024 is accepted and 1025 is not. The bound also keeps the later cast from long long to
      // int free of loss.
      if (!number_word(value, 0, 1024, &io)) return usage("io takes 0 to 1024");
      return outcome("set", obsim::set_nodecard_io(dir_, Origin::kCommand, id, static_cast<int>(io), &reason),
                     reason);
    }
    return usage("cannot set " + field + " of a " + kind);
  }

  int wire() {
    std::string reason;
    // The removal has three words and the addition seven, so the two forms cannot be confused,
    // even for a wire whose id is "add".
    if (words_.size() == 3 && words_[1] == "remove")
      return outcome("wire remove", obsim::remove_wire(dir_, Origin::kCommand, words_[2], &reason), reason);
    if (!(words_.size() == 7 && words_[1] == "add" && words_[3] == "from" && words_[5] == "to"))
      return usage("wire add ID from C:P to C:P, or wire remove ID");
    obsim::Wire wire;
    wire.id = words_[2];
    // The || stops at the first end that cannot be parsed, so `reason` describes that end. A
    // malformed end is bad usage (2), while a well-formed wire that add_wire turns down is a
    // refusal (1).
    if (!obsim::parse_wire_end(words_[4], &wire.from_id, &wire.from_port, &reason) ||
        !obsim::parse_wire_end(words_[6], &wire.to_id, &wire.to_port, &reason))
      return usage(reason);
    return outcome("wire add", obsim::add_wire(dir_, Origin::kCommand, wire, &reason), reason);
  }

  int nodecard() {
    // Five words without the quarter, seven with it; six would be a quarter without its value and
    // gets the usage text.
    if (!((words_.size() == 5 || words_.size() == 7) && words_[1] == "add" && words_[3] == "bp"))
      return usage("nodecard add ID bp BP [quarter q|none]");
    // Stands both when the quarter is left out and when it is given as "none"; a number from 0 to
    // 3 replaces it below.
    int quarter = obsim::kQuarterNone;
    if (words_.size() == 7) {
      long long q = 0;
      if (words_[5] != "quarter") return usage("unknown word '" + words_[5] + "'");
      // The test for "none" comes first, so number_word does not see that word and cannot refuse
      // it.
      if (words_[6] != "none" && !number_word(words_[6], 0, 3, &q)) return usage("quarter takes 0 to 3 or none");
      if (words_[6] != "none") quarter = static_cast<int>(q);
    }
    std::string reason;
    return outcome("nodecard add", obsim::add_nodecard(dir_, Origin::kCommand, words_[2], words_[4], quarter, &reason),
                   reason);
  }

  int partition() {
    if (words_.size() < 3) return usage("partition needs a subcommand and an id");
    // For "partition user add ID U" the third word is the action and not an id, so that branch
    // uses words_[2] to words_[4] directly and leaves `id` alone.
    const std::string &sub = words_[1], &id = words_[2];
    // The subcommand becomes part of the name in the refusal line, as in "qmobsim: partition boot
    // refused: ...".
    std::string command = "partition " + sub, reason;
    if (sub == "define") return define();
    if ((sub == "boot" || sub == "free" || sub == "remove") && count_is(3)) {
      // The enclosing condition admits just boot, free and remove, so the last arm can stand for
      // remove without a test. A fourth word added to that condition would need its own arm here.
      int rc = sub == "boot"   ? obsim::boot_partition(dir_, Origin::kCommand, id, &reason)
               : sub == "free" ? obsim::destroy_partition(dir_, Origin::kCommand, id, &reason)
                               : obsim::remove_partition(dir_, Origin::kCommand, id, &reason);
      return outcome(command, rc, reason);
    }
    if (sub == "state" && count_is(4)) {
      // An unknown state word is bad usage and ends here, before the operation is called; whether
      // the partition exists is left to the operation.
      std::optional<int> state = obsim::partition_state_named(words_[3]);
      if (!state) return usage("unknown partition state '" + words_[3] + "'");
      return outcome(command, obsim::force_partition_state(dir_, Origin::kCommand, id, *state, &reason), reason);
    }
    // With sub "user" and five words, words_[3] is the partition and words_[4] the user. Other
    // actions fall through to "bad partition command".
    if (sub == "user" && count_is(5) && (words_[2] == "add" || words_[2] == "remove")) {
      command += " " + words_[2];
      int rc = words_[2] == "add" ? obsim::add_partition_user(dir_, Origin::kCommand, words_[3], words_[4], &reason)
                                  : obsim::remove_partition_user(dir_, Origin::kCommand, words_[3], words_[4], &reason);
      return outcome(command, rc, reason);
    }
    return usage("bad partition command");
  }

  int define() {
    obsim::State state;
    std::string reason;
    // The machine's boot images are the default images of a definition.
    int rc = obsim::read_state(dir_, &state, &reason);
    // Without a readable state there are no default images, so the command ends as a refusal with
    // the read's code before the definition's words are parsed.
    if (rc != obsim::kDone) return outcome("partition define", rc, reason);
    obsim::Partition partition;
    partition.id = words_[2];
    // Parsing starts at word 3, after "partition define ID". The id is set separately above
    // because the words from there on are the definition's own keys and values.
    if (!obsim::parse_partition_words(words_, 3, state.header, true, &partition, &reason)) return usage(reason);
    // Receives the id from the operation; it is not printed, since the caller named the partition
    // in the command.
    std::string id;
    return outcome("partition define",
                   obsim::define_partition(dir_, Origin::kCommand, partition, false, &id, &reason), reason);
  }

  int job() {
    std::string reason;
    // All three options must be present and in this order. Any other start falls through to the
    // number test below, where "--name" is no number, and ends as "bad job command".
    if (words_.size() == 8 && words_[1] == "start" && words_[2] == "--name" && words_[4] == "--partition" &&
        words_[6] == "--user") {
      int64_t number = 0;
      int rc = obsim::start_job(dir_, Origin::kCommand, words_[3], words_[5], words_[7], &number, &reason);
      // The number alone goes to standard output, on success only, so that a script can read it
      // back for a later `job end`.
      if (rc == obsim::kDone) printf("%lld\n", static_cast<long long>(number));
      return outcome("job start", rc, reason);
    }
    long long number = 0;
    // The size is tested before words_[2] is read. Job numbers start at 1, so 0 and negative words
    // are bad usage.
    if (words_.size() < 3 || !number_word(words_[2], 1, INT64_MAX, &number)) return usage("bad job command");
    std::string state_word;
    // "job end 4" means the state terminated; "job end 4 --state S" and "job state 4 S" name it.
    // All three reach end_job with the state as the one difference.
    if (words_[1] == "end" && count_is(3)) state_word = "terminated";
    else if (words_[1] == "end" && count_is(5) && words_[3] == "--state") state_word = words_[4];
    else if (words_[1] == "state" && count_is(4)) state_word = words_[3];
    else return usage("bad job command");
    std::optional<int> state = obsim::job_state_named(state_word);
    if (!state) return usage("unknown job state '" + state_word + "'");
    return outcome("job " + words_[1], obsim::end_job(dir_, Origin::kCommand, number, *state, &reason), reason);
  }

  int fail() {
    std::string reason;
    // "fail clear" is tested before the words are parsed as a fault; otherwise "clear" would be
    // taken for the operation's name.
    if (count_is(2) && words_[1] == "clear")
      return outcome("fail clear", obsim::clear_faults(dir_, Origin::kCommand, &reason), reason);
    obsim::Fault fault;
    if (!obsim::parse_fault_words(words_, 1, &fault, &reason)) return usage(reason);
    return outcome("fail", obsim::add_fault(dir_, Origin::kCommand, fault, &reason), reason);
  }

  int config() {
    long long seconds = 0;
    // The upper bound is a year of seconds, 86400 * 365 = 31536000, which fits the int that
    // set_delay is given.
    if (!count_is(3) || (words_[1] != "boot_delay" && words_[1] != "free_delay") ||
        !number_word(words_[2], 0, 86400 * 365, &seconds))
      return usage("config boot_delay|free_delay SECONDS");
    std::string reason;
    // The checked word itself goes on as the name of the delay, so the two spellings accepted
    // above must be those that set_delay knows.
    return outcome("config", obsim::set_delay(dir_, Origin::kCommand, words_[1], static_cast<int>(seconds), &reason),
                   reason);
  }

  int journal() {
    if (!count_is(1)) return usage("journal takes no word");
    std::string text, reason;
    int rc = obsim::read_journal(dir_, &text, &reason);
    // On success the text is printed unchanged; on a refusal nothing reaches standard output.
    if (rc != obsim::kDone) return outcome("journal", rc, reason);
    fputs(text.c_str(), stdout);
    return 0;
  }

  std::string dir_;
  Words words_;
};

}  // namespace

int main(int argc, char** argv) {
  Words words(argv + 1, argv + argc);
  std::string dir;
  // --state is recognised as the first word alone; later on the line it is an ordinary word of the
  // command.
  if (!words.empty() && words[0] == "--state") {
    // An empty DIR is refused because an empty path has a meaning of its own:
    // StateDirectory::named takes it as QM_OBSIM_STATE. Without --state, `dir` stays empty for
    // that purpose.
    if (words.size() < 2 || words[1].empty()) return usage("--state needs DIR");
    dir = words[1];
    // Both words go, so that the verb is words[0] again, as Command expects.
    words.erase(words.begin(), words.begin() + 2);
  }
  return Command(dir, words).run();
}
