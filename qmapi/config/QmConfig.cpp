// The static face of the configuration: lookups in the snapshot in force, config() and param().
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Builder.h"
#include "Configuration.h"
#include "qm/CText.h"
#include "qm/Cluster.h"
#include "qm/Expr.h"
#include "qm/Log.h"
#include "qm/Stanzas.h"
#include "qm/SubTypes.h"
#include "qm/UserDatabase.h"

using qm_config::Configuration;

int QmConfig::global_config_count = 0;
QmCluster* QmConfig::this_cluster = nullptr;
int QmConfig::categories = 0;

namespace {

const char* const kDefaultConfigFile = "/etc/qmill/Qmill_config";

}  // namespace

// --- Lookups ---------------------------------------------------------------------------------

QmConfig* QmConfig::find_stanza(const char* name, int type) {
  // The local shared_ptr keeps the snapshot alive for the whole lookup, even if config() installs
  // another one meanwhile.
  std::shared_ptr<Configuration> c = qm_config::current_configuration();
  return c ? c->find(name, type, "QmConfig::find_stanza") : nullptr;
}

// The stanza comes back with a reference that the caller has to give up. A name that is not found
// falls back to the "default" stanza of the same type, and the result is null only when that is
// missing too, or when no configuration is installed.
QmConfig* QmConfig::get_stanza(const char* name, int type) {
  std::shared_ptr<Configuration> c = qm_config::current_configuration();
  if (!c) return nullptr;
  QmConfig* stanza = c->find(name, type, "QmConfig::get_stanza");
  return stanza != nullptr ? stanza : c->find("default", type, "QmConfig::get_stanza");
}

// Only class stanzas carry substanzas, so another kind of owner, or a type other than
// kClassUserType, gives null.
QmConfig* QmConfig::find_substanza(QmConfig* stanza, const char* name, int type) {
  auto* owner = dynamic_cast<QmClassStanza*>(stanza);
  if (owner == nullptr || type != qm_config::kClassUserType) return nullptr;
  QmClassUserStanza* sub = owner->substanza(name);
  // substanza() returns a pointer without a reference; one is taken here so that the caller
  // releases the result as it does that of find_stanza.
  if (sub != nullptr) sub->get_ref("QmConfig::find_substanza");
  return sub;
}

QmConfig* QmConfig::get_substanza(QmConfig* stanza, const char* name, int type) {
  QmConfig* sub = find_substanza(stanza, name, type);
  return sub != nullptr ? sub : find_substanza(stanza, "default", type);
}

QmConfig* QmConfig::add_stanza(const char* name, int type) {
  std::shared_ptr<Configuration> c = qm_config::current_configuration();
  return c ? c->add(name, type, "QmConfig::add_stanza") : nullptr;
}

void QmConfig::add_stringlist(Element* list, int type) {
  Vector<string> names(0, 5);
  if (list == nullptr || !list->to_vector(names)) return;
  for (int i = 0; i < names.size(); ++i) {
    QmConfig* stanza = add_stanza(names[i].chars(), type);
    // Only the stanza's existence matters here, so the reference that add_stanza handed out is
    // given up at once. Without this each name would leave one reference behind.
    if (stanza != nullptr) stanza->rel_ref("QmConfig::add_stringlist");
  }
}

void QmConfig::insert_stringlist(Element* list, Vector<string>& names) {
  // The list is converted into a separate vector first, so a failed conversion leaves the caller's
  // names as they were.
  Vector<string> values(0, 5);
  if (list == nullptr || !list->to_vector(values)) return;
  names.insert(values);
}

void QmConfig::add_intlist(Element* list, int type) {
  Vector<int> numbers(0, 5);
  if (list == nullptr || !list->to_vector(numbers)) return;
  for (int i = 0; i < numbers.size(); ++i) {
    // Stanzas are keyed by text, so the number 7 adds the stanza named "7".
    QmConfig* stanza = add_stanza(string(numbers[i]).chars(), type);
    if (stanza != nullptr) stanza->rel_ref("QmConfig::add_intlist");
  }
}

void QmConfig::insert_intlist(Element* list, Vector<int>& numbers) {
  Vector<int> values(0, 5);
  if (list == nullptr || !list->to_vector(values)) return;
  numbers.insert(values);
}

