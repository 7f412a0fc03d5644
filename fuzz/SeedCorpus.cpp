// Writes the seed corpus of every fuzz target: valid records and files made by the project's
// own encoders and writers (and, for the texts, the project's own sample files), a few of each
// kind. Usage: qm_fuzz_seeds <directory>; each target's seeds go to <directory>/<target>/.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "JobRecords.h"
#include "MachineRecords.h"
#include "ObsimDescription.h"
#include "ObjectKinds.h"
#include "ScheddHistory.h"
#include "ScratchDir.h"
#include "qm/ContextRef.h"
#include "qm/FileDesc.h"
#include "qm/Job.h"
#include "qm/JobQueue.h"
#include "qm/ObModel.h"
#include "qm/Status.h"
#include "qm/StatusFile.h"
#include "qm/Stream.h"
#include "qm/UsageFile.h"

namespace {

// Set by main from the command line before the first seed function runs, because seed builds each
// path from it.
std::string root;

// Writes one input file, so seed("element", "job", bytes) gives <root>/element/seed-job; the same
// target and name again replaces the file. The result of mkdir is not looked at: the directory
// exists from a target's second seed on, and a directory that could not be made shows up as a
// failed write, which ends the run with status 1.
void seed(const std::string& target, const std::string& name, const std::string& bytes) {
  std::string dir = root + "/" + target;
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/seed-" + name;
  if (!fuzz_support::write_file(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    fprintf(stderr, "qm_fuzz_seeds: cannot write %s\n", path.c_str());
    exit(1);
  }
}

std::string source_file(const char* relative) { return ScratchDir::read(std::string(QM_SOURCE_DIR) + "/" + relative); }

// The flag goes to the encoder because it decides what the record carries, so one object gives
// different bytes under different flags. A failed encode ends the run, which keeps a partial
// record out of the corpus. The element stays the caller's to release.
std::string element_bytes(Element* element, unsigned int route_flag) {
  machine_test::Record record;
  if (!machine_test::encode(element, record, route_flag)) {
    fprintf(stderr, "qm_fuzz_seeds: an element did not encode\n");
    exit(1);
  }
  return record.text();
}

// The element target's input: the way in, the route flag's sides, the record.
std::string element_input(int way, unsigned int route_flag, Element* element) {
  // Only the top byte of the flag is stored, and the target shifts it back: 0x23000000 is written
  // as 0x23 and read as 0x23 << 24. Bits below the top byte would reach the encoder but not the
  // decoder. Building one-character strings keeps a zero byte, which a C string literal would
  // lose.
  return std::string(1, static_cast<char>(way)) + std::string(1, static_cast<char>(route_flag >> 24)) +
         element_bytes(element, route_flag);
}

// The job is encoded under three flags with way 0, where the decoder makes the object itself. The
// loop then adds one record for each registered kind, with a way byte that has the target make
// that kind first and decode into it.
void element_seeds() {
  ContextRef<Job> job(job_test::make_job({"node1", "node2"}), "seeds");
  seed("element", "job", element_input(0, 0, job.get()));
  seed("element", "job-spool", element_input(0, JobQueue::kRouteFlag, job.get()));
  seed("element", "job-schedd-to-cm", element_input(0, 0x23000000, job.get()));
  const std::vector<int>& kinds = fuzz_kinds::object_kinds();
  // The way byte comes from the position in the list, not from the sub_type: index 0 gives byte 1,
  // and the target undoes it with (way - 1) % size. Byte 0 thus stays free for the other way in.
  // The sub_type appears only in the seed's name, so a change in the list shifts what older seeds
  // select.
  for (size_t i = 0; i < kinds.size(); ++i) {
    Context* object = Context::allocate_context(kinds[i]);
    object->get_ref("seeds");
    seed("element", std::string("kind-") + std::to_string(kinds[i]),
         element_input(fuzz_kinds::kind_byte(static_cast<int>(i)), 0, object));
    object->rel_ref("seeds");
  }
  Element* number = Element::allocate_int(42);
  seed("element", "int", element_input(0, 0, number));
  // The integer was never given a reference, so it ends with deallocate and not with rel_ref as
  // the objects above do.
  number->deallocate();
}

// Records written by a record stream into a file, read back as the bytes a peer sends.
void record_stream_seeds() {
  std::string path = fuzz_support::scratch() + "/records";
  FileDesc* file = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file == nullptr) exit(1);
  {
    // Four records follow, each closed by endofrecord(1): three integers, one long byte block, a
    // text with a time, and a name and time followed by a whole job.
    QmStream out(file);
    out.encode();
    int words[] = {0x514D4C31, 131, 7};
    for (int& word : words) out.route(word);
    out.endofrecord(1);
    std::string big(5000, 'q');  // a record of several fragments
    datum bytes = {big.data(), static_cast<int>(big.size())};
    out.route(&bytes);
    out.endofrecord(1);
    string text("node1.fuzz.example");
    long long when = 1700000000;
    out.route(text);
    out.route(when);
    out.endofrecord(1);
    ContextRef<Job> job(job_test::make_job(), "seeds");
    string name("job");
    out.route(name);
    out.route(when);
    // The job is passed as an Element* const, so overload choice sees the base type, and route
    // cannot bind it to a reference that would let it replace the pointer.
    Element* const sent = job.get();
    out.route(sent);
    out.endofrecord(1);
  }
  // Read only after the block above has destroyed the stream, so anything it still writes at its
  // end is in the file.
  seed("record_stream", "records", ScratchDir::read(path));
}

// Sample files are stored exactly as read, next to short texts that pack many forms of the syntax
// into one input.
void text_seeds() {
  seed("config_file", "scratch-cluster", source_file("tests/e2e/templates/Qmill_config.in"));
  // MASTER_LOG needs LOG expanded, giving /var/qmill/log/MasterLog, and the machine list runs over
  // a backslash onto a second line. No ADMIN_FILE line is needed, as the target puts its own in
  // front of the input.
  seed("config_file", "expansions",
       "LOG = /var/qmill/log\nMASTER_LOG = $(LOG)/MasterLog\nMAX_STARTERS = 4\nSTART = (Memory > 64) && "
       "(LoadAvg < 1.5)\nCENTRAL_MANAGER_LIST = cm1 cm2 \\\n  cm3\nMACHINE_UPDATE_INTERVAL = 300\n");
  seed("admin_file", "scratch-cluster", source_file("tests/e2e/templates/Qmill_admin.in"));
  // The stanzas refer to one another by name (alice to batch and physics), and the machine's class
  // list holds batch twice to cover a repeated entry.
  seed("admin_file", "sections",
       "default: type = machine\n  max_starters = 2\n"
       "[machine $(host)]\ncentral_manager = true\nschedd_host = true\nclass = batch batch small\n"
       "[class batch]\ncpu_limit = 1:00:00\ndata_limit = 1gb\nwall_clock_limit = 2:00:00, 1:30:00\n"
       "[class small]\npriority = 10\ninclude_users = alice bob\n"
       "[group physics]\npriority = 5\n[user alice]\ndefault_class = batch\ndefault_group = physics\n"
       "[feature fast]\n[pool 1]\n");
  seed("job_command_file", "demo", source_file("scripts/demo-job.cmd"));
  // Covers a value continued onto a second directive line and two queue directives with a
  // dependency set between them.
  seed("job_command_file", "keywords",
       "#!/bin/sh\n# @ job_name = keywords\n# @ executable = /bin/echo\n# @ arguments = a \\\n# @ b\n"
       "# @ class = batch\n# @ group = physics\n# @ requirements = (Memory > 64) && (Arch == \"x86_64\")\n"
       "# @ preferences = Memory\n# @ cpu_limit = 10:00, 5:00\n# @ resources = ConsumableCpus(1)\n"
       "# @ node = 1\n# @ tasks_per_node = 2\n# @ notification = never\n# @ hold = user\n# @ queue\n"
       "# @ dependency = (keywords == 0)\n# @ queue\n");
  // Each text keeps its "NAME =" part because the target hands the whole input to scan. With the
  // target's attributes, Memory 2048 and LoadAvg 0.25, START holds: 2048 > 64 and 0.25 < 1.5.
  const char* expressions[] = {
      "START = (Memory > 64) && (LoadAvg < 1.5)",
      "SUSPEND = LoadAvg > 2.0 || Disk < 1000",
      "REQ = Feature == \"gpu\" && Arch != \"ppc\"",
      "RANK = Memory * 2 + (Disk / 1024) - -3",
      "SET = Feature == { \"fast\" \"gpu\" , 3 }",
      "CODE = (T && !F) == CC_REMOVED || CC_NOTRUN",
  };
  // Names are positions, seed-0 to seed-5, so an expression added in the middle renames those
  // after it.
  int n = 0;
  for (const char* text : expressions) seed("expression", std::to_string(n++), text);
}

void spool_seeds() {
  ContextRef<Job> job(job_test::make_job(), "seeds");
  // Matches the target, which stores its input under the key "J1" and fetches job 1.
  job->setNumber(1);
  // The bare record, without the two leading bytes of an element seed, since the queue target
  // stores its whole input as the record.
  seed("job_queue", "job", element_bytes(job.get(), JobQueue::kRouteFlag));
  std::string history = fuzz_support::scratch() + "/history";
  ScheddHistory::append(string(history.c_str()), job.get());
  // The second append makes the reader go on past a first record. The scratch directory is this
  // process's own, so the file holds just these two.
  ScheddHistory::append(string(history.c_str()), job.get());
  seed("history", "two-jobs", ScratchDir::read(history));
}

// Both files are made for the same step in the scratch directory, and each is read back under the
// name its own object reports.
void step_file_seeds() {
  const std::string& dir = fuzz_support::scratch();
  const char* step_id = "node1.fuzz.example.7.0";
  StatusFile::install_status_hooks();
  StatusFile file(string(dir.c_str()), string(step_id));
  file.create();
  file.save(StatusFile::CLASS_NAME, string("batch"));
  file.save(StatusFile::SCHEDD_HOST, string("node1.fuzz.example"));
  file.save(StatusFile::OWNER_UID, 1001);
  // The LL suffix makes the value a long long, whereas OWNER_UID and INITIATOR_COUNT pass an int;
  // the argument's type decides which form of save is used, so keep the suffix.
  file.save(StatusFile::CPU_HARD_LIMIT, 3600LL);
  file.save(StatusFile::INITIATOR_COUNT, 2);
  file.save(StatusFile::DISPATCH_TIME, 1700000000LL);
  RusageBlock block;
  file.save(StatusFile::JOB_USAGE, block);
  ContextRef<Status> status(new Status, "seeds");
  status->setStatusFile(&file);
  // The code, the message and its level are filled in before state() is called, so that call finds
  // them set while the file is attached. The two lists get one entry each and stay in step.
  status->code = Status::RUNNING;
  status->messages.insert(string("started"));
  status->message_levels.insert(1);
  status->state(Status::RUNNING);
  // Detached so that the status does not keep a pointer to a local object.
  status->setStatusFile(nullptr);
  // The leading byte tells the two kinds of file apart, 0 for status and 1 for usage. It is built
  // by count because the literal "\0" would append nothing.
  seed("step_files", "status", std::string(1, '\0') + ScratchDir::read(file.fileName().chars()));

  ContextRef<DispatchUsage> usage(new DispatchUsage, "seeds");
  UsageFile usage_file(string(dir.c_str()), string(step_id));
  usage_file.fileWrite(*usage);
  seed("step_files", "usage", std::string(1, '\1') + ScratchDir::read(usage_file.fileName().chars()));
}

}  // namespace

