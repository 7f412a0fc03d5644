// The job builder's reader: a job command file (or the skeleton file of the defaults) read back
// into the step chain, with the requirements and preferences split into their parts, an adapter
// requirement turned into a network statement, and every keyword the builder cannot show reported.
//
// The reader fills the step records through the setters; the windows then show the first step
// (Set_Fields), which also commits them once more, as every move to a step does.
// The library before the X headers, whose macros would clash with it.
#include "qm/Expr.h"
#include "qm/JobCommandFile.h"
#include "qm/Version.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BuilderRestore.h"

#include "Bridge.h"
#include "Builder.h"
#include "BuilderSubWindows.h"
#include "BuilderWindow.h"
#include "GuiState.h"
#include "Messages.h"

// Set to 1 once build_adapter_to_network has turned an adapter requirement into a network
// statement. From then on restore_network refuses network statements of the file, so the two
// sources never overwrite each other. build_restore clears it at the start of a read and carries
// it over the final Set_Fields.
int conv_adapter = 0;
// Set to 1 when the requirement names a vzt_user adapter. That one is not converted on the spot:
// build_restore decides at its end, when the whole file is known, whether to call
// build_confirm_vzt_user.
int conv_vzt_user = 0;

namespace {

constexpr int kSet = 33;

// Two indexes of pointers into keytab, sorted by different names so that bsearch can serve both
// forms of file. They are built once and kept for the life of the program; the entries themselves
// stay in keytab.
const KeyTabEntry** Marbek_Keywords = nullptr;
const KeyTabEntry** Nqs_Keywords = nullptr;
int nqs_count = 0;

// qsort and bsearch hand over the address of an array element, and the elements are themselves
// pointers, hence the double indirection. The comparison minds case, so a native keyword must be
// lowered before it is looked up.
int build_marbek_kwd_compare(const void* a, const void* b) {
  return strcmp((*static_cast<const KeyTabEntry* const*>(a))->native_name,
                (*static_cast<const KeyTabEntry* const*>(b))->native_name);
}
int build_nqs_kwd_compare(const void* a, const void* b) {
  return strcmp((*static_cast<const KeyTabEntry* const*>(a))->nqs_name,
                (*static_cast<const KeyTabEntry* const*>(b))->nqs_name);
}

void build_keyword_arrays() {
  // Makes repeated calls harmless. Without it every restore would allocate the arrays again, and
  // nqs_count would go on growing past the end of the new one.
  if (Marbek_Keywords != nullptr) return;
  Marbek_Keywords = new const KeyTabEntry*[MARBEK_KEYTAB_SIZE];
  Nqs_Keywords = new const KeyTabEntry*[MARBEK_KEYTAB_SIZE];
  for (int i = 0; i < MARBEK_KEYTAB_SIZE; i++) {
    Marbek_Keywords[i] = &keytab[i];
    // Entries without an NQS name are left out, as strcmp cannot take a null pointer. nqs_count
    // may therefore be smaller than the table, and with 0 entries bsearch simply finds nothing.
    if (keytab[i].nqs_name != nullptr) Nqs_Keywords[nqs_count++] = &keytab[i];
  }
  qsort(Marbek_Keywords, MARBEK_KEYTAB_SIZE, sizeof(*Marbek_Keywords), build_marbek_kwd_compare);
  qsort(Nqs_Keywords, static_cast<size_t>(nqs_count), sizeof(*Nqs_Keywords), build_nqs_kwd_compare);
}

// Looks a keyword up in one of the two indexes; null means it is unknown. build_keyword_arrays
// must have run before.
const KeyTabEntry* find_keyword(const char* name, bool nqs) {
  // The name fills both name fields, so the same key suits either comparison function. The address
  // of probe is passed, not that of key, because the comparison functions expect a pointer to a
  // pointer.
  KeyTabEntry key = {name, name, 0};
  const KeyTabEntry* probe = &key;
  void* found = nqs ? bsearch(&probe, Nqs_Keywords, static_cast<size_t>(nqs_count), sizeof(*Nqs_Keywords),
                              build_nqs_kwd_compare)
                    : bsearch(&probe, Marbek_Keywords, MARBEK_KEYTAB_SIZE, sizeof(*Marbek_Keywords),
                              build_marbek_kwd_compare);
  return found != nullptr ? *static_cast<const KeyTabEntry**>(found) : nullptr;
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// A missing scheduler type matches no name, so the reader then treats the scheduler as neither the
// default one nor BACKFILL nor GANG.
bool scheduler_is(const char* type) {
  return config_info.scheduler_type != nullptr && strcasecmp(config_info.scheduler_type, type) == 0;
}
bool default_scheduler() { return scheduler_is("QM_DEFAULT"); }
const char* scheduler_name() { return config_info.scheduler_type != nullptr ? config_info.scheduler_type : ""; }

// The state of one reading.
struct Reading {
  const char* path = "";
  bool nqs = false;
  // True up to the first queue keyword. While it holds, job-wide values such as the job name are
  // taken and some further checks and window updates are made; later steps go without them.
  bool show = true;
  // Lets a node keyword that comes after total_tasks keep node model 2, see node_model_after_node.
  bool total_tasks_seen = false;
  int adapters = 0;             // adapter names of the requirements
  std::string vzt_user_adapter;  // the adapter named by the requirements
};
// Points at the local state of a running build_restore and is null at other times. Code that can
// also be called from outside a restore, such as build_CreateSubExpr, must test it.
Reading* reading = nullptr;

// The number of the name among the toggle names (prefix + value, case ignored), or -1.
int toggle_number(const char* prefix, const char* value, std::initializer_list<const char*> names) {
  // For example prefix "Notify_" and value "error" give "Notify_error", which matches
  // "Notify_Error", the third name, so the result is 2. The position in the list is the number
  // handed to the setter, so the order of the names must not change.
  std::string wanted = std::string(prefix) + value;
  int n = 0;
  for (const char* name : names) {
    if (strcasecmp(name, wanted.c_str()) == 0) return n;
    n++;
  }
  return -1;
}

// --- Requirements and preferences ---------------------------------------------------------------
const char* const kRequirementNames[] = {"adapter", "arch",    "connectivity", "disk",   "feature", "largepagememory",
                                         "qm_version", "machine", "memory",    "opsys", "pool",    "totalmemory"};
// Names that display_requirements accepts with >= only; the other known names need ==. The name
// must already be in lower case.
bool greater_or_equal_name(const std::string& name) {
  return name == "connectivity" || name == "disk" || name == "largepagememory" || name == "memory" ||
         name == "totalmemory";
}
bool requirement_name(const std::string& name) {
  return std::find_if(std::begin(kRequirementNames), std::end(kRequirementNames),
                      [&](const char* known) { return name == known; }) != std::end(kRequirementNames);
}

// The text gathered so far for the names that may hold several values. build_parse_requirements
// empties it before an expression, so nothing carries over from requirements to preferences or
// from one step to the next.
struct Accumulators {
  std::string machine, feature, arch, opsys, adapter;
};
Accumulators accumulated;

// Hands the value to the requirement or the preference setter of the name. A name missing from the
// table, such as adapter, is passed over without a message.
void set_part(const std::string& name, const char* value, bool requirement) {
  struct Setters {
    const char* name;
    TextSetter req;
    TextSetter prf;
  };
  static const Setters kSetters[] = {
      {"arch", cmdSetReqArchitecture, cmdSetPrfArchitecture},
      {"opsys", cmdSetReqOpSys, cmdSetPrfOpSys},
      {"disk", cmdSetReqDisk, cmdSetPrfDisk},
      {"memory", cmdSetReqMemory, cmdSetPrfMemory},
      {"largepagememory", cmdSetReqLargeMemory, cmdSetPrfLargeMemory},
      {"totalmemory", cmdSetReqTotalMemory, cmdSetPrfTotalMemory},
      {"machine", cmdSetReqMachine, cmdSetPrfMachine},
      {"feature", cmdSetReqFeature, cmdSetPrfFeature},
      {"pool", cmdSetReqPool, cmdSetPrfPool},
      {"qm_version", cmdSetReqQM_Version, cmdSetPrfQM_Version},
      {"connectivity", cmdSetReqConnectivity, cmdSetPrfConnectivity},
  };
  for (const Setters& setter : kSetters) {
    if (name == setter.name) (requirement ? setter.req : setter.prf)(value);
  }
}

}  // namespace

// --- The library's side of the reader --------------------------------------------------------------
int nls_check_file(FILE* file) {
  // A null file counts as having no foreign lines.
  if (file == nullptr) return 0;
  int count = 0;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length = 0;
  while ((length = getline(&line, &capacity, file)) > 0) {
    // Comment lines are let through before the character test, so accented text in a comment is
    // not reported.
    if (ckcommentln(line)) continue;
    bool foreign = false;
    // A byte with the top bit set lies outside ASCII, so each byte of a multibyte character is
    // caught whatever the encoding.
    for (ssize_t i = 0; i < length; i++) foreign = foreign || (static_cast<unsigned char>(line[i]) & 0x80) != 0;
    if (!foreign) continue;
    count++;
    std::string shown(line, static_cast<size_t>(length));
    // The message puts its own line break after the text, so the one read with the line is taken
    // off.
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 238,
                   "4076-159 The input file contains non-ASCII characters,\n %1$s\nThis line will be ignored.\n",
                   shown.c_str());
  }
  // getline allocates and enlarges this buffer with malloc, so it is released once here, also when
  // the file was empty and nothing was read.
  free(line);
  return count;
}

