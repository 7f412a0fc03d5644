// The frame's test daemon: a daemon object on the frame, run as a process of its own by the
// multi-process tests (never installed).
//
// Usage: qm_frame_test_daemon -f -c <dir> [-C dir] [-d]. The configuration comes from QMILL_CONFIG
// as for every daemon. It logs to <dir>/testd.log, listens on an ephemeral TCP port and on the
// Unix socket <dir>/testd_stream, and once both run writes <dir>/testd.ready ("pid <pid>",
// "port <port>", "unix <path>"). Besides the frame's rows it serves the codes of
// FrameTestCodes.h. SIGHUP re-reads the configuration (release the read hold, take the write
// hold, init_params, back to reading) under a Semaphore of its own; SIGTERM and SIGINT shut it
// down with status 0; a thread asks check_orphan() every 50 ms.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FrameTestCodes.h"
#include "qm/Cluster.h"
#include "qm/CommandTable.h"
#include "qm/Config.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetProcess.h"
#include "qm/Semaphore.h"
#include "qm/Stream.h"
#include "qm/Thread.h"
#include "qm/TransAction.h"

namespace {

int answer(QmStream& stream, int value) {
  stream.encode();
  return stream.route(value) && stream.endofrecord(1);
}

class EchoCommand : public InboundTransAction {
 public:
  EchoCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    int value = 0;
    if (!stream->route(value)) {
      status = 0;
      return;
    }
    int next = value + 1;
    string user = stream->userName();
    int admin = stream->isQuarrymillAdministrator();
    stream->encode();
    status = stream->route(next) && stream->route(user) && stream->route(admin) && stream->endofrecord(1);
  }
};

class VersionOfCommand : public InboundTransAction {
 public:
  VersionOfCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    string name;
    if (!stream->route(name)) {
      status = 0;
      return;
    }
    std::string text = name.chars();
    Machine* machine = Machine::find_machine(text.data());
    int version = -1;
    if (machine != nullptr) {
      version = machine->getLastKnownVersion();
      machine->rel_ref("VersionOfCommand");
    }
    status = answer(*stream, version);
  }
};

class ConfigValueCommand : public InboundTransAction {
 public:
  ConfigValueCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    int value = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->machine_update_interval() : -1;
    int readings = QmConfig::global_config_count;
    stream->encode();
    status = stream->route(value) && stream->route(readings) && stream->endofrecord(1);
  }
};

class LogLineCommand : public InboundTransAction {
 public:
  LogLineCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    string text;
    if (!stream->route(text)) {
      status = 0;
      return;
    }
    dprintfx(D_ALWAYS, 0, "testd says: %s\n", text.chars());
    status = answer(*stream, 1);
  }
};

