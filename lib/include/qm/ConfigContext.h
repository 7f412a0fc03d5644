// ConfigContext: one configuration stanza, a shared object with its name.
//
// The stanza classes of the configuration (qm/Config.h, qm/Stanzas.h) derive from it. A stanza
// belongs to one configuration snapshot, which holds a reference on it; callers that look a
// stanza up get a reference of their own and release it (rel_ref) when done, so a stanza stays
// valid while referenced even after a re-read replaced its snapshot. A stanza does not change
// once its snapshot is published, so it needs no lock of its own.
#ifndef QM_CONFIGCONTEXT_H
#define QM_CONFIGCONTEXT_H

#include "qm/Context.h"
#include "qm/String.h"

class ConfigContext : public Context {
 public:
  ConfigContext() = default;
  ~ConfigContext() override = default;

  // Sets the name.
  virtual void init(const string& name) { name_ = name; }
  // Sets the built-in values of the stanza's type. Each stanza class that is asked for defaults
  // provides its own; the base has none.
  virtual void init_default() {}
  string getMyName() const { return name_; }
  const string& name() const { return name_; }
  // A string element holding the name; the caller deallocates it.
  virtual Element* key() { return Element::allocate_string(name_); }

  // Defaults of a stanza.
  int do_insert(QM_Specification, Element*) override { return 1; }
  virtual int append(QM_Specification, Element*) { return 0; }
  // Stores nothing and answers 0; the value is freed, as every insert does with what it is given.
  int insert(QM_Specification, Element* value) override {
    if (value != nullptr) value->deallocate();
    return 0;
  }
  int encode(QmStream&) override { return 0; }
  Element* fetch(QM_Specification) override { return nullptr; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  Context* fetch_reference(NameRef*) override { return nullptr; }
  virtual int matches(Element*) { return 0; }
  virtual int enableRoute() { return 1; }
  virtual int verify() { return 0; }
  virtual int default_is_initialized() { return 0; }
  void do_init() override {}
  using Context::type_name;
  const char* type_name() const override { return "ConfigContext"; }

 private:
  string name_;
};

#endif
