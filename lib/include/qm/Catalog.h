// The message catalogue: the translated texts of user messages, by set and number.
//
// A catalogue file (gencat format, normally "qmill.cat") is looked for along NLSPATH (default
// "/usr/share/qmill/%L/%N:/usr/share/qmill/C/%N"; %N is the file name, %L the locale of LC_ALL,
// LC_MESSAGES or LANG, %l, %t and %c its language, territory and codeset, %% a percent sign). A
// name holding a "/" is opened as it is. Programs running with raised privileges ignore NLSPATH
// and the locale variables, and use the default path with the C locale.
//
// A text is taken from the user's catalogue, else from the C catalogue, else the caller's
// built-in default is used. Catalogue texts are printf formats: a text whose conversions differ
// from those of the default (another argument type or count at any position) is never used, so
// that a damaged or foreign catalogue cannot make a call read arguments it was not given.
//
// Catalogues are opened once per file name and live for the life of the process; a Catalog is
// read-only after opening, so any thread may use it.
#ifndef QM_CATALOG_H
#define QM_CATALOG_H

#include <nl_types.h>

#include "qm/String.h"

class Catalog {
 public:
  explicit Catalog(const char* file);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The text of the set and number from the user's catalogue, else the C catalogue; null when
  // neither has it.
  const char* find(int set, int number) const;
  // The format to use: the catalogue text when it exists and has the default's conversions,
  // else the default.
  const char* text(int set, int number, const char* default_format) const;
  const char* name() const { return name_; }
  // Whether any catalogue file was found.
  int is_open() const;

 private:
  char* name_;
  nl_catd user_;  // the user's locale; (nl_catd)-1 when none or the same as the C catalogue
  nl_catd c_;     // the C locale
};

// The process-wide catalogue of the procedural interface; null until a program sets it.
extern Catalog* catd;

// Opens (or finds open) the catalogue file for the program, which becomes the name dprintf_command
// answers; flags is 0. Never null: without a file every text is the default.
Catalog* nls_init(const char* file, const char* program, int flags);

// The message of the set and number (the default when the catalogue, possibly null, has no usable
// text) with its arguments filled in.
string qmcatgets(Catalog* catalogue, int set, int number, const char* default_format, ...)
    __attribute__((format(printf, 4, 5)));

// Non-zero when both printf formats read the same arguments: the same types at the same positions,
// whether the positions are written ("%2$s") or follow the order of the conversions. A format
// that is malformed, mixes both styles, leaves a position unused or holds %n matches nothing.
int nls_same_conversions(const char* format, const char* other);

#endif
