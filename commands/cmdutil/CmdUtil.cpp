// The helpers every command shares: word lists, identifier lists, clusters, the central-manager
// file and the ending messages.
#include "CmdUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/MCluster.h"
#include "qm/CmFile.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"

char* MyName = nullptr;

namespace {

constexpr int kFirstCapacity = 128;
constexpr int kGrowth = 32;
// Host names this long or longer are not taken into identifier texts.
constexpr int kHostNameLimit = 256;
constexpr DebugMask kUserMessage = D_ALWAYS | D_NOHEADER | D_NLS;

const char* program_name() { return MyName != nullptr ? MyName : dprintf_command(); }

void print_out_of_memory() {
  dprintfx(kUserMessage, 0, 1, 9, "%1$s: 4071-010 Unable to allocate memory.\n", program_name());
}

bool begins_option(const char* word) { return word[0] == '-'; }

// An array of capacity + 1 cleared slots of size bytes (the last one the terminator).
void* cleared_array(int capacity, size_t size) { return calloc(static_cast<size_t>(capacity) + 1, size); }

// Grows an array of capacity + 1 slots by kGrowth slots, the new ones cleared; 0, or -1 with the
// array unchanged.
int grow_array(void** array, int* capacity, size_t size) {
  int larger = *capacity + kGrowth;
  void* grown = realloc(*array, (static_cast<size_t>(larger) + 1) * size);
  if (grown == nullptr) return -1;
  memset(static_cast<char*>(grown) + (static_cast<size_t>(*capacity) + 1) * size, 0, kGrowth * size);
  *array = grown;
  *capacity = larger;
  return 0;
}

// The words from the cursor up to the end or the first word that begins with '-', each made by
// convert (nothing for plain names); null when the first word is null or memory ran out.
char** read_words(char*** cursor, int* count, void (*convert)(string&)) {
  if (count != nullptr) *count = 0;
  if (cursor == nullptr || *cursor == nullptr || **cursor == nullptr) return nullptr;
  char** list = new_word_list();
  if (list == nullptr) {
    print_out_of_memory();
    return nullptr;
  }
  int capacity = kFirstCapacity;
  int stored = 0;
  for (; **cursor != nullptr && !begins_option(**cursor); ++*cursor) {
    string word(**cursor);
    if (convert != nullptr) convert(word);
    if (append_word(&list, &capacity, &stored, word.chars()) != 0) {
      print_out_of_memory();
      free_strings(list);
      return nullptr;
    }
  }
  if (count != nullptr) *count = stored;
  return list;
}

int read_procs(char*** cursor, PROC_ID** ids, int* count, bool stop_at_option) {
  if (count != nullptr) *count = 0;
  if (ids == nullptr) return 0;
  int capacity = kFirstCapacity;
  PROC_ID* array = static_cast<PROC_ID*>(cleared_array(capacity, sizeof(PROC_ID)));
  *ids = array;
  if (array == nullptr) {
    print_out_of_memory();
    return 0;
  }
  int stored = 0;
  while (cursor != nullptr && *cursor != nullptr && **cursor != nullptr) {
    const char* word = **cursor;
    if (stop_at_option && begins_option(word)) break;
    PROC_ID* id = ConvertToProcId(word);
    if (id == nullptr) {
      dprintfx(kUserMessage, 0, 12, 8,
               "%1$s: 4071-232 The format of character string specified \"%2$s\" is not valid for a Quarrymill job or "
               "job step.\n",
               program_name(), word);
      free(array);
      *ids = nullptr;
      return 0;
    }
    if (stored == capacity) {
      void* grown = array;
      if (grow_array(&grown, &capacity, sizeof(PROC_ID)) != 0) {
        print_out_of_memory();
        free(array);
        *ids = nullptr;
        return 0;
      }
      array = static_cast<PROC_ID*>(grown);
      *ids = array;
    }
    array[stored++] = *id;
    ++*cursor;
  }
  if (count != nullptr) *count = stored;
  return 1;
}

// "host.job" or "host.job.step" of a record.
string identifier_text(const PROC_ID& id, bool with_step) {
  char numbers[32];
  if (with_step) {
    snprintf(numbers, sizeof numbers, ".%d.%d", id.job_number, id.step_number);
  } else {
    snprintf(numbers, sizeof numbers, ".%d", id.job_number);
  }
  string text(id.host_name);
  text += numbers;
  return text;
}

void strip_blanks(string& word) {
  const char* text = word.chars();
  size_t begin = strspn(text, " \t");
  size_t end = strlen(text);
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  std::string stripped(text + begin, end - begin);
  word = stripped.c_str();
}

}  // namespace

char** new_word_list() { return static_cast<char**>(cleared_array(kFirstCapacity, sizeof(char*))); }

int word_list_size(char** list) {
  int count = 0;
  while (list != nullptr && list[count] != nullptr) ++count;
  return count;
}