// The simulated control system: its fixtures and a description with every kind of line as
// descriptions; states written by its own writer from them.
void obsim_seeds() {
  const char* fixtures[] = {"torus-1x1x1",  "torus-2x2x2",        "torus-4x2x2-order", "torus-8x1x1-split",
                            "torus-8x1x1-nosplit", "torus-12x1x1", "torus-2x2x2-bpwire", "torus-2x2x2-xdim"};
  // Later lines use names that earlier ones set: base partition 1 0 0 is renamed BPX, and the
  // nodecard and partition lines then call it that. The id DUP is given to a card of BPX and to
  // one added under R000, which covers a repeated id.
  const std::string every_line =
      "machine 2 2 1\nmachine_id \"SIM ONE\"\nbp_size 4 4 8\nnodecards 8\nio_nodes 2\n"
      "boot_images a.img b.img c.img d.img\ncabling Z none\ncable_order X 1 0\n"
      "bp 1 0 0 id BPX location 7 7 7 state down sdb 1\nnodecard BPX 2 id DUP state error io 3 quarter none\n"
      "nodecard_add DUP bp R000 quarter 2 io 4\nswitch Y_R000 state down\nwire X_R000:2-X_R100:3 state error\n"
      "nowire R010:0-X_R010:0\nwire_add odd from R000:2 to Y_R110:5 state down\nnobp 1 1 0\nnoswitch Z_R010\n"
      "partition P1 owner alice desc \"Quarrymill Partition\" connection torus state ready mode 2 users bob "
      "bps R000,BPX since 1000\nsetting P1 X_R000 2 0\n"
      "partition S1 owner bob desc d connection mesh state configuring small 1 bps R010 nodecards R010-N01\n"
      "job 4 name \"job one\" partition P1 state running user bob\njob 9 name j partition \"\" state nav\n"
      "boot_delay 3\nfree_delay 2\nfail rm_get_data count 0 rc 9 field 12 match R000\n"
      "next_partition 7\nnext_job 10\n";
  for (const char* name : fixtures) {
    std::string text = source_file((std::string("standin/ctlsys/fixtures/") + name + ".obsim").c_str());
    seed("obsim_description", name, text);
    obsim::State state;
    std::string error;
    // Every fixture must parse, even those that give no state seed, so a fixture the parser
    // rejects stops the run with its message.
    if (!obsim::parse_description(text, name, &state, &error)) {
      fprintf(stderr, "qm_fuzz_seeds: %s\n", error.c_str());
      exit(1);
    }
    if (std::string(name) == "torus-2x2x2" || std::string(name) == "torus-1x1x1")
      seed("obsim_state", name, obsim::write_description(state, obsim::Section::kAll, false));
  }
  seed("obsim_description", "every-line", every_line);
  obsim::State state;
  std::string error;
  if (!obsim::parse_description(every_line, "every-line", &state, &error)) {
    fprintf(stderr, "qm_fuzz_seeds: %s\n", error.c_str());
    exit(1);
  }
  seed("obsim_state", "every-line", obsim::write_description(state, obsim::Section::kAll, false));
  // Not parsed here, unlike the texts above: its setting names a partition P that no line
  // declares.
  seed("obsim_description", "bad-line", "machine 1 1 1\nsetting P X_R000 2 0\n");
}

