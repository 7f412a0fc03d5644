// The message catalogue: conversion signatures, catalogue files along NLSPATH, the fallback to the
// C catalogue and to the default, and catalogue lines in the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ChildProcess.h"
#include "ScratchDir.h"
#include "VersionLine.h"
#include "qm/Catalog.h"
#include "qm/Log.h"
#include "qm/Printer.h"
#include "qm/Version.h"

namespace {

// Builds a catalogue from gencat source below the directory; answers its path.
std::string BuildCatalogue(const ScratchDir& dir, const std::string& name, const std::string& source) {
  // The name may carry a locale directory, as in "xx_YY/qmill.cat". The source goes beside the
  // output, so that directory is in place before gencat runs.
  std::string input = dir.write(name + ".msg", source);
  std::string output = dir.file(name);
  // The single quotes keep the shell from splitting or expanding the paths.
  std::string command = "/usr/bin/gencat '" + output + "' '" + input + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return output;
}

// Sets the catalogue's environment for the life of the object and puts the old one back.
class CatalogueEnvironment {
 public:
  // Clears all four variables before setting its own, because LC_ALL and LC_MESSAGES from the
  // caller's shell would outrank LANG. A null lang leaves LANG unset. Create the object before the
  // Catalog that is to see these values.
  CatalogueEnvironment(const std::string& nlspath, const char* lang) {
    for (const char* name : kNames) {
      const char* value = getenv(name);
      // The flag tells an unset variable from one set to the empty text. The value is copied
      // before unsetenv, which may invalidate the pointer from getenv.
      saved_.push_back(value != nullptr ? std::make_pair(true, std::string(value))
                                        : std::make_pair(false, std::string()));
      unsetenv(name);
    }
    setenv("NLSPATH", nlspath.c_str(), 1);
    if (lang != nullptr) setenv("LANG", lang, 1);
  }
  // Entry i of saved_ belongs to kNames[i], as the constructor pushes one pair for each name in
  // array order.
  ~CatalogueEnvironment() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      if (saved_[i].first) {
        setenv(kNames[i], saved_[i].second.c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"NLSPATH", "LANG", "LC_ALL", "LC_MESSAGES"};
  std::vector<std::pair<bool, std::string>> saved_;
};

}  // namespace

TEST(Catalog, ConversionSignaturesCompareByPositionAndType) {
  struct Case {
    const char* format;
    const char* other;
    int same;
  };
  // Rows with 1 take the same argument types at the same positions, whatever the order, flags or
  // widths. Short and char arguments are promoted to int, and a * width takes an int of its own,
  // so "%*d" matches "%d %d"; %% and %m take no argument. Rows with 0 include types that may have
  // equal size, such as %zu and %lu, and malformed formats: mixed numbered and plain conversions,
  // a gap in the positions, one position read as two types, or an unknown conversion.
  const Case cases[] = {
      {"%s: 4071-023 Could not obtain configuration data.\n",
       "%1$s: 4071-023 Konfiguration nicht lesbar.\n", 1},
      {"%1$s: %2$d steps", "%2$d Schritte von %1$s", 1},
      {"%s has %d", "%s hat %i", 1},
      {"%d", "%x", 1},
      {"%hd %c", "%d %d", 1},
      {"%5.2f%%", "%-8e %%", 1},
      {"%*d", "%d %d", 1},
      {"%2$*1$d", "%1$d %2$d", 1},
      {"no conversions", "keine", 1},
      {"%m here", "hier %m", 1},
      {"%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", "%1$s %2$s %3$s %4$s %5$s %6$d", 1},
      {"%s", "%d", 0},
      {"%s %d", "%d %s", 0},
      {"%1$s %2$d", "%2$s %1$d", 0},
      {"%d", "%ld", 0},
      {"%ld", "%lld", 0},
      {"%zu", "%lu", 0},
      {"%s", "%s %s", 0},
      {"%s %s", "%s", 0},
      {"%f", "%Lf", 0},
      {"%s", "%ls", 0},
      {"%s", "%p", 0},
      {"%d", "%n", 0},
      {"%d", "%d%n", 0},
      {"%1$s %s", "%1$s %2$s", 0},
      {"%1$s %3$s", "%1$s %2$s %3$s", 0},
      {"%1$s %1$d", "%1$s", 0},
      {"%s", "%", 0},
      {"%s", "%y", 0},
      {"%s", "%0$s", 0},
      {"%s", "%99$s", 0},
      {"%s", nullptr, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nls_same_conversions(c.format, c.other), c.same)
        << "\"" << c.format << "\" / \"" << (c.other ? c.other : "(null)") << "\"";
    // The answer must not depend on which text comes first. Null is tried only as the second
    // argument.
    if (c.other != nullptr) {
      EXPECT_EQ(nls_same_conversions(c.other, c.format), c.same) << "reversed: " << c.format;
    }
  }
}

TEST(Catalog, TextsComeFromTheUsersCatalogueThenTheCThenTheDefault) {
  ScratchDir dir;
  // The two catalogues overlap only in message 1. Message 2 is in C alone, and message 3 is in the
  // user's alone with %d where the default has %s; using that text would read a string pointer as
  // an int.
  BuildCatalogue(dir, "xx_YY/qmill.cat", "$set 1\n1 user one %1$s\n3 user three %d\n");
  BuildCatalogue(dir, "C/qmill.cat", "$set 1\n1 C one %1$s\n2 C two %1$s\n");
  // %L becomes the LANG value and %N the catalogue name, so the user's file is found at
  // xx_YY/qmill.cat below the scratch directory.
  CatalogueEnvironment environment(dir.path() + "/%L/%N", "xx_YY");
  Catalog catalogue("qmill.cat");
  ASSERT_TRUE(catalogue.is_open());
  struct Case {
    int number;
    const char* expected;
  };
  const Case cases[] = {
      {1, "user one qmq"},      // the user's catalogue
      {2, "C two qmq"},         // missing there: the C catalogue
      {3, "default three qmq"}, // the user's text reads an int where the default reads a text
      {4, "default four qmq"},  // in neither
  };
  // Slot 0 is a filler, so that the message number serves directly as the index.
  const char* defaults[] = {"", "default one %s", "default two %s", "default three %s",
                            "default four %s"};
  for (const Case& c : cases) {
    string text = qmcatgets(&catalogue, 1, c.number, defaults[c.number], "qmq");
    EXPECT_STREQ(text.chars(), c.expected) << c.number;
  }
}

TEST(Catalog, NlspathPatternsNameTheLocalesParts) {
  struct Case {
    const char* pattern;
    const char* lang;
    const char* directory;
  };
  // "{}" stands for the scratch directory.
  const Case cases[] = {
      {"{}/%L/%N", "xx_YY.UTF-8@euro", "xx_YY.UTF-8@euro"},
      {"{}/%l/%N", "xx_YY.UTF-8@euro", "xx"},
      {"{}/%l_%t/%N", "xx_YY.UTF-8", "xx_YY"},
      {"{}/%c/%N", "xx_YY.UTF-8@euro", "UTF-8"},
      {"{}/100%%/%N", "xx_YY", "100%"},
      {"::{}/missing/%N:{}/%l/%N", "xx_YY", "xx"},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps a catalogue built for an earlier pattern from satisfying
    // a later one.
    ScratchDir dir;
    BuildCatalogue(dir, std::string(c.directory) + "/qmill.cat", "$set 2\n7 found\n");
    std::string nlspath = c.pattern;
    // Replaces every "{}", as the last pattern has two. That pattern also shows that empty entries
    // and a missing directory do not end the search: the file is found through its final entry.
    for (size_t at; (at = nlspath.find("{}")) != std::string::npos;) nlspath.replace(at, 2, dir.path());
    CatalogueEnvironment environment(nlspath, c.lang);
    Catalog catalogue("qmill.cat");
    const char* text = catalogue.find(2, 7);
    EXPECT_STREQ(text != nullptr ? text : "(none)", "found") << c.pattern << " " << c.lang;
  }
}

TEST(Catalog, ANameWithASlashIsOpenedAsItIs) {
  ScratchDir dir;
  std::string file = BuildCatalogue(dir, "own.cat", "$set 3\n4 own text\n");
  // This NLSPATH leads nowhere, so "own text" can come only from the path given. The bare name
  // further down finds nothing under the same setting, and text then answers the default while
  // find answers null.
  CatalogueEnvironment environment(dir.path() + "/nothing/%N", nullptr);
  Catalog catalogue(file.c_str());
  EXPECT_STREQ(catalogue.text(3, 4, "default"), "own text");
  Catalog missing("qmill.cat");
  EXPECT_FALSE(missing.is_open());
  EXPECT_STREQ(missing.text(3, 4, "default"), "default");
  EXPECT_EQ(missing.find(3, 4), nullptr);
}

TEST(Catalog, LogLinesUseTheDefaultPrintersCatalogue) {
  ScratchDir dir;
  // The doubled backslash leaves \n in the gencat source, where it stands for a newline within the
  // message; the plain \n ends the source line. Message 17 uses a second argument that its default
  // lacks, so it must be passed over.
  BuildCatalogue(dir, "qmill.cat",
                 "$set 1\n"
                 "16 %1$s: 4071-023 catalogue text.\\n\n"
                 "17 %1$s: damaged %2$d\\n\n");
  std::string log = dir.file("Log");
  std::string nlspath = dir.path() + "/%N";
  int status = RunInChild([&] {
    // Set directly, with nothing restored, because the changes end with the child process.
    setenv("NLSPATH", nlspath.c_str(), 1);
    unsetenv("LANG");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    Printer* printer = new Printer(new DaemonLog(log.c_str(), "", 0, 0), D_ALWAYS);
    printer->get_ref();
    Printer::setDefPrinter(printer);
    // Before a catalogue is attached: the default, its %1$s filled.
    dprintfx(0x83, 0, 1, 16, "%1$s: 4071-023 Could not obtain configuration data.\n",
             dprintf_command());
    // From here on dprintf_command answers "qmq" instead of the program's short name, and
    // catalogue texts replace matching defaults. That is why the same call before and after this
    // line logs two different texts.
    printer->catalog("qmill.cat", "qmq", 0);
    CHILD_REQUIRE(std::string(dprintf_command()) == "qmq");
    dprintfx(0x83, 0, 1, 16, "%1$s: 4071-023 Could not obtain configuration data.\n",
             dprintf_command());
    dprintfx(0x83, 0, 1, 17, "%1$s: 4071-024 default seventeen.\n", dprintf_command());
    // Without D_NLS the set and number are not looked up.
    dprintfx(0x3, 0, 1, 16, "%1$s: plain default.\n", dprintf_command());
    // 0x82 shares the bit 0x80 with the 0x83 of the calls above, and the text is looked up here
    // too: the log shows the catalogue text, not "qmq: default". The result is then logged through
    // "%s", so that a percent sign in it is not read as a conversion.
    string buffer;
    dprintfToBuf(buffer, 0x82, 1, 16, "%1$s: default\n", "qmq");
    dprintfx(0x3, 0, "%s", buffer.chars());
    print_version_line("qmq");
  });
  // A failed CHILD_REQUIRE ends the child with status 70; the log is compared only after a full
  // run.
  ASSERT_TRUE(ExitedWith(status, 0));
  std::vector<std::string> lines = SplitLines(ScratchDir::read(log));
  // The forked child inherits this name, so the parent can predict the first line, which was
  // logged before the catalogue was attached.
  std::string command = program_invocation_short_name;
  // SplitLines drops the line ends, so the final newline is cut from the expected version line as
  // well.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       command + ": 4071-023 Could not obtain configuration data.",
                       "qmq: 4071-023 catalogue text.",
                       "qmq: 4071-024 default seventeen.",
                       "qmq: plain default.",
                       "qmq: 4071-023 catalogue text.",
                       expected_version_line("qmq").substr(0, expected_version_line("qmq").size() - 1),
                   }));
  // The layout the catalogue gives: the name in 16 columns, then two blanks between the fields.
  EXPECT_EQ(expected_version_line("qmq"), std::string("qmq              ") + QM_RELEASE + "  " +
                                               QM_SERVICE_LEVEL + "  " + QM_RELEASE_DATE + "  " +
                                               QM_BUILD_PLATFORM + "  131\n");
}

TEST(Catalog, NlsInitOpensEachFileOnce) {
  // nls_init changes the command name and the test sets catd, both of which would otherwise carry
  // over into later tests.
  int status = RunInChild([] {
    Catalog* first = nls_init("qmill.cat", "qmhold", 0);
    CHILD_REQUIRE(first != nullptr);
    // The same file name must answer the same object, and another name a different one.
    CHILD_REQUIRE(nls_init("qmill.cat", "qmhold", 0) == first);
    CHILD_REQUIRE(nls_init("other.cat", "qmhold", 0) != first);
    CHILD_REQUIRE(std::string(dprintf_command()) == "qmhold");
    catd = first;
    // Set 99, message 99 is not found, so the default is formatted with the arguments: "qmhold: no
    // catalogue 5".
    string text = qmcatgets(catd, 99, 99, "%s: no catalogue %d", dprintf_command(), 5);
    CHILD_REQUIRE(std::string(text.chars()) == "qmhold: no catalogue 5");
  });
  EXPECT_TRUE(ExitedWith(status, 0));
}
