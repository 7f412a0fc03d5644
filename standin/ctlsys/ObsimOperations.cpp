/*
 * Carries out operations on the simulated control system kept under a directory: partitions, jobs,
 * components, wires, faults and delays. An operation that edits the existing state passes a
 * function to the local `change` helper, which finds the StateDirectory and has it run that
 * function on a State and a Change. The function names itself in `change.operation` and
 * `change.details`, checks its input, then edits the State and sets `change.store`. Refusals come
 * before the first edit, so a refused operation leaves the State as it was and `store` unset.
 * Reading, initialising and fetching the journal go to the StateDirectory directly.
 */
#include "ObsimOperations.h"

#include <ctime>
#include <functional>
#include <set>

#include "ObsimDescription.h"

namespace obsim {

namespace {

using Run = std::function<int(State&, Change&)>;

// The way in for operations that edit the state. `reason` is cleared first, so text left from an
// earlier call cannot pass for this one's; the functions passed as `run` write their refusals into
// the same string. A directory that cannot be resolved gives kNoState and `run` is not called.
int change(const std::string& dir, Origin origin, std::string* reason, const Run& run) {
  reason->clear();
  StateDirectory* directory = StateDirectory::named(dir, reason);
  if (!directory) return kNoState;
  return directory->change(origin, run, reason);
}

// Sets the reason and hands back `rc`, so that a check can refuse in a single return statement.
int refuse(std::string* reason, int rc, const std::string& text) {
  *reason = text;
  return rc;
}

std::string value_word(const std::string& value) { return quoted_word(value); }

// Quotes the value only where `quoted_word` asks for it: owner `ann` gives `owner=ann`, while an
// empty id gives `id=""`.
std::string pair(const std::string& key, const std::string& value) { return key + "=" + value_word(value); }

// The comma depends on the text so far, not on the position: {"a", "b"} gives "a,b" and an empty
// list gives "". Splitting the text again is unambiguous only because ids that pass `writable_id`
// hold no comma and are not empty.
std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// Single quotes for messages to people; the words of the journal details go through `value_word`
// instead.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Null when there is no such partition. The pointer leads into the map entry itself, so edits
// through it change the State; it must not be used once that entry is erased.
Partition* partition_named(State& state, const std::string& id) {
  auto found = state.partitions.find(id);
  return found == state.partitions.end() ? nullptr : &found->second;
}

// A setting joins two ports of one switch, and each needs a wire in the right direction: `to_port`
// one that starts there, `from_port` one that ends there. For S/1/0 some wire must have its from
// end at S:1 and some wire its to end at S:0. A wire at the port but in the other direction does
// not count.
bool has_wire_at(const State& state, const Setting& setting) {
  bool out = false, in = false;
  for (const auto& wire : state.wires) {
    out = out || (wire.from_id == setting.switch_id && wire.from_port == setting.to_port);
    in = in || (wire.to_id == setting.switch_id && wire.to_port == setting.from_port);
  }
  return out && in;
}

// kDone, or kInvalidArgument with the reason the definition breaks.
int check_definition(const State& state, const Partition& partition, std::string* reason) {
  // These form checks keep the state writable: owner, users and images are written as bare ids,
  // while the description may hold blanks but nothing that would break its quotes.
  if (partition.owner.empty() || !writable_id(partition.owner))
    return refuse(reason, kInvalidArgument, "the owner " + quoted(partition.owner) + " is not a user name");
  if (!writable_word(partition.description))
    return refuse(reason, kInvalidArgument, "the description holds a double quote or a control character");
  if (partition.connection != kConnectionMesh && partition.connection != kConnectionTorus)
    return refuse(reason, kInvalidArgument, "unknown connection " + std::to_string(partition.connection));
  if (partition.mode < 0) return refuse(reason, kInvalidArgument, "mode " + std::to_string(partition.mode));
  for (const auto& user : partition.users)
    if (!writable_id(user)) return refuse(reason, kInvalidArgument, quoted(user) + " is not a user name");
  for (const auto& image : partition.images)
    if (!writable_id(image)) return refuse(reason, kInvalidArgument, quoted(image) + " is not a boot image");
  if (partition.bps.empty()) return refuse(reason, kInvalidArgument, "no base partition");
  // Later steps rely on this: the small branch below dereferences the result of `bp_with_id`
  // without a test of its own.
  for (const auto& bp : partition.bps)
    if (!state.bp_with_id(bp)) return refuse(reason, kInvalidArgument, "no base partition " + quoted(bp));
  // Small and large partitions exclude each other's parts. A small one is some node cards of a
  // single base partition and has no switch settings; a large one is whole base partitions, with
  // settings optional and node cards forbidden.
  if (partition.small) {
    if (partition.bps.size() != 1)
      return refuse(reason, kInvalidArgument, "a small partition has exactly one base partition");
    if (partition.nodecards.empty()) return refuse(reason, kInvalidArgument, "a small partition needs node cards");
    if (!partition.settings.empty()) return refuse(reason, kInvalidArgument, "a small partition has no settings");
    const BasePartition* bp = state.bp_with_id(partition.bps[0]);
    // A card must belong to the partition's own base partition; a card of that name elsewhere in
    // the machine is not enough.
    for (const auto& card_id : partition.nodecards) {
      bool known = false;
      for (const auto& card : bp->nodecards) known = known || card.id == card_id;
      if (!known) return refuse(reason, kInvalidArgument, "no node card " + quoted(card_id) + " in " + bp->id);
    }
    return kDone;
  }
  if (!partition.nodecards.empty()) return refuse(reason, kInvalidArgument, "a large partition has no node cards");
  for (const auto& setting : partition.settings) {
    if (!state.switch_with_id(setting.switch_id))
      return refuse(reason, kInvalidArgument, "no switch " + quoted(setting.switch_id));
    // The range test comes first so that ports outside 0 to kPortCount - 1 are refused without a
    // search of the wires. The message is the same in both cases.
    if (setting.to_port < 0 || setting.to_port >= kPortCount || setting.from_port < 0 ||
        setting.from_port >= kPortCount || !has_wire_at(state, setting))
      return refuse(reason, kInvalidArgument,
                    "no wires at ports " + std::to_string(setting.to_port) + " and " +
                        std::to_string(setting.from_port) + " of switch " + setting.switch_id);
  }
  return kDone;
}

// The text for `change.details`. The id is a parameter of its own because it can differ from
// `partition.id`: `define_partition` passes "" while a generated name is not yet known.
std::string definition_details(const std::string& id, const Partition& partition) {
  std::vector<std::string> settings;
  // Each setting becomes SWITCH/TO/FROM, the form the `settings` word of the command takes: switch
  // S with to_port 1 and from_port 0 gives S/1/0.
  for (const auto& setting : partition.settings)
    settings.push_back(setting.switch_id + "/" + std::to_string(setting.to_port) + "/" +
                       std::to_string(setting.from_port));
  return pair("id", id) + " " + pair("owner", partition.owner) + " desc=\"" + partition.description + "\" " +
         "connection=" + (partition.connection == kConnectionTorus ? "torus" : "mesh") +
         " mode=" + std::to_string(partition.mode) + " small=" + (partition.small ? "1" : "0") + " " +
         pair("images", join({partition.images.begin(), partition.images.end()})) + " " +
         pair("bps", join(partition.bps)) + " " + pair("nodecards", join(partition.nodecards)) + " " +
         pair("settings", join(settings));
}

// The first component a partition needs up that is not: "" when all are.
std::string component_not_up(const State& state, const Partition& partition) {
  // For a small partition only its listed node cards count. The state of the base partition around
  // them is not looked at, nor are wires and switches.
  if (partition.small) {
    for (const auto& bp_id : partition.bps) {
      const BasePartition* bp = state.bp_with_id(bp_id);
      // An id the machine does not know is passed over, here and below, so "" means that no known
      // component is down, not that all of them exist.
      if (!bp) continue;
      for (const auto& card : bp->nodecards)
        for (const auto& card_id : partition.nodecards)
          if (card.id == card_id && card.state != kUp) return "node card " + card.id;
    }
    return "";
  }
  // The order decides which component the caller names when several are down: base partitions,
  // then wires, then switches. If a base partition and a wire are both down, the base partition is
  // reported.
  for (const auto& bp_id : partition.bps) {
    const BasePartition* bp = state.bp_with_id(bp_id);
    if (bp && bp->state != kUp) return "base partition " + bp->id;
  }
  for (const Wire* wire : partition_wires(state, partition))
    if (wire->state != kUp) return "wire " + wire->id;
  // Only switches that the settings name are checked; a partition without settings needs no switch
  // up.
  for (const auto& setting : partition.settings) {
    const Switch* sw = state.switch_with_id(setting.switch_id);
    if (sw && sw->state != kUp) return "switch " + sw->id;
  }
  return "";
}

// Selects the jobs that `destroy_partition` kills. The test is on numeric ranges, both ends
// included, so it depends on the numbering of the job states: adding or reordering states means
// looking at these bounds again. A negative state counts as finished.
bool job_unfinished(int state) { return (state >= 0 && state <= kJobRunning) || (state >= 6 && state <= 10); }

}  // namespace

// Does not go through `change`: there is no operation to describe and nothing to store. `*state`
// is of use only when the result is kDone.
int read_state(const std::string& dir, State* state, std::string* reason) {
  reason->clear();
  StateDirectory* directory = StateDirectory::named(dir, reason);
  if (!directory) return kNoState;
  return directory->read(state, reason);
}

// Passes the whole given state on as it is; the checks that the other operations make on single
// parts are not applied here.
int init_state(const std::string& dir, Origin origin, const State& state, std::string* reason) {
  reason->clear();
  StateDirectory* directory = StateDirectory::named(dir, reason);
  if (!directory) return kNoState;
  return directory->init(origin, state, reason);
}

int read_journal(const std::string& dir, std::string* text, std::string* reason) {
  reason->clear();
  StateDirectory* directory = StateDirectory::named(dir, reason);
  if (!directory) return kNoState;
  return directory->read_journal(text, reason);
}

// With `name_it` the id in `wanted` is ignored and a free one is generated; otherwise `wanted.id`
// must be a valid id not yet in use. `*id` is set only once all checks have passed.
int define_partition(const std::string& dir, Origin origin, const Partition& wanted, bool name_it, std::string* id,
                     std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "partition_define";
    // Filled in before any check so that a refused definition is described too. The id stays empty
    // while a name has yet to be generated, and the details are built again below when it is
    // known.
    change.details = definition_details(name_it ? "" : wanted.id, wanted);
    if (!name_it && !writable_id(wanted.id))
      return refuse(reason, kInvalidArgument, quoted(wanted.id) + " is not a partition id");
    int rc = check_definition(state, wanted, reason);
    if (rc != kDone) return rc;
    Partition partition = wanted;
    if (name_it) {
      // Skips names already taken, since a partition may have been defined by hand under a name of
      // this form. With next_partition 3 and QMP3 and QMP4 present, the new one is QMP5 and
      // next_partition becomes 6. Storing the counter keeps a name from being generated again
      // after its partition is removed.
      int64_t n = state.next_partition;
      while (state.partitions.count("QMP" + std::to_string(n))) n++;
      partition.id = "QMP" + std::to_string(n);
      state.next_partition = n + 1;
    } else if (state.partitions.count(partition.id)) {
      return refuse(reason, kIncompatibleState, "partition " + quoted(partition.id) + " exists");
    }
    change.details = definition_details(partition.id, partition);
    // A new partition starts out free, whatever state and time the caller left in `wanted`.
    partition.state = kPartitionFree;
    partition.since = time(nullptr);
    *id = partition.id;
    state.partitions[partition.id] = partition;
    change.store = true;
    // Each return of a lambda without a declared return type must have the same type. The cast
    // gives kDone the int that `refuse` returns; the other operations do the same.
    return static_cast<int>(kDone);
  });
}