// The torus query's reply as a client receives it: the simulator's torus-2x2x2 as the central
// manager's query model holds it (every base partition with its node cards, switches, wires),
// routed; and the same model restricted to two base partitions.
void ob_machine_seeds() {
  obsim::State state;
  std::string error;
  if (!obsim::parse_description(source_file("standin/ctlsys/fixtures/torus-2x2x2.obsim"), "torus-2x2x2", &state,
                                &error)) {
    fprintf(stderr, "qm_fuzz_seeds: %s\n", error.c_str());
    exit(1);
  }
  ObMachine* model = new ObMachine("ob_query_machine.lock");
  model->get_ref("seeds");
  model->machineId = state.header.machine_id.c_str();
  model->bpSize = Size3D{state.header.bp_size[0], state.header.bp_size[1], state.header.bp_size[2]};
  model->machineSize = Size3D{state.header.sides[0], state.header.sides[1], state.header.sides[2]};
  // A constant and not the clock, so this field is the same in every run.
  model->lastUpdate = 1798400000;
  model->totalObSteps = 1;
  for (const obsim::BasePartition& from : state.bps) {
    auto* bp = new ObBP;
    bp->id = from.id.c_str();
    bp->basePartitionState(from.state);
    bp->rm_loc = bp->loc = Size3D{from.location[0], from.location[1], from.location[2]};
    for (const obsim::NodeCard& card_from : from.nodecards) {
      auto* card = new ObNodeCard;
      card->id = card_from.id.c_str();
      // Cards are nested under their base partition and also carry its id. Switches and wires sit
      // in lists of the whole model, tied to their components by id alone.
      card->bpId = bp->id;
      card->obNodeCardState(card_from.state);
      card->obNodeCardQuarter(card_from.quarter);
      card->ioNodes = card_from.io_nodes;
      bp->nodeCards.insert_last(card);
    }
    model->bpList.insert_last(bp);
  }
  for (const obsim::Switch& from : state.switches) {
    auto* a_switch = new ObSwitch;
    a_switch->id = from.id.c_str();
    a_switch->bpId = from.bp_id.c_str();
    a_switch->obSwitchState(from.state);
    a_switch->obSwitchDimension(from.dimension);
    model->switchList.insert_last(a_switch);
  }
  for (const obsim::Wire& from : state.wires) {
    auto* wire = new ObWire;
    wire->id = from.id.c_str();
    wire->fromComponentId = from.from_id.c_str();
    wire->fromPort = rm_to_ObPort_t(from.from_port);
    wire->toComponentId = from.to_id.c_str();
    wire->toPort = rm_to_ObPort_t(from.to_port);
    wire->obWireState(from.state);
    model->wireList.insert_last(wire);
  }
  // Captures the model by reference, so each call encodes it as it stands then: first whole, later
  // with the restriction on.
  auto routed = [&] {
    datum buffer = {nullptr, 0};
    {
      QmStream stream(&buffer, NetStream::ENCODE);
      if (!model->routeFastPath(stream)) {
        fprintf(stderr, "qm_fuzz_seeds: the torus model did not route\n");
        exit(1);
      }
    }
    // Copied by length, since a record may hold zero bytes, and only after the stream's block has
    // ended. The copy must come before the free of the buffer.
    std::string bytes(buffer.dptr, static_cast<size_t>(buffer.dsize));
    free(buffer.dptr);
    return bytes;
  };
  seed("ob_machine", "torus-2x2x2", routed());
  Vector<string> names;
  names.insert("R000");
  names.insert("R011");
  // The model is given a pointer to names, which therefore has to live until the routed() call
  // below is done.
  model->enableBPRoute(&names);
  seed("ob_machine", "torus-2x2x2-two-bps", routed());
  model->rel_ref("seeds");
}

// Returns 2 for a wrong argument count; a seed function that fails exits with 1 and leaves the
// seeds already written in place.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qm_fuzz_seeds <directory>\n");
    return 2;
  }
  fuzz_support::quiet_log();
  root = argv[1];
  mkdir(root.c_str(), 0755);
  element_seeds();
  record_stream_seeds();
  text_seeds();
  spool_seeds();
  step_file_seeds();
  obsim_seeds();
  ob_machine_seeds();
  return 0;
}