// Decides whether the expression fits the separate fields of the builder. The tokens come in
// postfix order: Memory >= 64 && Arch == "a" arrives as Memory, 64, >=, Arch, "a", ==, &&.
// REQ_SIMPLE needs known names, none of them twice, the expected comparison for each and nothing
// but && between them. As a side effect found_adapter counts the adapter names met before the
// return.
int display_requirements(const std::vector<ExprElem>& tokens) {
  found_adapter = 0;
  std::vector<std::string> seen;
  for (size_t i = 0; i < tokens.size(); i++) {
    const ExprElem& token = tokens[i];
    if (token.type == EXPR_ELEM_END || (token.type == EXPR_ELEM_OPERATOR && token.op == EXPR_OP_AND)) continue;
    // After END and && are skipped, the next token has to start a new name, value, operator group.
    // An || or a negation lands here and makes the expression complex.
    if (token.type != EXPR_ELEM_NAME) return REQ_COMPLEX;
    std::string name = lower(token.text);
    if (!requirement_name(name)) return REQ_NOT_VALID;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) return REQ_COMPLEX;
    seen.push_back(name);
    if (name == "adapter") found_adapter++;
    // The length test comes first, since the tests after it read two tokens ahead. The token after
    // the name must be a value, so a comparison of two names is complex too.
    if (i + 2 >= tokens.size() || tokens[i + 1].type == EXPR_ELEM_NAME || tokens[i + 1].type == EXPR_ELEM_OPERATOR ||
        tokens[i + 2].type != EXPR_ELEM_OPERATOR ||
        tokens[i + 2].op != (greater_or_equal_name(name) ? EXPR_OP_GE : EXPR_OP_EQ)) {
      return REQ_COMPLEX;
    }
    // Together with the i++ of the loop this steps over the whole group of three tokens.
    i += 2;
  }
  return REQ_SIMPLE;
}