QmStanzaList QmConfig::select_tree(int type) {
  QmStanzaList list;
  std::shared_ptr<Configuration> c = qm_config::current_configuration();
  if (!c) return list;
  for (QmConfig* stanza : c->all(type, "QmConfig::select_tree")) {
    // The list takes its own reference before the one from all() is given up, so the stanza stays
    // held throughout. The caller needs no release of its own: the list's destructor does it.
    list.append(stanza);
    stanza->rel_ref("QmConfig::select_tree");
  }
  return list;
}

int QmConfig::isHybrid(int) { return 0; }

// --- Dumps -----------------------------------------------------------------------------------

namespace {

string joined(const Vector<string>& words) {
  string out;
  for (int i = 0; i < words.size(); ++i) {
    if (i > 0) out += " ";
    out += words[i];
  }
  return out;
}

void dump_stanza(QmConfig* s) {
  const char* name = s->name().chars();
  if (auto* m = dynamic_cast<QmMachineStanza*>(s)) {
    const QmRunpolicy& p = m->runpolicy();
    string classes;
    // Each class adds a blank, its name and its initiators: "small" with 4 and "large" with 2 give
    // " small(4) large(2)".
    UiList<QmRunclass>::cursor_t cursor = nullptr;
    while (QmRunclass* c = const_cast<QmRunpolicy&>(p).runclass_list().next(cursor)) {
      classes += " ";
      classes += c->name();
      classes += "(";
      classes += string(c->initiators());
      classes += ")";
    }
    dprintfx(D_STANZAS, 0,
             "machine %s: central_manager=%d schedd_host=%d max_starters=%d classes=%s START=%s\n", name,
             m->central_manager(), m->schedd_host(), p.max_starters(), classes.chars(), expr_text(p.start_expr()));
  } else if (auto* c = dynamic_cast<QmClassStanza*>(s)) {
    dprintfx(D_STANZAS, 0, "class %s: priority=%d max_jobs=%d max_total_tasks=%d admin=%s\n", name,
             c->priority(), c->max_jobs(), c->max_total_tasks(), joined(c->admin()).chars());
  } else if (auto* g = dynamic_cast<QmGroupStanza*>(s)) {
    dprintfx(D_STANZAS, 0, "group %s: maxjobs=%d maxqueued=%d maxidle=%d max_total_tasks=%d\n", name,
             g->max_steps_running(), g->max_steps_queued(), g->max_steps_idle(), g->max_total_tasks());
  } else if (auto* u = dynamic_cast<QmUserStanza*>(s)) {
    dprintfx(D_STANZAS, 0, "user %s: maxjobs=%d maxqueued=%d maxidle=%d max_total_tasks=%d\n", name,
             u->max_steps_running(), u->max_steps_queued(), u->max_steps_idle(), u->max_total_tasks());
  } else {
    dprintfx(D_STANZAS, 0, "%s %s\n", enum_to_string(static_cast<QM_Type>(s->sub_type())), name);
  }
}

void dump_types(std::initializer_list<int> types) {
  // Testing the flag first spares collecting and referencing every stanza when the output would be
  // dropped.
  if (!dprintf_flag_is_set(D_STANZAS, 0)) return;
  for (int type : types) {
    QmStanzaList list = QmConfig::select_tree(type);
    for (int i = 0; i < list.count(); ++i) dump_stanza(list[i]);
  }
}

}  // namespace

// The numbers are the stanza types set by the constructors: 6 machines, 2 classes, 9 users, 5
// groups, 4 features, 8 pools, 0 adapters. They are printed in the order given.
void QmConfig::print_CM_btree_info() { dump_types({6, 2, 9, 5, 4, 8, 0}); }
void QmConfig::print_STARTD_btree_info() { dump_types({6, 2, 4, 8, 0}); }
void QmConfig::print_MASTER_btree_info() { dump_types({6}); }

// --- Reading ---------------------------------------------------------------------------------

namespace {

// A uid without a user entry is given as its decimal text, so the result is never empty for want
// of an entry.
std::string user_name_of(uid_t uid) {
  UserEntry entry = user_entry_of(uid);
  return entry.found ? entry.name : std::to_string(uid);
}

std::string home_of(const std::string& user) { return user_entry_named(user).home; }

// The built-ins of this host and the product user: QMILL_USER, else the keyword file's owner.
qm_config::BuiltIns system_builtins(const std::string& config_file) {
  qm_config::BuiltIns b;
  char host[256] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and the name is
  // terminated even if gethostname cuts it short.
  if (gethostname(host, sizeof host - 1) == 0) b.hostname = host;
  // "node1.example.org" gives the host "node1" and the domain "example.org". Without a dot, substr
  // takes the whole name as the host and the domain stays empty.
  std::size_t dot = b.hostname.find('.');
  b.host = b.hostname.substr(0, dot);
  b.domain = dot == std::string::npos ? "" : b.hostname.substr(dot + 1);
  const char* user = getenv("QMILL_USER");
  struct stat st;
  // An empty QMILL_USER counts as unset. When the keyword file cannot be examined either, the real
  // user of the process is taken.
  if (user != nullptr && *user != '\0') b.user = user;
  else if (stat(config_file.c_str(), &st) == 0) b.user = user_name_of(st.st_uid);
  else b.user = user_name_of(getuid());
  b.home = home_of(b.user);
  return b;
}

}  // namespace

