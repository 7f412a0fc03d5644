// QmConfigBuilder: the one piece of code that writes the stanza classes' values, from what the
// readers produced. Every stanza class names it a friend. Internal to qmapi_config.
#ifndef QMAPI_CONFIG_BUILDER_H
#define QMAPI_CONFIG_BUILDER_H

#include <string>
#include <string_view>

#include "Configuration.h"
#include "qm/Config.h"

class QmAdapterStanza;
class QmClassStanza;
class QmClassUserStanza;
class QmCluster;
class QmGroupStanza;
class QmMachineStanza;
class QmPrincipalStanza;
class QmUserStanza;

class QmConfigBuilder {
 public:
  // The stanzas and the cluster of a snapshot from its sources.
  static bool build(qm_config::Configuration& config, std::string& error);
  // A new stanza of a type with the values of its section own (null: none, as for a stanza made
  // at run time by add_stanza), completed from its type's default section; a machine starts as
  // a copy of machine_template (the default machine stanza). Null for a type without stanzas.
  static QmConfig* make_stanza(const qm_config::Configuration& config, int type, const std::string& name,
                               const qm_config::RawSection* own, QmConfig* machine_template);
  static void set_generation(QmConfig& stanza, int generation) { stanza.generation_ = generation; }
  static void stamp_substanzas(QmClassStanza& stanza, int generation);
  // The process-wide settings of a snapshot being swapped in (fair share, product user).
  static void publish_settings(const qm_config::Configuration& config);

 private:
  using Typed = qm_config::Typed;

  static void apply_principal(QmPrincipalStanza& s, std::string_view key, const Typed& v);
  static void apply_user(QmUserStanza& s, std::string_view key, const Typed& v);
  static void apply_group(QmGroupStanza& s, std::string_view key, const Typed& v);
  static void apply_class_user(QmClassUserStanza& s, std::string_view key, const Typed& v);
  static void apply_class(QmClassStanza& s, std::string_view key, const Typed& v);
  static void apply_adapter(QmAdapterStanza& s, std::string_view key, const Typed& v);
  static void apply_machine(QmMachineStanza& s, std::string_view key, const Typed& v);
  static void apply_cluster(QmCluster& c, std::string_view key, const Typed& v);
  static void finish_machine(QmMachineStanza& s);

  static void build_machines(qm_config::Configuration& config);
  static void build_classes(qm_config::Configuration& config);
  static void build_simple(qm_config::Configuration& config, int type);
  static QmClassStanza* make_class(const qm_config::Configuration& config, const std::string& name,
                                   const qm_config::RawSection* own);
  static void build_cluster(qm_config::Configuration& config);
  static bool build_multicluster(qm_config::Configuration& config, std::string& error);
  static void add_substanza(QmClassStanza& owner, QmClassUserStanza* substanza);
};

#endif