// Turns a set into plain words: {"a" "b"} becomes "a b " with one blank after each word. Braces
// and quotes count as blanks, leading blanks are dropped and a run of blanks shrinks to one. Null
// gives an empty text.
std::string build_strip_set(const char* text) {
  std::string out;
  for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) {
    char ch = (*c == '{' || *c == '}' || *c == '"') ? ' ' : *c;
    if (ch == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += ch;
  }
  return out;
}

// Writes an MPI network statement into the current step from the kind of adapter. It compares the
// start of the name without regard to case, so "ethernet" and "Ethernet2" both lead to en0. Every
// way out but the last leaves conv_adapter alone, so a network statement further down the file can
// still be taken.
void build_adapter_to_network(const char* adapter) {
  found_adapter = 0;
  const char* text = adapter != nullptr ? adapter : "";
  // A step that already has an MPI protocol keeps it and the adapter is reported as ignored.
  // restore_network does the opposite check, so whichever of the two comes first in the file wins.
  if (BuilderProcs->net_mpi.protocol) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 229,
                   "4076-150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a "
                   "network keyword in the job cmd file.\n",
                   text);
    return;
  }
  const char* name = nullptr;
  if (strncasecmp(text, "vzt_ip", 6) == 0) {
    name = "css0";
  } else if (strncasecmp(text, "vzt_user", 8) == 0) {
    // Puts back the count cleared at the top and leaves the step unchanged; the question to the
    // user waits for the end of build_restore.
    found_adapter = 1;
    conv_vzt_user = 1;
    return;
  } else if (strncasecmp(text, "ethernet", 8) == 0) {
    name = "en0";
  } else if (strncasecmp(text, "fddi", 4) == 0) {
    name = "fi0";
  } else if (strncasecmp(text, "tokenring", 9) == 0) {
    name = "tr0";
  } else if (strncasecmp(text, "fcs", 3) == 0) {
    name = "fcs0";
  } else {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 230,
                   "4076-151  The Adapter %1$s in the \"Requirements\" line is ignored because it is not recognized.\n",
                   text);
    return;
  }
  const std::vector<std::string>& configured = builder_info.networks;
  // The interface name has to be among the configured networks, otherwise the step would get a
  // network this installation does not have. The message names the interface here, not the adapter
  // text of the file.
  if (std::find(configured.begin(), configured.end(), name) == configured.end()) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 231,
                   "4076-152  The Adapter %1$s in the \"Requirements\" line is ignored because it is not configured.\n",
                   name);
    return;
  }
  cmdSetNet("MPI");
  cmdSetMPINetType(name);
  cmdSetNetMode("MPI_IP");
  conv_adapter = 1;
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 113,
                 "The information in the Network window is generated from the Adapter %1$s in the \"Requirements\" "
                 "line.\n",
                 text);
}

// Applies one comparison of an expression, such as Memory >= 64, to the step. Sets are reduced to
// plain words first; other values go through parse_display_elem.
void build_CreateSubExpr(const std::string& name_text, const ExprElem& value, bool requirement, int show) {
  std::string name = lower(name_text);
  std::string text = value.type == EXPR_ELEM_SET ? build_strip_set(value.text.c_str()) : parse_display_elem(value);
  // The setter receives the whole text gathered so far, not just the new part: machine values a
  // and then b call it with "a " and then with "a b ".
  auto append = [&](std::string& accumulator) {
    accumulator += text + " ";
    set_part(name, accumulator.c_str(), requirement);
  };
  if (name == "arch") {
    append(accumulated.arch);
  } else if (name == "opsys") {
    append(accumulated.opsys);
  } else if (name == "machine") {
    append(accumulated.machine);
  } else if (name == "feature") {
    append(accumulated.feature);
  } else if (name == "qm_version") {
    if (show && value.type == EXPR_ELEM_NUMBER) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 239,
                     "4076-160 The value for QM_Version is not valid because it must be quoted in the input file.  It "
                     "is ignored.\n");
      return;
    }
    set_part(name, text.c_str(), requirement);
  } else if (name == "adapter") {
    accumulated.adapter += text;
    if (!requirement) {
      builder_dialogue("error", "error",
                       builder_format(34, 209, "4076-130 Adapter preference is not supported.  It is ignored."));
    } else {
      // Kept because a clash between a vzt_user adapter and a network keyword is only discovered
      // at the end of build_restore, whose message needs the adapter text.
      if (reading != nullptr) reading->vzt_user_adapter = text;
      build_adapter_to_network(text.c_str());
    }
  } else {
    set_part(name, text.c_str(), requirement);
  }
}

// Walks the postfix tokens with a stack. For Memory, 64, >= it pushes the name and the value; the
// operator pops both, build_CreateSubExpr sets the field, and "(Memory >= 64)" goes back on the
// stack as one operand for a following &&. It does not check the expression, so callers run
// display_requirements first.
void build_parse_requirements(const std::vector<ExprElem>& tokens, int requirement, int show) {
  accumulated = Accumulators();
  ExprElemStack stack;
  for (const ExprElem& token : tokens) {
    if (token.type == EXPR_ELEM_END) break;
    if (token.type != EXPR_ELEM_OPERATOR) {
      parse_Push(&stack, token);
      continue;
    }
    ExprElem right, left;
    // The right operand was pushed last and so comes off first. An operator without two operands
    // ends the walk; comparisons applied before it stay in effect.
    if (parse_Pop(&stack, &right) != 0 || parse_Pop(&stack, &left) != 0) break;
    // A combined part is pushed back as a string, not as a name, so it can never be mistaken for a
    // comparison of a field.
    if (token.op != EXPR_OP_AND && left.type == EXPR_ELEM_NAME) build_CreateSubExpr(left.text, right, requirement != 0, show);
    ExprElem combined;
    combined.type = EXPR_ELEM_STRING;
    combined.text = "(" + parse_display_elem(left) + " " + token.text + " " + parse_display_elem(right) + ")";
    parse_Push(&stack, combined);
  }
  // A complete expression leaves its combined text on the stack, so there is something to release
  // even after a normal end.
  parse_FreeStack(&stack);
}