int append_word(char*** list, int* capacity, int* count, const char* word) {
  if (*count == *capacity) {
    void* grown = *list;
    if (grow_array(&grown, capacity, sizeof(char*)) != 0) return -1;
    *list = static_cast<char**>(grown);
  }
  char* copy = strdup(word != nullptr ? word : "");
  if (copy == nullptr) return -1;
  (*list)[(*count)++] = copy;
  return 0;
}

void free_strings(char** list) {
  if (list == nullptr) return;
  for (char** word = list; *word != nullptr; ++word) free(*word);
  free(list);
}

char** GetHosts(char*** cursor) { return read_words(cursor, nullptr, adjustHostName); }
char** GetHosts2(char*** cursor, int* count) { return read_words(cursor, count, adjustHostName); }
char** GetStrings(char*** cursor) { return read_words(cursor, nullptr, nullptr); }
char** GetStrings2(char*** cursor, int* count) { return read_words(cursor, count, nullptr); }

int GetProcs(char*** cursor, PROC_ID** ids) { return read_procs(cursor, ids, nullptr, false); }
int GetProcs2(char*** cursor, PROC_ID** ids, int* count) { return read_procs(cursor, ids, count, true); }

int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* step_count, int* job_count) {
  *steps = nullptr;
  *jobs = nullptr;
  if (step_count != nullptr) *step_count = 0;
  if (job_count != nullptr) *job_count = 0;
  if (ids == nullptr || ids[0].job_number == 0) return 0;
  char** step_list = new_word_list();
  char** job_list = new_word_list();
  if (step_list == nullptr || job_list == nullptr) {
    print_out_of_memory();
    free_strings(step_list);
    free_strings(job_list);
    return 0;
  }
  int step_capacity = kFirstCapacity;
  int job_capacity = kFirstCapacity;
  int step_stored = 0;
  int job_stored = 0;
  for (PROC_ID* id = ids; id->job_number != 0; ++id) {
    if (id->job_number < 0 || id->host_name == nullptr || strlen(id->host_name) >= kHostNameLimit ||
        id->step_number < -1) {
      continue;
    }
    bool whole_job = id->step_number == -1;
    int rc = whole_job ? append_word(&job_list, &job_capacity, &job_stored, identifier_text(*id, false).chars())
                       : append_word(&step_list, &step_capacity, &step_stored, identifier_text(*id, true).chars());
    if (rc != 0) {
      print_out_of_memory();
      free_strings(step_list);
      free_strings(job_list);
      return 0;
    }
  }
  *steps = step_list;
  *jobs = job_list;
  if (step_count != nullptr) *step_count = step_stored;
  if (job_count != nullptr) *job_count = job_stored;
  return 1;
}

int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids) {
  return CreateSteplistJoblist2(steps, jobs, ids, nullptr, nullptr);
}

int NLS_CommandLineCheck(int count, char** words, const char* program) {
  for (int i = 0; i < count && words != nullptr; ++i) {
    int rc = nls_verify_string(program, words[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

void GetClusters(char*** cursor, QmCluster* local, SimpleVector<string>& clusters) {
  if (cursor == nullptr || *cursor == nullptr) return;
  auto add = [&clusters](const string& name) {
    if (!clusters.find(name, nullptr)) clusters.insert(name);
  };
  for (; **cursor != nullptr && !begins_option(**cursor); ++*cursor) {
    string word(**cursor);
    strip_blanks(word);
    if (strcmp(word.chars(), "any") == 0) {
      dprintfx(D_ALWAYS | D_NOHEADER, 0, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
               "any");
      exit(1);
    }
    if (strcmp(word.chars(), "all") != 0) {
      add(word);
      continue;
    }
    // "all": the local cluster, then every remote one that can be asked and can answer (both of
    // its host lists hold a host); nothing without a multicluster.
    QmMCluster* multicluster = local != nullptr && local->in_multicluster() ? local->getMCluster() : nullptr;
    if (multicluster == nullptr) continue;
    for (const string& name : multicluster->askableClusters()) add(name);
    multicluster->rel_ref("GetClusters");
  }
}

FILE* OpenCmFile(const char* directory, const char* mode) {
  if (directory == nullptr) return nullptr;
  char path[QM_CM_FILE_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/%s", directory, QM_CM_FILE_NAME);
  // A directory that leaves no room for the file's name opens nothing: a shortened path would
  // name another file.
  if (n < 0 || n >= static_cast<int>(sizeof path)) return nullptr;
  mode_t previous = umask(022);
  FILE* file = fopen(path, mode);
  umask(previous);
  return file;
}

char* ReadCmRec(const char* directory) {
  if (directory == nullptr) return nullptr;
  return read_cm_rec(directory);
}

void InternalErrors() {
  dprintfx(kUserMessage, 0, 7, 32, "%1$s: 4071-176 Internal errors detected. Exiting.\n", program_name());
  exit(1);
}

void OutOfMemory() {
  print_out_of_memory();
  exit(1);
}

// The C++ standard streams, where a command uses them, write through the C library's streams (no
// command unties them from stdio), so the one fflush takes every line they hold too; naming them
// here would make every command construct them at its start.
void exit_command(int status) {
  std::fflush(nullptr);
  _exit(status);
}
