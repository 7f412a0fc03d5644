// QmConfig: the configuration's stanza object and the library's access to the configuration.
//
// Reading. config(program, 0) reads the keyword file (QMILL_CONFIG from the environment, else
// /etc/qmill/Qmill_config), then the LOCAL_CONFIG file it names, then the administration file
// (ADMIN_FILE), and builds one immutable configuration from them: the keywords, the cluster
// settings (QmConfig::this_cluster, qm/Cluster.h) and the stanzas of every type (qm/Stanzas.h).
// Only when everything read is well formed is the new configuration swapped in: global_config_count
// goes up by one (1 after the first read) and every stanza of it carries that generation. A read
// that fails logs one line naming the file and line, answers -1 and replaces nothing.
//
// Locking. The swap happens under the write hold of SemaphoreConfig: the one the calling thread
// holds, or, when it holds none, one the swap takes and releases itself. A caller holding only a
// read hold is an internal error (fatal). Readers hold SemaphoreConfig for reading while they use
// this_cluster and the values they read from it; a stanza they looked up stays valid while they
// hold its reference, whatever the lock (isCurrent() then tells whether it is still in force).
// The stanza tables themselves have a lock of their own, so lookups and add_stanza may run on
// any thread.
//
// Stanza types (QM_Type): 0 adapter, 2 class, 4 feature, 5 group, 6 machine, 8 pool, 9 user,
// 143 the user substanza of a class. Every type has a stanza named "default" (built in when the
// administration file has none), and every class stanza a "default" user substanza; a named
// stanza takes from its type's default every key it does not set itself.
#ifndef QM_CONFIG_H
#define QM_CONFIG_H

#include "qm/ConfigContext.h"
#include "util/SimpleVector.h"

class QmCluster;
class QmDynamicMachine;
class QmStanzaList;

class QmConfig : public ConfigContext {
 public:
  QmConfig();
  ~QmConfig() override;

  int sub_type() override { return stanza_type_; }
  using ConfigContext::type_name;
  const char* type_name() const override { return "QmConfig"; }

  // Calls do_insert, then frees the value.
  int insert(QM_Specification code, Element* value) override { return Context::insert(code, value); }
  Element* fetch(QM_Specification) override { return nullptr; }
  Element* fetch(const char* name) override { return Context::fetch(name); }

  // Nonzero while the stanza belongs to the configuration in force.
  int isCurrent() const { return generation_ == global_config_count; }
  // Nonzero while somebody besides its configuration holds a reference.
  int inUse() { return display_ref() > 1; }
  // The configuration generation the stanza was built in (0: none).
  int generation() const { return generation_; }

  virtual void clearSubstanzas() {}
  virtual void saveConfigFileStatus() {}
  virtual void processMuster() {}
  virtual int merge(QmConfig*) { return 1; }
  // The machine's dynamic interfaces (qm/DynamicMachine.h), null when there is none; the frame's
  // configuration object owns the one set (deleted with it, or when another is set).
  virtual QmDynamicMachine* getDynamicMachine() { return dynamic_machine_; }
  void setDynamicMachine(QmDynamicMachine* machine);
  virtual int isUptoDate() { return 0; }
  virtual QmStanzaList* select_substanza_list(int) { return nullptr; }
  virtual int reInit() { return 1; }

  // The files a read used and the program that read them; set on the cluster object
  // (QmConfig::this_cluster), empty on other stanzas.
  const string& config_file() const { return config_file_; }
  const string& local_config_file() const { return local_config_file_; }
  const string& admin_file() const { return admin_file_; }
  const string& program() const { return program_; }

  // --- The configuration in force --------------------------------------------------------------
  // Raised by every successful read; 0 before the first.
  static int global_config_count;
  // The cluster settings of the configuration in force; null before the first read.
  static QmCluster* this_cluster;
  // A mode word the daemons set before reading (2 the central manager, 3 a start daemon that has
  // a run policy already). The reader does not change its work by it in this edition.
  static int categories;

  // The stanza of that name and type with a reference for the caller, or null. Machine names
  // compare without regard to case, and a name with a domain also finds the section of its
  // first component; other names compare exactly.
  static QmConfig* find_stanza(const char* name, int type);
  // find_stanza, falling back to the type's "default" stanza.
  static QmConfig* get_stanza(const char* name, int type);
  // The substanza of that name in a class stanza (type 143), referenced, or null; get_ falls back
  // to the class stanza's "default" substanza.
  static QmConfig* find_substanza(QmConfig* stanza, const char* name, int type);
  static QmConfig* get_substanza(QmConfig* stanza, const char* name, int type);
  // The stanza of that name, created from its type's default when absent, referenced; null before
  // the first read or for a type that has no stanzas of its own (143).
  static QmConfig* add_stanza(const char* name, int type);
  // add_stanza for every name of a list element (strings; numbers for pools), releasing each
  // reference; insert_ appends the list's values to a vector.
  static void add_stringlist(Element* list, int type);
  static void insert_stringlist(Element* list, Vector<string>& names);
  static void add_intlist(Element* list, int type);
  static void insert_intlist(Element* list, Vector<int>& numbers);
  // The stanzas of a type in name order, each referenced for the list's life.
  static QmStanzaList select_tree(int type);
  // Whether the objects of a type carry their own values rather than a stanza's. No stanza type
  // of this edition is hybrid.
  static int isHybrid(int type);
  // The stanza trees into the log under D_STANZAS: everything for the central manager, the
  // machine, class, feature, pool and adapter stanzas for a start daemon, the machines for the
  // master.
  static void print_CM_btree_info();
  static void print_STARTD_btree_info();
  static void print_MASTER_btree_info();

 protected:
  friend class QmConfigBuilder;
  int stanza_type_ = 17;
  int generation_ = 0;

 private:
  QmDynamicMachine* dynamic_machine_ = nullptr;
  string config_file_;
  string local_config_file_;
  string admin_file_;
  string program_;
};

// A list of stanzas that holds a reference on each; the references go with the list.
class QmStanzaList {
 public:
  QmStanzaList() : stanzas_(0, 5) {}
  QmStanzaList(QmStanzaList&& other) noexcept;
  QmStanzaList& operator=(QmStanzaList&& other) noexcept;
  QmStanzaList(const QmStanzaList&) = delete;
  QmStanzaList& operator=(const QmStanzaList&) = delete;
  ~QmStanzaList();

  int count() const { return stanzas_.size(); }
  QmConfig* operator[](int i) const { return stanzas_[i]; }
  // Takes a reference on the stanza and appends it.
  void append(QmConfig* stanza);

 private:
  void release();
  Vector<QmConfig*> stanzas_;
};

// The user the product runs as (QMILL_USER from the environment, else the owner of the keyword
// file), its uid (-1 while unknown to the password database) and its home directory; set by
// config.
extern string MarbekUidName;
extern int MarbekUid;
extern string MarbekHome;

// Reads the configuration as described above. program names the caller in the log line of a
// failure; flags must be 0. 0 on success, -1 when the files are missing or malformed.
int config(const char* program, int flags);

// The text of a keyword in the configuration in force (its value, else its default), as a copy
// the caller frees with free(); null when the keyword is unknown or its text is empty. Keywords
// ignore case.
char* param(const char* keyword);
// 1 when param(keyword) equals value without regard to case, else 0.
int param_has_value_ic(const char* keyword, const char* value);
// 1 when a keyword file of the configuration in force sets the keyword (to any text, even an
// empty one), 0 when it takes its default or there is no configuration. Warnings about a value
// are for a value that was given; a default is taken silently.
int param_is_defined(const char* keyword);

#endif