class SaveLogsQuery : public InboundTransAction {
 public:
  SaveLogsQuery(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override { status = answer(*stream, QmNetProcess::theQmNetProcess->saveLogs()); }
};

// A control command's stop: the frame's shutdown runs on this connection's own thread.
class ShutdownCommand : public InboundTransAction {
 public:
  ShutdownCommand(QmStream& s, Machine* peer) : InboundTransAction(s, peer) {}
  void do_command() override {
    dprintfx(D_ALWAYS, 0, "testd: shutdown requested by a transaction\n");
    QmNetProcess::theQmNetProcess->shutdown();
    dprintfx(D_ALWAYS, 0, "testd: shutdown returned inside the transaction\n");
    QmNetProcess::theQmNetProcess->exit(0);
  }
};

const char* thread_name() {
  static thread_local char name[16];
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

class TestDaemon : public QmNetProcess {
 public:
  TestDaemon() : QmNetProcess(1), reconfig_lock_(1, 0) {}

  void initialize(int argc, char** argv) override {
    QmNetProcess::initialize(argc, argv);
    commandTable().register_command(kFrameEchoCode, "Echo", CommandDriver<EchoCommand>::run);
    commandTable().register_command(kFrameVersionOfCode, "VersionOf", CommandDriver<VersionOfCommand>::run);
    commandTable().register_command(kFrameConfigValueCode, "ConfigValue", CommandDriver<ConfigValueCommand>::run);
    commandTable().register_command(kFrameLogLineCode, "LogLine", CommandDriver<LogLineCommand>::run);
    commandTable().register_command(kFrameSaveLogsCode, "SaveLogsQuery", CommandDriver<SaveLogsQuery>::run);
    commandTable().register_command(kFrameShutdownCode, "Shutdown", CommandDriver<ShutdownCommand>::run);
  }

  // The central manager's configuration pass, steps 1, 3 and 9: the write hold for the reading.
  void config() override {
    SemaphoreConfig::v();
    SemaphoreConfig::p();
    init_params();
    SemaphoreConfig::v();
    SemaphoreConfig::pr();
    dprintfx(D_ALWAYS, 0, "testd: config ran with reading %d\n", QmConfig::global_config_count);
  }

  int init_params() override {
    int rc = QmNetProcess::init_params();
    int value = QmConfig::this_cluster != nullptr ? QmConfig::this_cluster->machine_update_interval() : -1;
    dprintfx(D_ALWAYS, 0, "testd: init_params read MACHINE_UPDATE_INTERVAL %d in reading %d\n", value,
             QmConfig::global_config_count);
    return rc;
  }

  void set_sigs() override {
    registerSignal(SIGHUP);
    registerSignal(SIGINT);
    registerSignal(SIGTERM);
    registerSignal(SIGPIPE);
  }

  void startThreads() override {
    QmNetProcess::startThreads();
    Thread::start(Thread::default_attrs, orphan_watch, this, 0, "orphan watch");
  }

  void listen() override { write_ready(); }

  const char* myName() override { return "qm_frame_test_daemon"; }
  const char* myDCEName() override { return "qm_frame_test_daemon"; }
  int netprocessStreamPort() override { return -1; }
  const char* netprocessUnixPath() override {
    if (unix_path_.length() == 0) unix_path_ = commDirectory() + "/testd_stream";
    return unix_path_.chars();
  }
  void form_logfilename(string& name) override { name = commDirectory() + "/testd.log"; }
  string get_debugflags() override { return string("D_ALWAYS D_FULLDEBUG"); }

  void handleSighup() override {
    reconfig_lock_.p();
    dprintfx(D_ALWAYS, 0, "testd: SIGHUP handled on thread %s holding the control lock %d\n", thread_name(),
             Thread::holdsControl());
    SemaphoreConfig::v();
    SemaphoreConfig::p();
    init_params();
    SemaphoreConfig::v();
    SemaphoreConfig::pr();
    reconfig_lock_.v();
  }

  void handleSigterm() override {
    dprintfx(D_ALWAYS, 0, "testd: SIGTERM handled on thread %s\n", thread_name());
    shutdown();
    exit(0);
  }
  void handleSigint() override { handleSigterm(); }

 private:
  static void orphan_watch(void* self) {
    for (;;) {
      {
        BlockingSection waiting;
        struct timespec pause = {0, 50 * 1000 * 1000};
        nanosleep(&pause, nullptr);
      }
      static_cast<TestDaemon*>(self)->check_orphan();
    }
  }

  void write_ready() {
    std::string ready = std::string(commDirectory().chars()) + "/testd.ready";
    std::string partial = ready + ".partial";
    FILE* f = fopen(partial.c_str(), "w");
    if (f == nullptr) return;
    fprintf(f, "pid %d\nport %d\nunix %s\n", static_cast<int>(getpid()), streamListenerPort(), unix_path_.chars());
    if (fclose(f) == 0) rename(partial.c_str(), ready.c_str());
  }

  Semaphore reconfig_lock_;
  string unix_path_;
};

}  // namespace

int main(int argc, char** argv) {
  TestDaemon* daemon = new TestDaemon;
  daemon->main(argc, argv);
  return 0;
}