namespace qm_config {

bool read_sources(const std::string& program, const std::string& config_file, const BuiltIns& builtins,
                  Sources& out, std::string& error) {
  out.program = program;
  out.config_file = config_file;
  out.builtins = builtins;
  if (!read_keyword_file(config_file, builtins, out.keywords, error)) return false;
  // The main file has to be read first because it names the local one, and both fill the same
  // keywords. A local file that does not exist is only logged, but one that exists and fails to
  // read fails the whole call.
  if (const Definition* local = out.keywords.find("LOCAL_CONFIG")) {
    out.local_config_file = local->value;
    struct stat st;
    if (!local->value.empty() && stat(local->value.c_str(), &st) == 0) {
      if (!read_keyword_file(local->value, builtins, out.keywords, error)) return false;
    } else if (!local->value.empty()) {
      dprintfx(D_ALWAYS, 0, "%s: the local configuration file %s does not exist; it is skipped.\n",
               program.c_str(), local->value.c_str());
    }
  }
  // Resolving waits until both files are in, so that it sees the definitions of each. The
  // administration file comes last, since its path is itself a keyword's value.
  if (!resolve_keywords(out.keywords, builtins, out.resolved, error)) return false;
  effective_text(out.keywords, builtins, "ADMIN_FILE", out.admin_file);
  return read_admin_file(out.admin_file, out.keywords, builtins, out.admin, error);
}

}  // namespace qm_config

// Returns 0 once the new configuration is in force and -1 on any failure, which is logged under
// the caller's program name. No flag is defined, so a value other than 0 is refused before
// anything is read.
int config(const char* program, int flags) {
  const char* who = (program != nullptr && *program != '\0') ? program : dprintf_command();
  if (flags != 0) {
    dprintfx(D_ALWAYS, 0, "%s: config called with unknown flags 0x%x.\n", who, static_cast<unsigned>(flags));
    return -1;
  }
  const char* from_environment = getenv("QMILL_CONFIG");
  std::string file = (from_environment != nullptr && *from_environment != '\0') ? from_environment : kDefaultConfigFile;
  qm_config::Sources sources;
  std::string error;
  std::shared_ptr<Configuration> next;
  // Building starts only if reading succeeded; whichever step fails leaves its message in error
  // for the log.
  if (!qm_config::read_sources(who, file, system_builtins(file), sources, error) ||
      !qm_config::build_configuration(std::move(sources), next, error)) {
    dprintfx(D_ALWAYS, 0, "%s: %s\n", who, error.c_str());
    return -1;
  }
  // Installing is the last step, so a failed read or build leaves the previous configuration in
  // force.
  qm_config::install_configuration(next);
  return 0;
}

// The result is the caller's own copy, to be released with free(). Null means no configuration, an
// unknown keyword or an empty value; param_is_defined tells the last two apart.
char* param(const char* keyword) {
  if (keyword == nullptr) return nullptr;
  std::shared_ptr<Configuration> c = qm_config::current_configuration();
  if (!c) return nullptr;
  std::string value;
  if (!qm_config::effective_text(c->sources.keywords, c->sources.builtins, keyword, value) || value.empty())
    return nullptr;
  return strdupx(value.c_str());
}

// Asks only whether a definition exists, so a keyword defined with an empty value gives 1 here
// while param() gives null.
int param_is_defined(const char* keyword) {
  if (keyword == nullptr) return 0;
  std::shared_ptr<Configuration> c = qm_config::current_configuration();
  return c && c->sources.keywords.find(keyword) != nullptr ? 1 : 0;
}

int param_has_value_ic(const char* keyword, const char* value) {
  char* text = param(keyword);
  // An undefined keyword or a null value compares as unequal; free() accepts the null that param()
  // may have returned.
  int equal = text != nullptr && value != nullptr && stricmp(text, value) == 0;
  free(text);
  return equal;
}