namespace {

bool network_toggle_on() { return BuilderProcs->net_mpi.protocol.has_value() || BuilderProcs->net_dexi.protocol.has_value(); }

// Reads one requirements or preferences line. An expression simple enough for the fields is split
// into its parts; a complex one is stored whole as text; one that cannot be scanned or names an
// unknown field is reported and dropped.
void restore_expression(const std::string& value, bool requirement) {
  const char* path = reading->path;
  // scan is given a full statement, so the keyword that the file reader split off is put back in
  // front.
  std::string statement = std::string(requirement ? "REQUIREMENTS" : "PREFERENCES") + " = " + value;
  Expr* expression = scan(statement.c_str());
  auto not_valid = [&] {
    if (requirement) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 214, "4076-135  \"Requirements\" line in %1$s is not valid. It is ignored.\n",
                     path);
    } else {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 217, "4076-138  \"Preferences\" line in %1$s is not valid. It is ignored.\n",
                     path);
    }
  };
  if (expression == nullptr) {
    not_valid();
    return;
  }
  std::vector<ExprElem> tokens = expr_elements(expression);
  // The tokens hold their own text in strings, so the expression can go before they are used, and
  // no later return has to free it.
  free_expr(expression);
  int kind = display_requirements(tokens);
  // Copied at once, because build_adapter_to_network resets the global while the parts are being
  // applied.
  int adapters = found_adapter;
  if (kind == REQ_NOT_VALID) {
    not_valid();
    return;
  }
  if (requirement) {
    reading->adapters = adapters;
    if (adapters > 1) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 215,
                     "4076-136  Adapter can only occur once in a valid Requirements line.  The \"Requirements\" line "
                     "is ignored.\n");
      return;
    }
    if (kind == REQ_SIMPLE) {
      // The adapter, if there is one, is turned into a network statement on this path. A complex
      // line takes the branches below and keeps its adapter inside the text, which is why it is
      // refused when the step already has a network protocol.
      build_parse_requirements(tokens, 1, reading->show);
    } else if (adapters == 1 && network_toggle_on()) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 232,
                     "XEMSG153  The \"Requirements\" line is ignored because there is already a network keyword in "
                     "the job cmd file.\n");
    } else {
      cmdSetRequirement(value.c_str());
    }
    return;
  }
  // One adapter name drops the whole preferences line, so the adapter dialogue of
  // build_CreateSubExpr is not reached from here.
  if (adapters > 0) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 216,
                   "4076-137  The \"Preference\" line in %1$s is ignored because Adapter Preferences are not valid.\n",
                   path);
  } else if (kind == REQ_SIMPLE) {
    build_parse_requirements(tokens, 0, reading->show);
  } else {
    cmdSetPreference(value.c_str());
  }
}

// Chooses the node model after a node count. The default scheduler gets 0; the others get 2 if
// total_tasks came earlier in the file, otherwise 1, the model that tasks_per_node also selects.
void node_model_after_node() {
  if (default_scheduler()) {
    cmdSetNodeModel(0);
  } else {
    cmdSetNodeModel(reading->total_tasks_seen ? 2 : 1);
  }
}

void not_supported(const char* keyword) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 222, "4076-143 The \"%1$s\" keyword in %2$s is not supported by the job builder.\n",
                 keyword, reading->path);
}

void unsupported_by_scheduler(const char* keyword) {
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 234,
                 "4076-155  The %1$s keyword from your input file is not supported by the %2$s scheduler.  It is "
                 "ignored.\n",
                 keyword, scheduler_name());
}

// Appends a later cluster file of a step to its list.
void add_cluster_file(std::vector<BuilderText>& files, int& count, const char* value) {
  // The first file of a list goes through its setter in restore_cluster_file, so a count of 0 has
  // nothing to append to.
  if (count == 0) return;
  // The count is the number of files in use and the vector may be longer. With 5 files in 5 places
  // it grows to 10, the new file goes to index 5 and the count becomes 6.
  if (static_cast<size_t>(count) >= files.size()) files.resize(files.size() + 5);
  set_string(files[static_cast<size_t>(count)], value);
  count++;
}

void restore_cluster_file(int code, const char* keyword, const char* value) {
  if (config_info.cluster_count <= 1) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 315, "Only one cluster is configured.\n");
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 314, "The %1$s keyword is ignored.\n", keyword);
    return;
  }
  BuilderProc* step = BuilderProcs;
  if (code == JCF_CLUSTER_INPUT_FILE) {
    if (step->cluster_input_count == 0) {
      cmdSetClusterIn(value);
    } else {
      add_cluster_file(step->cluster_input_files, step->cluster_input_count, value);
    }
  } else if (step->cluster_output_count == 0) {
    cmdSetClusterOut(value);
  } else {
    add_cluster_file(step->cluster_output_files, step->cluster_output_count, value);
  }
}