// Takes a free partition to configuring, not to ready. It is refused in this order: not free, a
// component down, a component held by another partition. Definitions may overlap, as
// `define_partition` does not compare them; the conflict is found only here.
int boot_partition(const std::string& dir, Origin origin, const std::string& id, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "partition_boot";
    change.details = pair("id", id);
    Partition* partition = partition_named(state, id);
    if (!partition) return refuse(reason, kNotFound, "no partition " + quoted(id));
    if (partition->state != kPartitionFree)
      return refuse(reason, kIncompatibleState,
                    "partition " + quoted(id) + " is " + partition_state_name(partition->state) + ", not free");
    std::string down = component_not_up(state, *partition);
    if (!down.empty()) return refuse(reason, kIncompatibleState, down + " is not up");
    // `components_used` gives string keys, so components of different kinds are compared in one
    // set.
    std::vector<std::string> wanted = components_used(state, *partition);
    std::set<std::string> wanted_set(wanted.begin(), wanted.end());
    for (const auto& [other_id, other] : state.partitions) {
      // The partition itself is skipped, and so are those whose state holds no components: two
      // partitions over the same base partition may both exist as long as only one of them holds
      // it.
      if (other_id == id || !holds_components(other.state)) continue;
      for (const auto& key : components_used(state, other))
        if (wanted_set.count(key))
          return refuse(reason, kConflict, key.substr(key.find(':') + 1) + " is used by partition " + quoted(other_id));
    }
    partition->state = kPartitionConfiguring;
    partition->since = time(nullptr);
    // Runs after state and time are set, because it works on the State as it now stands. It gets
    // the moment the transition began, so no waiting time has passed yet.
    apply_delays(state, partition->since);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// Starts the release of a partition; its entry and definition stay, and `remove_partition` is what
// deletes them.
int destroy_partition(const std::string& dir, Origin origin, const std::string& id, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "partition_free";
    change.details = pair("id", id);
    Partition* partition = partition_named(state, id);
    if (!partition) return refuse(reason, kNotFound, "no partition " + quoted(id));
    // A range test that relies on the order of the partition states: everything numbered from
    // configuring to busy can be freed, anything else is refused.
    if (partition->state < kPartitionConfiguring || partition->state > kPartitionBusy)
      return refuse(reason, kIncompatibleState,
                    "partition " + quoted(id) + " is " + partition_state_name(partition->state));
    partition->state = kPartitionDeallocating;
    partition->since = time(nullptr);
    // Killing the jobs in the same change means that no stored state shows a partition being
    // released with an unfinished job on it. Finished jobs keep the state they ended with.
    for (auto& [number, job] : state.jobs)
      if (job.partition == id && job_unfinished(job.state)) job.state = kJobKilled;
    apply_delays(state, partition->since);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// Accepts only free or error, so a partition in use has to be freed first. Jobs that ran on it
// stay in the state and still carry its id.
int remove_partition(const std::string& dir, Origin origin, const std::string& id, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "partition_remove";
    change.details = pair("id", id);
    Partition* partition = partition_named(state, id);
    if (!partition) return refuse(reason, kNotFound, "no partition " + quoted(id));
    if (partition->state != kPartitionFree && partition->state != kPartitionError)
      return refuse(reason, kIncompatibleState,
                    "partition " + quoted(id) + " is " + partition_state_name(partition->state));
    // `partition` points into the erased entry and must not be used after this.
    state.partitions.erase(id);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

int add_partition_user(const std::string& dir, Origin origin, const std::string& id, const std::string& user,
                       std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "partition_user_add";
    change.details = pair("id", id) + " " + pair("user", user);
    Partition* partition = partition_named(state, id);
    if (!partition) return refuse(reason, kNotFound, "no partition " + quoted(id));
    if (!writable_id(user)) return refuse(reason, kInvalidArgument, quoted(user) + " is not a user name");
    // Adding a listed user again succeeds but leaves `store` unset, as nothing changed. The list
    // therefore gains no duplicates here.
    for (const auto& listed : partition->users)
      if (listed == user) return static_cast<int>(kDone);
    partition->users.push_back(user);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

int remove_partition_user(const std::string& dir, Origin origin, const std::string& id, const std::string& user,
                          std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "partition_user_remove";
    change.details = pair("id", id) + " " + pair("user", user);
    Partition* partition = partition_named(state, id);
    if (!partition) return refuse(reason, kNotFound, "no partition " + quoted(id));
    for (auto listed = partition->users.begin(); listed != partition->users.end(); ++listed)
      if (*listed == user) {
        // Erasing invalidates the iterator, so the function has to return at once instead of going
        // on with the loop. Unlike adding twice, removing a user who is not listed is an error.
        partition->users.erase(listed);
        change.store = true;
        return static_cast<int>(kDone);
      }
    return refuse(reason, kNotFound, quoted(user) + " is not a user of partition " + quoted(id));
  });
}

// Sets a state directly, without the checks and side effects of boot and free: the current state,
// component states and conflicts are not looked at, no job is killed and `apply_delays` is not
// called.
int force_partition_state(const std::string& dir, Origin origin, const std::string& id, int wanted,
                          std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "partition_state";
    change.details = pair("id", id) + " state=" + partition_state_name(wanted);
    Partition* partition = partition_named(state, id);
    if (!partition) return refuse(reason, kNotFound, "no partition " + quoted(id));
    if (wanted < 0 || wanted >= kPartitionStateCount)
      return refuse(reason, kInvalidArgument, "no partition state " + std::to_string(wanted));
    partition->state = wanted;
    // Restarts the time in the state, even when the forced state equals the current one.
    partition->since = time(nullptr);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// Starts a job on a ready partition for its owner or a listed user; the job is running from the
// start. The partition's own state is not changed here. `*number` is set only when all checks have
// passed.
int start_job(const std::string& dir, Origin origin, const std::string& name, const std::string& partition_id,
              const std::string& user, int64_t* number, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "job_start";
    change.details = pair("name", name) + " " + pair("partition", partition_id) + " " + pair("user", user);
    // Name and user need only be writable as words, so blanks are allowed, unlike in ids.
    if (!writable_word(name) || !writable_word(user))
      return refuse(reason, kInvalidArgument, "a double quote or a control character in the name or user");
    Partition* partition = partition_named(state, partition_id);
    if (!partition) return refuse(reason, kNotFound, "no partition " + quoted(partition_id));
    if (partition->state != kPartitionReady)
      return refuse(reason, kIncompatibleState,
                    "partition " + quoted(partition_id) + " is " + partition_state_name(partition->state));
    // The owner may run jobs without being in the list of users. With owner `ann` and users
    // {`bob`}, both may start a job and `eve` gets kConflict.
    bool allowed = user == partition->owner;
    for (const auto& listed : partition->users) allowed = allowed || listed == user;
    if (!allowed) return refuse(reason, kConflict, quoted(user) + " may not use partition " + quoted(partition_id));
    Job job;
    // The counter moves on with each job and is not set back when one ends. With next_job 7 this
    // job is 7 and the next is 8.
    job.number = state.next_job++;
    job.name = name;
    job.partition = partition_id;
    job.state = kJobRunning;
    job.user = user;
    state.jobs[job.number] = job;
    *number = job.number;
    // The number is appended only now because it does not exist when the details are first
    // written; a refused start therefore has none.
    change.details += " number=" + std::to_string(job.number);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// Sets the job to `wanted`, which may be any valid job state, whatever the job's present state.
// The entry stays in the state, so the job can still be found by its number.
int end_job(const std::string& dir, Origin origin, int64_t number, int wanted, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "job_end";
    change.details = "number=" + std::to_string(number) + " state=" + job_state_name(wanted);
    auto job = state.jobs.find(number);
    if (job == state.jobs.end()) return refuse(reason, kNotFound, "no job " + std::to_string(number));
    if (wanted < 0 || wanted >= kJobStateCount)
      return refuse(reason, kInvalidArgument, "no job state " + std::to_string(wanted));
    job->second.state = wanted;
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// For callers that want only the code: the origin is fixed to kApi and the reason text is dropped.
int start_job(const std::string& dir, const std::string& name, const std::string& partition, const std::string& user,
              int64_t* number) {
  std::string reason;
  return start_job(dir, Origin::kApi, name, partition, user, number, &reason);
}

int end_job(const std::string& dir, int64_t number, int state) {
  std::string reason;
  return end_job(dir, Origin::kApi, number, state, &reason);
}

// Sets the state of one kind of component. Setting the state it already has still counts as a
// change and is stored; kNotFound means that no component of that kind has the id.
int set_component_state(const std::string& dir, Origin origin, const std::string& kind, const std::string& id,
                        int wanted, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "set";
    change.details = "kind=" + kind + " " + pair("id", id) + " state=" + component_state_name(wanted);
    // Relies on kUp being the lowest and kError the highest component state.
    if (wanted < kUp || wanted > kError)
      return refuse(reason, kInvalidArgument, "no component state " + std::to_string(wanted));
    int changed = 0;
    if (kind == "bp") {
      // The comma operator keeps assignment and count in one statement, so both depend on the
      // `if`. The other kinds use the same form.
      if (BasePartition* bp = state.bp_with_id(id)) bp->state = wanted, changed++;
    } else if (kind == "nodecard") {
      // Node cards are stored inside their base partitions, so the search goes through all of them
      // and sets each card with this id.
      for (auto& bp : state.bps)
        for (auto& card : bp.nodecards)
          if (card.id == id) card.state = wanted, changed++;
    } else if (kind == "switch") {
      if (Switch* sw = state.switch_with_id(id)) sw->state = wanted, changed++;
    } else if (kind == "wire") {
      if (Wire* wire = state.wire_with_id(id)) wire->state = wanted, changed++;
    } else {
      return refuse(reason, kInvalidArgument, "unknown component kind " + quoted(kind));
    }
    if (changed == 0) return refuse(reason, kNotFound, "no " + kind + " " + quoted(id));
    change.store = true;
    return static_cast<int>(kDone);
  });
}

int set_bp_flag(const std::string& dir, Origin origin, const std::string& id, const std::string& flag, bool value,
                std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "set";
    change.details = "kind=bp " + pair("id", id) + " " + flag + "=" + (value ? "1" : "0");
    // Must come before the assignment below, which takes any flag other than "sdb" to mean `sdf`.
    if (flag != "sdb" && flag != "sdf") return refuse(reason, kInvalidArgument, "unknown flag " + quoted(flag));
    BasePartition* bp = state.bp_with_id(id);
    if (!bp) return refuse(reason, kNotFound, "no bp " + quoted(id));
    (flag == "sdb" ? bp->sdb : bp->sdf) = value;
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// Sets the number of I/O nodes on each card with this id, in whichever base partition it is. Zero
// is accepted.
int set_nodecard_io(const std::string& dir, Origin origin, const std::string& id, int io_nodes, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "set";
    change.details = "kind=nodecard " + pair("id", id) + " io=" + std::to_string(io_nodes);
    if (io_nodes < 0) return refuse(reason, kInvalidArgument, "io " + std::to_string(io_nodes));
    int changed = 0;
    for (auto& bp : state.bps)
      for (auto& card : bp.nodecards)
        if (card.id == id) card.io_nodes = io_nodes, changed++;
    if (changed == 0) return refuse(reason, kNotFound, "no nodecard " + quoted(id));
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// Checks the form of the ids and ports and that the wire's id is new. Whether the ends name
// components of the machine is not checked here. Once added, the wire counts for `has_wire_at`, so
// it can make a setting valid in a later definition.
int add_wire(const std::string& dir, Origin origin, const Wire& wanted, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "wire_add";
    change.details = pair("id", wanted.id) + " " + pair("from", wanted.from_id + ":" + std::to_string(wanted.from_port)) +
                     " " + pair("to", wanted.to_id + ":" + std::to_string(wanted.to_port));
    if (!writable_id(wanted.id) || !writable_id(wanted.from_id) || !writable_id(wanted.to_id) ||
        wanted.from_port < 0 || wanted.from_port >= kPortCount || wanted.to_port < 0 || wanted.to_port >= kPortCount)
      return refuse(reason, kInvalidArgument, "a wire needs ids and ports 0 to 5");
    if (state.wire_with_id(wanted.id)) return refuse(reason, kIncompatibleState, "wire " + quoted(wanted.id) + " exists");
    Wire wire = wanted;
    // Set on the copy whatever the caller passed, which tells the wire apart from those not added
    // by an operation.
    wire.added = true;
    state.wires.push_back(wire);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

int remove_wire(const std::string& dir, Origin origin, const std::string& id, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "wire_remove";
    change.details = pair("id", id);
    Wire* wire = state.wire_with_id(id);
    if (!wire) return refuse(reason, kNotFound, "no wire " + quoted(id));
    // Turns the pointer from `wire_with_id` into an index and that into an iterator, which works
    // because it points into the `wires` vector: the element at data() + 4 gives begin() + 4. The
    // erase moves later wires down, so pointers to them no longer hold.
    state.wires.erase(state.wires.begin() + (wire - state.wires.data()));
    change.store = true;
    return static_cast<int>(kDone);
  });
}

int add_nodecard(const std::string& dir, Origin origin, const std::string& id, const std::string& bp_id, int quarter,
                 std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "nodecard_add";
    change.details = pair("id", id) + " " + pair("bp", bp_id) + " quarter=" +
                     (quarter == kQuarterNone ? std::string("none") : std::to_string(quarter));
    if (!writable_id(id)) return refuse(reason, kInvalidArgument, quoted(id) + " is not a node-card id");
    // kQuarterNone is the highest value allowed and stands for a card without a quarter; the
    // details write it as `none`.
    if (quarter < 0 || quarter > kQuarterNone) return refuse(reason, kInvalidArgument, "quarter " + std::to_string(quarter));
    BasePartition* bp = state.bp_with_id(bp_id);
    if (!bp) return refuse(reason, kNotFound, "no bp " + quoted(bp_id));
    NodeCard card;
    card.id = id;
    card.quarter = quarter;
    // The count of I/O nodes comes from the machine header, not from the caller; `set_nodecard_io`
    // can change it afterwards.
    card.io_nodes = state.header.io_nodes;
    card.added = true;
    bp->nodecards.push_back(card);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// Queues a fault for `fire_fault` to find. Order matters, since the first match wins: of two
// faults alike in operation, field and match, the first with count 2 and the second with count 1,
// calls one and two get the first, call three the second and call four none.
int add_fault(const std::string& dir, Origin origin, const Fault& fault, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "fail";
    change.details = pair("operation", fault.operation) + " count=" + std::to_string(fault.count) +
                     " fault_rc=" + std::to_string(fault.rc);
    // Field and match appear only when set, so their absence shows a fault that is not limited by
    // them.
    if (fault.field) change.details += " field=" + std::to_string(*fault.field);
    if (!fault.match.empty()) change.details += " " + pair("match", fault.match);
    if (!writable_id(fault.operation) || fault.count < 0 || (fault.field && *fault.field < 0) ||
        (!fault.match.empty() && !writable_id(fault.match)))
      return refuse(reason, kInvalidArgument, "a fault needs an operation, a count of 0 or more and ids");
    state.faults.push_back(fault);
    change.store = true;
    return static_cast<int>(kDone);
  });
}

int clear_faults(const std::string& dir, Origin origin, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "fail_clear";
    state.faults.clear();
    change.store = true;
    return static_cast<int>(kDone);
  });
}

// Asks whether a fault is due for this call. kDone means yes, with the code to answer in
// `*fault_rc`; kNotFound means no and leaves `*fault_rc` untouched. Other codes come from reading
// or changing the state.
int fire_fault(const std::string& dir, const std::string& operation, std::optional<int> field, const std::string& id,
               int* fault_rc) {
  std::string reason;
  // Most calls find no fault: a shared read tells that without the exclusive lock.
  State current;
  int rc = read_state(dir, &current, &reason);
  if (rc != kDone) return rc;
  if (current.faults.empty()) return kNotFound;
  // The search runs on the State given here, not on `current`: between the read and this change
  // another caller may have used up the fault.
  return change(dir, Origin::kApi, &reason, [&](State& state, Change& change) {
    // Off until a fault matches, so that a call which finds none leaves no journal entry.
    change.journal = false;
    for (auto fault = state.faults.begin(); fault != state.faults.end(); ++fault) {
      if (fault->operation != operation) continue;
      // A fault without a field fits any call. One with field 3 fits only a call that passes 3; a
      // call without a field compares unequal and is skipped.
      if (fault->field && fault->field != field) continue;
      if (!fault->match.empty() && fault->match != id) continue;
      *fault_rc = fault->rc;
      change.operation = "fault";
      change.details = operation;
      change.journal = true;
      change.journal_rc = fault->rc;
      change.store = true;
      // Count is the number of firings left: 2 becomes 1, and at 1 the fault is removed. A count
      // of 0 matches neither branch, so such a fault stays until `clear_faults` and hides later
      // ones that fit the same calls. The erase comes last because `fault` is invalid after it.
      if (fault->count == 1) state.faults.erase(fault);
      else if (fault->count > 1) fault->count--;
      return static_cast<int>(kDone);
    }
    return static_cast<int>(kNotFound);
  });
}

// Sets one of the two delays in seconds; 0 is allowed. It does not call `apply_delays`, so
// partitions in transition are not touched by this function.
int set_delay(const std::string& dir, Origin origin, const std::string& which, int seconds, std::string* reason) {
  return change(dir, origin, reason, [&](State& state, Change& change) {
    change.operation = "config";
    change.details = which + "=" + std::to_string(seconds);
    // Has to precede the assignment, where any name other than "boot_delay" would select
    // `free_delay`.
    if (which != "boot_delay" && which != "free_delay")
      return refuse(reason, kInvalidArgument, "unknown setting " + quoted(which));
    if (seconds < 0) return refuse(reason, kInvalidArgument, "a delay of " + std::to_string(seconds) + " seconds");
    (which == "boot_delay" ? state.boot_delay : state.free_delay) = seconds;
    change.store = true;
    return static_cast<int>(kDone);
  });
}

}  // namespace obsim
