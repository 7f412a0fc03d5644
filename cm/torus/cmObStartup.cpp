// The torus machine's start-up in the central manager: its objects made once, the control
// system's library loaded, and the bridge log, a thread that copies the library's messages from a
// pipe into the daemon's log.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "cm.h"
#include "cmObMachine.h"
#include "cmObManager.h"
#include "cmObPartitionManager.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/FileDesc.h"
#include "qm/Log.h"
#include "qm/NetProcess.h"
#include "qm/Semaphore.h"
#include "qm/Thread.h"

namespace {

// Makes the torus objects on the first call and, once full debug output is wanted, sets up a pipe,
// a stream on its write end and a thread on its read end. The library writes to the stream; the
// thread cuts the bytes into lines and logs them. Each step's result stays in a member, so a later
// call resumes where an earlier one failed.
const char kInitParamsFn[] = "virtual void cm::init_params()";

}  // namespace

// Null before the central manager exists and until init_torus has made the machine, so callers
// test the result.
cmObMachine* cm::obMachine() { return thecm != nullptr ? thecm->ob_machine : nullptr; }

void cm::init_torus(QmCluster& cluster) {
  if (cluster.scheduler_type() != BACKFILL) {
    // Only the backfill pass places torus steps; any other scheduler would start them without a
    // partition.
    refuse_start("ORBIS_ENABLED", (std::string("true with SCHEDULER_TYPE ") + enum_to_string(cluster.scheduler_type())).c_str());
  }
  // ob_manager stands for all four objects: they are made together, and a repeated call keeps
  // them.
  if (ob_manager == nullptr) {
    ob_manager = new cmObManager();
    ob_machine = new cmObMachine("ob_machine.lock");
    ob_query_machine = new cmObMachine("ob_query_machine.lock");
    ob_part_manager = new cmObPartitionManager(ob_machine);
    ob_manager->initializeOb(ob_machine);
    Element* key = ob_machine->key();
    key->to_string(ob_query_machine->machineId);
    // The id is written into the query machine before the key is given back.
    key->deallocate();
    partition_cleanup_timer.update_interval(600000);
  }
  if (bridge_log_fd < 0 && dprintf_flag_is_set(D_FULLDEBUG, 0)) start_bridge_log();
  if (cluster.obActive() && bridge_log_fd >= 0) {
    // Repeated on each call so a changed debug flag takes effect; the thread itself keeps running.
    ObManager::setSayMessageParams(bridge_log_stream, dprintf_flag_is_set(D_FULLDEBUG, 0) ? 3 : 0);
  }
}

void cm::start_bridge_log() {
  if (bridge_pipe[0] == nullptr) {
    int rc = FileDesc::pipe(bridge_pipe);
    if (rc != 0) {
      dprintfx(D_ALWAYS, 0, "%s: Can not create pipe for bridge API, rc=%d\n", kInitParamsFn, rc);
      // Leaves the slot empty so that the next call tries again.
      bridge_pipe[0] = nullptr;
    }
    if (bridge_pipe[0] == nullptr) return;
  }
  if (bridge_log_stream == nullptr) {
    bridge_log_stream = fdopen(bridge_pipe[1]->fd(), "w");
    if (bridge_log_stream == nullptr) {
      // Copied first because the calls below may overwrite errno.
      int error = errno;
      dprintfx(D_ALWAYS, 0, "%s: fdopen failed for fd=%d, errno=%d [%s]\n", kInitParamsFn, bridge_pipe[1]->fd(), error,
               strerror(error));
      return;
    }
    // A pipe stream is fully buffered by default; line buffering hands each message over at its
    // newline.
    setvbuf(bridge_log_stream, nullptr, _IOLBF, 0);
  }
  int rc = Thread::start(Thread::default_attrs, cm::obBridgeLogThread, this, bridge_pipe[0], 0,
                         "cm::obBridgeLogThread");
  if (rc < 0) {
    dprintfx(D_ALWAYS, 0, "Can not start new thread to log bridge API messages. rc = %d\n", rc);
    return;
  }
  // Set last: init_torus gives the library the stream when this is not negative, so nothing fills
  // a pipe that has no reader.
  bridge_log_fd = bridge_pipe[1]->fd();
}

void cm::obBridgeLogThread(void* central, void* pipe) {
  (void)central;
  startObBridgeLog(static_cast<FileDesc*>(pipe));
}

void cm::startObBridgeLog(FileDesc* pipe) {
  const char* fn = "void cm::startObBridgeLog(FileDesc*)";
  bool process = QmNetProcess::theQmNetProcess != nullptr;
  if (process) {
    // Gives up the shared configuration lock while the loop runs, which may be for the daemon's
    // life; it is retaken below under the same flag.
    SemaphoreConfig::v();
    dprintfx(D_LOCKING, 0, "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n", fn,
             SemaphoreConfig::state(), SemaphoreConfig::shared_count());
  }
  char buffer[4096];
  int used = 0;
  for (;;) {
    // Waiting gives up the control lock, which a blocking read of the pipe would hold; a quiet
    // library is no failure.
    int ready = pipe->wait(POLLIN, FileDesc::io_timeout());
    if (ready == 0) continue;
    if (ready < 0) break;
    // At most 4095 bytes are held, leaving room for the terminator.
    int got = pipe->read(buffer + used, 4095 - used);
    if (got < 0) break;
    used += got;
    buffer[used] = '\0';
    while (char* newline = strchr(buffer, '\n')) {
      *newline = '\0';
      dprintfx(D_FULLDEBUG | D_NOHEADER, 0, "%s\n", buffer);
      // For "ab\ncd", used is 5 and the newline is at 2: rest is 2, and "cd" moves to the front
      // with its terminator.
      int rest = used - static_cast<int>(newline + 1 - buffer);
      memmove(buffer, newline + 1, rest + 1);
      used = rest;
    }
    // A full buffer without a newline is logged as a piece; otherwise the next read would ask for
    // 0 bytes and look like a closed pipe.
    if (used == 4095) {
      dprintfx(D_FULLDEBUG | D_NOHEADER, 0, "%s\n", buffer);
      used = 0;
      buffer[0] = '\0';
    }
    if (got == 0) break;  // the write end closed: nothing more comes
  }
  int error = errno;
  if (process) {
    dprintfx(D_LOCKING, 0, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n", fn,
             SemaphoreConfig::state());
    SemaphoreConfig::pr();
    dprintfx(D_LOCKING, 0, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n", fn,
             SemaphoreConfig::state(), SemaphoreConfig::shared_count());
  }
  dprintfx(D_ALWAYS, 0, "%s: read of bridge API messages failed, errno=%d [%s]\n", fn, error, strerror(error));
}