// Accepts at most one option of each of three kinds: memory, sni, and distribute or accumulate.
// With "mcm_mem_req mcm_sni_none mcm_mem_pref" the first two are set as 0 and 5, and the third is
// reported as clashing with mcm_mem_req. Words that match no option are skipped silently.
void restore_mcm(const char* value) {
  static const char* const kOptions[] = {"mcm_mem_req", "mcm_mem_pref", "mcm_mem_none", "mcm_sni_req",
                                         "mcm_sni_pref", "mcm_sni_none", "mcm_distribute", "mcm_accumulate"};
  std::string first[3];
  std::string text = value;
  size_t at = 0;
  while (at < text.size()) {
    size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = text.find_first_of(" \t", start);
    std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    at = end == std::string::npos ? text.size() : end;
    for (int n = 0; n < 8; n++) {
      if (strcasecmp(word.c_str(), kOptions[n]) != 0) continue;
      // The kinds follow from the position in kOptions: 0 to 2, 3 to 5, and 6 to 7. The position
      // is also the number given to cmdSetMcm, so the list must not be reordered.
      int kind = n < 3 ? 0 : n < 6 ? 1 : 2;
      if (!first[kind].empty()) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 316,
                       "The mcm affinity option %1$s is ignored because it cannot be used with the option %2$s.\n",
                       word.c_str(), first[kind].c_str());
        // Leaves the search through the options only; the remaining words of the value are still
        // read.
        break;
      }
      first[kind] = word;
      cmdSetMcm(n);
    }
  }
}

void restore_startdate(const char* value) {
  std::string text = value;
  size_t blank = text.find(' ');
  if (blank == std::string::npos) return;
  std::string head = text.substr(0, blank);
  size_t rest_at = text.find_first_not_of(' ', blank);
  std::string rest = rest_at == std::string::npos ? "" : text.substr(rest_at);
  // Date and time may stand in either order. The part with a colon is the time: with "10:30" in
  // front, the rest is taken as the date.
  if (head.find(':') == std::string::npos) {
    cmdSetStartDate(head.c_str());
    cmdSetStartTime(rest.c_str());
  } else {
    cmdSetStartTime(head.c_str());
    cmdSetStartDate(rest.c_str());
  }
}

void restore_network(int code, const char* value) {
  // The adapter came first and has already filled the network fields, so the statement is reported
  // and dropped.
  if (conv_adapter) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 237,
                   "4076-158  The network statement in your input file is ignored because an Adapter Requirement was "
                   "converted to a network statement.\n");
    return;
  }
  // The combined statement has no fields of its own: it sets this mark and is then read through
  // the MPI branch below.
  if (code == JCF_NETWORK_MPI_DEXI) cmdSetNetMPI_DEXI(1);
  if (code == JCF_NETWORK_DEXI) {
    build_set_network(dexi, 1, value, reading->path, reading->show && dexi != nullptr);
  } else {
    build_set_network(mpi, 0, value, reading->path, reading->show && mpi != nullptr);
  }
}

