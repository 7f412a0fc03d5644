// The schedd targets of qmq -x.
#include "QmqTargets.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "CmdUtil.h"
#include "QmqDriver.h"
#include "QmqRecords.h"
#include "qm/ApiProcess.h"
#include "qm/Job.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/Query.h"

namespace {

// Turns job and step identifiers, a host list or the central manager's machine list into the
// schedds to ask. CreateScheddRecords asks the central manager which schedd holds each job and
// hands the answer to GroupScheddTargets, or makes one bare target per host. getActiveScheddList
// supplies names from which a caller can build such a host list. The targets own heap copies of
// their texts, so they do not depend on the query or on the caller's lists, and they last until
// FreeScheddRecords. A failed exchange with the central manager ends the process with 1.
constexpr DebugMask kMessage = D_ALWAYS | D_NOHEADER | D_NLS;
// The central manager's schedd state of a machine whose schedd is not active.
constexpr int kScheddNotActive = 7;
// The job query that the central manager answers with each job's schedd.
constexpr int kScheddJobQueryCode = 147;

char* copy_text(const char* text) {
  char* copy = strdup(text);
  if (copy == nullptr) OutOfMemory();
  return copy;
}

[[noreturn]] void central_manager_failed(const char* host) {
  dprintfx(kMessage, 0, 15, 112, "%1$s: 4071-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, kNegotiatorName, host);
  exit(1);
}

// The extra zeroed slot is the null that ends the array, so a caller may fill fewer than slots
// entries and the array still ends correctly.
QMQ_SCHEDD_TARGET** new_target_array(int slots) {
  auto** targets = static_cast<QMQ_SCHEDD_TARGET**>(calloc(static_cast<size_t>(slots) + 1, sizeof(QMQ_SCHEDD_TARGET*)));
  if (targets == nullptr) OutOfMemory();
  return targets;
}

// calloc leaves the identifier lists null; a target left that way is asked about a whole host
// instead of named jobs.
QMQ_SCHEDD_TARGET* new_target(const char* host) {
  auto* target = static_cast<QMQ_SCHEDD_TARGET*>(calloc(1, sizeof(QMQ_SCHEDD_TARGET)));
  if (target == nullptr) OutOfMemory();
  target->schedd_host = copy_text(host);
  return target;
}

// The lists of one target while they are gathered: each identifier once, in the order met.
struct GatheredTarget {
  std::string host;
  // Index 0 or 1 is the same in both arrays: the vector keeps the order, the set answers whether
  // an identifier is already in it.
  std::vector<std::string> ids[2];  // job ids, step ids
  std::unordered_set<std::string> seen[2];
};

// A word list sized exactly of the texts; null when there is none.
char** exact_list(const std::vector<std::string>& texts) {
  if (texts.empty()) return nullptr;
  auto** list = static_cast<char**>(calloc(texts.size() + 1, sizeof(char*)));
  if (list == nullptr) OutOfMemory();
  for (size_t i = 0; i < texts.size(); ++i) list[i] = copy_text(texts[i].c_str());
  return list;
}

}  // namespace

int size_of_list(char** list) {
  int size = 0;
  while (list != nullptr && list[size] != nullptr) ++size;
  return size;
}

char** create_new_list(const char* text) {
  if (text == nullptr) return nullptr;
  auto** list = static_cast<char**>(calloc(2, sizeof(char*)));
  if (list == nullptr) OutOfMemory();
  list[0] = copy_text(text);
  return list;
}

// The array may move when it grows, so the caller's pointer is updated through list; the texts
// already in it keep their addresses.
char*** add_string_to_list(char*** list, const char* text) {
  if (list == nullptr || text == nullptr) return nullptr;
  int size = size_of_list(*list);
  for (int i = 0; i < size; ++i) {
    if (strcmp((*list)[i], text) == 0) return nullptr;
  }
  // With a null *list the size is 0 and realloc allocates afresh. With two entries it asks for
  // four slots: the two, the new text and the ending null.
  auto** grown = static_cast<char**>(realloc(*list, (static_cast<size_t>(size) + 2) * sizeof(char*)));
  if (grown == nullptr) OutOfMemory();
  grown[size] = copy_text(text);
  grown[size + 1] = nullptr;
  *list = grown;
  return list;
}

char** copy_list(char** list) {
  int size = size_of_list(list);
  if (size == 0) return nullptr;
  auto** copy = static_cast<char**>(calloc(static_cast<size_t>(size) + 1, sizeof(char*)));
  if (copy == nullptr) OutOfMemory();
  for (int i = 0; i < size; ++i) copy[i] = copy_text(list[i]);
  return copy;
}

// For "nodea.12" the last dot stands before "12" and the result is "nodea"; the caller frees it.
char* jobname_to_hostname(const char* job_id) {
  if (job_id == nullptr || strlen(job_id) <= 1) return nullptr;
  const char* dot = strrchr(job_id, '.');
  if (dot == nullptr || dot == job_id) return nullptr;
  return strndup(job_id, static_cast<size_t>(dot - job_id));
}

char* stepname_to_hostname(const char* step_id) {
  if (step_id == nullptr || strlen(step_id) <= 2) return nullptr;
  const char* last = strrchr(step_id, '.');
  if (last == nullptr || last == step_id) return nullptr;
  // Walks back from the last dot to the one before it: "nodea.12.0" gives "nodea". For "12.0" the
  // walk reaches the start of the text and the result is null.
  const char* dot = last - 1;
  while (dot > step_id && *dot != '.') --dot;
  if (dot == step_id) return nullptr;
  return strndup(step_id, static_cast<size_t>(dot - step_id));
}

QMQ_SCHEDD_TARGET** GroupScheddTargets(QmQueryJobs& answer, Job* first, int count, char** job_ids, char** step_ids) {
  // Each job's identifier and its schedd, the first met kept.
  std::unordered_map<std::string, std::string> schedd_of;
  Job* job = first;
  for (int index = 0; job != nullptr && index < count; ++index, job = answer.nextObj()) {
    schedd_of.emplace(job->id().chars(), job->scheddHost().chars());
  }
  // The targets in the order their schedds were first met, found by host.
  std::vector<GatheredTarget> gathered;
  std::unordered_map<std::string, size_t> target_of;
  // Files an identifier under its schedd. emplace stores the next index only for a new host; for a
  // known one it returns the index already held.
  auto add = [&](const std::string& host, const char* id, int which) {
    auto slot = target_of.emplace(host, gathered.size());
    if (slot.second) gathered.push_back(GatheredTarget{host, {}, {}});
    // The reference is taken after push_back, which may move the vector's elements.
    GatheredTarget& target = gathered[slot.first->second];
    if (target.seen[which].insert(id).second) target.ids[which].push_back(id);
  };
  int job_count = size_of_list(job_ids);
  int step_count = size_of_list(step_ids);
  for (int i = 0; i < job_count; ++i) {
    auto found = schedd_of.find(job_ids[i]);
    if (found != schedd_of.end()) add(found->second, job_ids[i], 0);
  }
  for (int i = 0; i < step_count; ++i) {
    // The central manager's answer is keyed by job, so a step is looked up by the part of its
    // identifier that names the job.
    string job_part(step_ids[i]);
    job_part.strtrunc('.');
    auto found = schedd_of.find(job_part.chars());
    if (found != schedd_of.end()) add(found->second, step_ids[i], 1);
  }
  // Each identifier can open at most one target, so the number of identifiers bounds the number of
  // targets.
  QMQ_SCHEDD_TARGET** targets = new_target_array(job_count + step_count);
  for (size_t i = 0; i < gathered.size(); ++i) {
    targets[i] = new_target(gathered[i].host.c_str());
    targets[i]->job_ids = exact_list(gathered[i].ids[0]);
    targets[i]->step_ids = exact_list(gathered[i].ids[1]);
  }
  return targets;
}

// Identifiers win over hosts: when either identifier list is given, hosts is not looked at.
QMQ_SCHEDD_TARGET** CreateScheddRecords(char** job_ids, char** step_ids, char** hosts, char**) {
  if (job_ids != nullptr || step_ids != nullptr) {
    QmQueryJobs query;
    if (job_ids != nullptr) query.setRequest(QM_QUERY_JOBID, job_ids, 0, 0);
    if (step_ids != nullptr) query.setRequest(QM_QUERY_STEPID, step_ids, 0, 0);
    query.setTransactionCode(kScheddJobQueryCode);
    int count = 0;
    int err = 0;
    Job* first = query.getObjs(QM_QUERY_CM, nullptr, &count, &err);
    // An answer without objects is not a failure; it leads to an array with no targets, which is
    // not null.
    if (first == nullptr && err < 0 && err != QM_QUERY_NO_OBJECTS) central_manager_failed(query.cmHost());
    return GroupScheddTargets(query, first, first != nullptr ? count : 0, job_ids, step_ids);
  }
  char** own = nullptr;
  if (hosts == nullptr) {
    const char* local = ApiProcess::theApiProcess != nullptr ? ApiProcess::theApiProcess->officialHostName().chars() : "";
    own = create_new_list(local);
    hosts = own;
  }
  int host_count = size_of_list(hosts);
  QMQ_SCHEDD_TARGET** targets = new_target_array(host_count);
  for (int i = 0; i < host_count; ++i) targets[i] = new_target(hosts[i]);
  // Only the list made here is released; a host list passed in stays the caller's.
  free_strings(own);
  return targets;
}

void FreeScheddRecords(QMQ_SCHEDD_TARGET** targets) {
  for (int i = 0; targets != nullptr && targets[i] != nullptr; ++i) {
    free(targets[i]->schedd_host);
    free_strings(targets[i]->job_ids);
    free_strings(targets[i]->step_ids);
    free_strings(targets[i]->reserved);
    free(targets[i]);
  }
  free(targets);
}

int getActiveScheddList(Vector<string>& names) {
  QmQueryMachines query;
  if (query.setRequest(QM_QUERY_ALL, nullptr, 0, 0) < 0) {
    if (Cmd_Debug) dprintfx(D_ALWAYS | D_NOHEADER, 0, "QmQueryMachines::setRequest() failed. error code = %d\n", -1);
    InternalErrors();
  }
  int count = 0;
  int err = 0;
  Machine* machine = query.getObjs(QM_QUERY_CM, activeCM, &count, &err);
  if (machine == nullptr) {
    if (err < 0 && err != QM_QUERY_NO_OBJECTS) central_manager_failed(query.cmHost());
    return err == QM_QUERY_NO_OBJECTS ? -1 : 0;
  }
  // The machines belong to the answer, so they are read before freeObjs.
  ActiveScheddNames(query, machine, count, names);
  query.freeObjs();
  // Names that were in the vector before the call are counted too.
  return names.size();
}

int ActiveScheddNames(QmQueryMachines& answer, Machine* first, int count, Vector<string>& names) {
  Machine* machine = first;
  for (int index = 0; machine != nullptr && index < count; ++index, machine = answer.nextObj()) {
    if (machine->schedd_state() != kScheddNotActive) names.insert(machine->name());
  }
  return names.size();
}