// Applies one pair; false when a defaults read ends here.
bool restore_pair(const char* keyword_text, const char* value_text, bool defaults, bool more) {
  // The native index is in lower case and compared exactly, so a native keyword is lowered. NQS
  // names are compared as written.
  std::string keyword = reading->nqs ? keyword_text : lower(keyword_text);
  const char* value = value_text != nullptr ? value_text : "";
  const KeyTabEntry* entry = find_keyword(keyword.c_str(), reading->nqs);
  // An unknown keyword is reported and the read goes on; false is kept for the end of a defaults
  // read.
  if (entry == nullptr) {
    not_supported(keyword_text);
    return true;
  }
  // Taken before the switch, because the queue keyword moves BuilderProcs on to a new step and
  // still needs the old one to link the two.
  BuilderProc* step = BuilderProcs;
  const bool show = reading->show;
  switch (entry->code) {
    case JCF_EXECUTABLE: cmdSetExecutable(value); break;
    case JCF_ARGUMENTS: cmdSetParameters(value); break;
    case JCF_INPUT: cmdSetStdin(value); break;
    case JCF_OUTPUT: cmdSetStdout(value); break;
    case JCF_ERROR: cmdSetStderr(value); break;
    case JCF_INITIALDIR: cmdSetWorkdir(value); break;
    case JCF_NOTIFY_USER: cmdSetNotifyUser(value); break;
    case JCF_ENVIRONMENT: cmdSetEnvironment(value); break;
    case JCF_SHELL: cmdSetShell(value); break;
    case JCF_CLASS: cmdSetClass(value); break;
    case JCF_USER_PRIORITY: cmdSetPriority(value); break;
    case JCF_IMAGE_SIZE: cmdSetImageSize(value); break;
    case JCF_ACCOUNT_NO: cmdSetAccountNo(value); break;
    case JCF_COMMENT: cmdSetComment(value); break;
    case JCF_STEP_NAME: cmdSetStepName(value); break;
    case JCF_DEPENDENCY: cmdSetDependency(value); break;
    case JCF_NUMBER: cmdSetNumber(value); break;
    case JCF_CPU_LIMIT: cmdSetCpuLimit(value); break;
    case JCF_DATA_LIMIT: cmdSetDataLimit(value); break;
    case JCF_CORE_LIMIT: cmdSetCoreLimit(value); break;
    case JCF_FILE_LIMIT: cmdSetFileLimit(value); break;
    case JCF_STACK_LIMIT: cmdSetStackLimit(value); break;
    case JCF_RSS_LIMIT: cmdSetRssLimit(value); break;
    case JCF_JOB_CPU_LIMIT: cmdSetJobCPULimit(value); break;
    case JCF_WALL_CLOCK_LIMIT: cmdSetWallClockLimit(value); break;
    case JCF_CKPT_DIR: cmdSetCkptDir(value); break;
    case JCF_CKPT_FILE: cmdSetCkptFile(value); break;
    case JCF_CKPT_EXECUTE_DIR: cmdSetCkptExecDir(value); break;
    case JCF_CKPT_TIME_LIMIT: cmdSetCkptLimit(value); break;
    case JCF_JOB_NAME:
      // The job name belongs to the whole job, so it is taken from the first step's lines only;
      // the cluster list below is treated alike.
      if (show) cmdSetJobName(value);
      break;
    case JCF_CLUSTER_LIST:
      if (show) cmdSetCluster(value);
      break;
    case JCF_NOTIFICATION: {
      int n = toggle_number("Notify_", value,
                            {"Notify_Always", "Notify_Complete", "Notify_Error", "Notify_Never", "Notify_Start"});
      if (n < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 211, "4076-132  %1$s is not a valid notification option. It is ignored.\n",
                       value);
        // An unknown value does not leave the field alone but sets Notify_Complete. The checkpoint
        // and restart toggles below fall back in the same way, to their "no" at 0.
        n = 1;
      }
      cmdSetNotification(n);
      break;
    }
    case JCF_CHECKPOINT: {
      int n = toggle_number("Checkpoint_", value, {"Checkpoint_no", "Checkpoint_yes", "Checkpoint_interval"});
      if (n < 0) {
        // Two further spellings are translated to the toggles the window has: user_initiated to
        // yes (1) and system_initiated to interval (2).
        if (strcasecmp(value, "user_initiated") == 0) {
          xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 281, "checkpoint = user_initiated is translated to yes.\n");
          n = 1;
        } else if (strcasecmp(value, "system_initiated") == 0) {
          xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 282, "checkpoint = system_initiated is translated to interval.\n");
          n = 2;
        } else {
          xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 212, "4076-133  %1$s is not a valid checkpoint option. It is ignored.\n",
                         value);
          n = 0;
        }
      }
      cmdSetCheckpoint(n);
      break;
    }
    case JCF_RESTART: {
      int n = toggle_number("Restart_", value, {"Restart_no", "Restart_yes"});
      if (n < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 213, "4076-134  %1$s is not a valid Restart option. It is ignored.\n",
                       value);
        n = 0;
      }
      cmdSetRestart(n);
      break;
    }
    case JCF_RESTART_FROM_CKPT: {
      int n = toggle_number("RestartCkpt_", value, {"RestartCkpt_no", "RestartCkpt_yes"});
      if (n < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 283,
                       "4076-196  %1$s is not a valid Start From Ckpt option. It is ignored.\n", value);
        n = 0;
      }
      cmdSetRestartCkpt(n);
      break;
    }
    case JCF_RESTART_ON_SAME_NODES: {
      int n = toggle_number("SameNodes_", value, {"SameNodes_no", "SameNodes_yes"});
      if (n < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 284, "4076-197  %1$s is not a valid Same Nodes option. It is ignored.\n",
                       value);
        n = 0;
      }
      cmdSetSameNodes(n);
      break;
    }
    case JCF_JOB_TYPE: {
      int n = toggle_number("JobType_", value, {"JobType_Serial", "JobType_Parallel", "JobType_Orbis"});
      if (n < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 218, "4076-139  %1$s is not a valid job type option. It is ignored.\n",
                       value);
        // Unlike the toggles above, an invalid job type leaves the step's type as it was.
        break;
      }
      if (conv_adapter && n != 1 && n != step->job_type) {
        xqmill_dprintf(GUI_D_FULLDEBUG, 0, "job_type=serial, network is ignored\n");
      }
      cmdSetJobType(n);
      break;
    }
    case JCF_STARTDATE: restore_startdate(value); break;
    case JCF_HOLD: {
      std::string hold = lower(value);
      if (hold != "user" && hold != "system" && hold != "usersys") {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 207, "4076-099 Hold, %1$s, is not valid.  It is ignored.\n", value);
        break;
      }
      cmdSetHold(hold.c_str());
      break;
    }
    case JCF_GROUP: {
      const std::vector<std::string>& groups = builder_info.group_choices;
      // An unknown group is only a warning: the value is stored all the same. The comparison minds
      // case.
      if (show && std::find(groups.begin(), groups.end(), value) == groups.end()) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 303,
                       "4076-109 %1$s is not a configured %2$s name. Verify the %2$s statement before submitting the "
                       "job.\n",
                       value, keyword_text);
      }
      cmdSetGroup(value);
      break;
    }
    case JCF_NODE_USAGE: {
      std::string usage = lower(value);
      if (usage != "shared" && usage != "not_shared" && usage != "slice_not_shared") {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 205, "4076-097 Node Usage, %1$s, is not valid.  It is ignored.\n",
                       value);
        break;
      }
      cmdSetNodeUsage(usage.c_str());
      break;
    }
    case JCF_LARGE_PAGE: {
      // For example "" gives 0, "Y" gives 1, "Mandatory" gives 2 and "no" gives 3; other text
      // gives -1 and leaves the field unchanged.
      std::string page = lower(value);
      int n = page.empty()                        ? 0
              : page == "y" || page == "yes"      ? 1
              : page == "m" || page == "mandatory" ? 2
              : page == "n" || page == "no"       ? 3
                                                  : -1;
      if (n < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 300, "4076-106 Large Page, %1$s, is not valid.  It is ignored.\n",
                       value);
        break;
      }
      cmdSetLargePage(n);
      break;
    }
    case JCF_BULKXFER:
      if (strcasecmp(value, "yes") != 0 && strcasecmp(value, "no") != 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 309, "4076-125 %1$s is not a valid Bulk Transfer option. It is ignored.\n",
                       value);
        break;
      }
      cmdSetBulkXfer(value);
      break;
    case JCF_ENV_COPY:
      if (strcasecmp(value, "master") != 0 && strcasecmp(value, "all") != 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 310,
                       "4076-126 %1$s is not a valid Copy Environment option. It is ignored.\n", value);
        break;
      }
      cmdSetCopyEnv(lower(value).c_str());
      break;
    case JCF_RSET: {
      std::string rset = value;
      // The two built-in names are accepted in any case and stored in lower case, which the exact
      // comparison below relies on. Any other name keeps its spelling.
      if (strcasecmp(value, "rset_mcm_affinity") == 0 || strcasecmp(value, "rset_consumable_cpus") == 0) {
        rset = lower(value);
      }
      if (show) sensitize_MCMbtn(rset == "rset_mcm_affinity");
      cmdSetRset(rset.c_str());
      break;
    }
    case JCF_MCM_AFFINITY_OPTIONS: restore_mcm(value); break;
    case JCF_REQUIREMENTS: restore_expression(value, true); break;
    case JCF_PREFERENCES: restore_expression(value, false); break;
    case JCF_RESOURCES:
      if (builder_info.resources.empty()) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 268, "4076-188 The consumable resource %1$s is not defined.  It is ignored.\n",
                       value);
      } else if (build_restore_resources(value) == 0) {
        // The statement is stored once build_restore_resources has accepted it with 0; on a
        // refusal the array is cleared and the step's statement stays as it was.
        cmdSetResources(value);
        Build_Save_Resources();
      } else {
        clear_Resources_array();
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 263, "4076-183 The resources statement is not valid.  It is ignored.\n");
      }
      break;
    case JCF_NODE: {
      std::string text = value;
      size_t comma = text.find(',');
      // "2,4" gives a minimum of 2 and a maximum of 4. Without a comma find returns npos, so
      // substr takes the whole text as the minimum and the maximum is not touched.
      cmdSetMinNode(text.substr(0, comma).c_str());
      node_model_after_node();
      if (comma != std::string::npos) {
        cmdSetMaxNode(text.substr(comma + 1).c_str());
        // A range overrides the model just chosen: outside the default scheduler it is 1 even if
        // total_tasks was seen.
        cmdSetNodeModel(default_scheduler() ? 0 : 1);
      }
      break;
    }
    case JCF_MIN_PROCESSORS:
      cmdSetMinNode(value);
      node_model_after_node();
      break;
    case JCF_MAX_PROCESSORS:
      cmdSetMaxNode(value);
      node_model_after_node();
      break;
    case JCF_TASKS_PER_NODE:
    case JCF_TASK_PER_NODE:
      if (default_scheduler()) {
        unsupported_by_scheduler("tasks_per_node");
        break;
      }
      cmdSetTasksPerNode(value);
      cmdSetNodeModel(1);
      break;
    case JCF_TOTAL_TASKS:
      if (default_scheduler()) {
        unsupported_by_scheduler("total_tasks");
        break;
      }
      set_string(step->total_tasks, value);
      // A blocking keyword read earlier has already chosen model 3, and total_tasks must not take
      // it back to 2.
      if (step->blocking < 1) cmdSetNodeModel(2);
      reading->total_tasks_seen = true;
      break;
    case JCF_BLOCKING:
      if (!scheduler_is("BACKFILL") && !scheduler_is("GANG")) {
        unsupported_by_scheduler("blocking");
        break;
      }
      // "4" selects blocking kind 2 and stores the number, "unlimited" selects kind 3. An empty
      // value fails both tests and is reported.
      if (isdigit(static_cast<unsigned char>(value[0]))) {
        cmdSetBlocking(2);
        set_string(step->blocking_integer, value);
      } else if (strcasecmp(value, "unlimited") == 0) {
        cmdSetBlocking(3);
      } else {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 260, "4076-180 Blocking, %1$s, is not valid.  It is ignored.\n", value);
        // Leaves the switch before the node model is changed, so an invalid value has no effect on
        // the step.
        break;
      }
      cmdSetNodeModel(3);
      break;
    case JCF_TASK_GEOMETRY:
      if (!scheduler_is("BACKFILL") && !scheduler_is("GANG")) {
        unsupported_by_scheduler("task_geometry");
        break;
      }
      // The geometry is checked before anything is stored, so a bad one changes neither the
      // statement nor the node model.
      if (build_check_geometry(step, value, 1) != 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 259, "4076-179  task_geometry, %1$s, is not valid.  It is ignored.\n",
                       value);
        break;
      }
      cmdSetTaskGeometry(value);
      cmdSetNodeModel(4);
      break;
    case JCF_NETWORK_MPI:
    case JCF_NETWORK_DEXI:
    case JCF_NETWORK_MPI_DEXI: restore_network(entry->code, value); break;
    case JCF_CLUSTER_INPUT_FILE:
    case JCF_CLUSTER_OUTPUT_FILE: restore_cluster_file(entry->code, keyword_text, value); break;
    case JCF_OB_SIZE:
      cmdSetOBSize(value);
      // Size, shape and partition each select their own request kind, 1, 2 and 3. If a step has
      // more than one of them, the last one read decides.
      cmdSetOBRequest(1);
      break;
    case JCF_OB_SHAPE:
      cmdSetOBShape(value);
      cmdSetOBRequest(2);
      break;
    case JCF_OB_PARTITION:
      cmdSetOBPartition(value);
      cmdSetOBRequest(3);
      break;
    case JCF_OB_CONNECTION: {
      int n = toggle_number("", value, {"Torus", "Mesh", "Prefer_Torus"});
      if (n < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 323, "4076-113 %1$s is not a valid ob_connection option. It is ignored.\n",
                       value);
      }
      // The setter counts from 1: Torus is 1, Mesh 2 and Prefer_Torus 3. The -1 of an unknown
      // value becomes 0, so no name is selected; ob_rotate below works the same way.
      cmdSetOBConnection(n + 1);
      break;
    }
    case JCF_OB_ROTATE: {
      int n = toggle_number("", value, {"True", "False"});
      if (n < 0) {
        xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 324, "4076-114 %1$s is not a valid ob_rotate option. It is ignored.\n",
                       value);
      }
      cmdSetOBRotate(n + 1);
      break;
    }
    case JCF_QUEUE:
      // Defaults describe a single step, so their read ends at the first queue keyword.
      if (defaults) return false;
      reading->show = false;
      // A new step is made only when more pairs follow; otherwise the queue keyword that closes
      // the file would leave an empty step at the end of the chain.
      if (more) {
        Total_Num_Steps++;
        BuilderProc* next = create_next_proc(step);
        step->next = next;
        next->prev = step;
        // From here on the setters fill the new step, so the links in both directions are made
        // first.
        BuilderProcs = next;
        Step_Num++;
      }
      break;
    case JCF_PARALLEL_PATH: break;
    case JCF_PVM_PATH:
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, 26, 148, "%1$s: 4071-618 Version %2$s of Quarrymill does not support %3$s.\n",
                     "build_restore", QM_RELEASE, "PVM3");
      break;
    case JCF_QUEUE_PRIORITY: break;
    default: not_supported(keyword_text); break;  // the partition keyword among them
  }
  return true;
}

}  // namespace

// Returns 1 when the file was applied, and 0 when it cannot be opened, gives no pairs or, for a
// job file, its script cannot be read. In that last case the steps have already been filled. With
// defaults set, the script is not fetched and the current step is not moved back.
int build_restore(const char* path, int defaults) {
  build_keyword_arrays();
  FILE* file = fopen(path, "r");
  if (file == nullptr) {
    xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 210, "4076-131 Cannot open file %s errno=%d.  Using built-in defaults.\n",
                   path, errno);
    return 0;
  }
  xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 116, "Setting Job Builder fields from %1$s.\n", path);
  if (BuilderProcs == nullptr) builder_start();
  Build_Dialogue_Clear();
  // Marks left by an earlier restore would make this one refuse its network statements or ask
  // about an adapter it does not have.
  conv_adapter = conv_vzt_user = 0;
  saw_XEMSG089 = saw_XEMSG181 = saw_XEMSG182 = saw_XEMSG192 = saw_XEMSG103 = saw_XEMSG117 = saw_XINFO125 = 1;
  // A pass of its own that only reports foreign lines. The file is then closed, and the readers
  // below open it again by its path.
  nls_check_file(file);
  fclose(file);

  Reading state;
  state.path = path;
  // The state lives on this function's stack, so each return from here on must first set the
  // pointer back to null.
  reading = &state;
  int form = type_of_input_file(path);
  state.nqs = form == JCF_FORM_NQS;
  // This edition's keyword table has no NQS names: an NQS script gives no pairs.
  MarbekEntry* pairs = state.nqs ? read_nqs_file(path) : read_marbek_file(path, JCF_FORM_NATIVE, 0);
  if (pairs == nullptr) {
    reading = nullptr;
    return 0;
  }
  // The list has no length: an entry with a null keyword ends it.
  for (MarbekEntry* pair = pairs; pair->keyword != nullptr; pair++) {
    // A line with characters outside ASCII was reported above and is skipped.
    bool foreign = false;
    for (const char* text : {pair->keyword, pair->value}) {
      // The value may be null for a keyword without one, so it is read as an empty text.
      for (const char* c = text != nullptr ? text : ""; *c != '\0'; c++) foreign = foreign || (*c & 0x80) != 0;
    }
    if (foreign) continue;
    bool more = false;
    // The loop stops at the first later pair; all that matters is whether one exists.
    for (MarbekEntry* later = pair + 1; later->keyword != nullptr && !more; later++) more = true;
    if (!restore_pair(pair->keyword, pair->value, defaults != 0, more)) break;
  }
  free_marbek_list(pairs);

  // The read ends on the last step of the job. The windows should open on the first, so the chain
  // is wound back before the script is fetched and the fields are set.
  if (!defaults) {
    BuilderProcs = First_Proc;
    Step_Num = 1;
    if (cmdGetScript(path) == 0) {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 6, "%1$s: 4071-005 Open failed for file %2$s, errno = %3$d.\n",
                     "xqmill", path, errno);
      reading = nullptr;
      return 0;
    }
  }
  if (state.nqs && state.show) cmdSetExecutable(path);
  // Cleared before Set_Fields, which commits the step again; the setters' work there is no longer
  // part of a reading.
  reading = nullptr;
  // The windows show the current step and commit it once more (the clearing before it resets the
  // reader's marks, which outlive the restore).
  int adapters_found = found_adapter, converted = conv_adapter, vzt_user = conv_vzt_user;
  Set_Fields();
  // Set_Fields may have changed these marks while committing, so the results of the reading are
  // put back for the test below and for later users.
  found_adapter = adapters_found;
  conv_adapter = converted;
  conv_vzt_user = vzt_user;
  if (conv_vzt_user && state.adapters == 1) {
    // A vzt_user adapter does not block network statements, so one may have followed it in the
    // file. Only now is it certain whether a protocol is set; if so the adapter is reported as
    // ignored, otherwise the user is asked.
    if (!network_toggle_on()) {
      build_confirm_vzt_user();
    } else {
      xqmill_dprintf(GUI_MESSAGE, 0, nullptr, kSet, 229,
                     "4076-150  The Adapter %1$s in the \"Requirements\" line is ignored because there is already a "
                     "network keyword in the job cmd file.\n",
                     state.vzt_user_adapter.c_str());
    }
  }
  return 1;
}
