/*
 * Receives gang scheduling matrices and cancellations and passes them to the daemon object. A
 * matrix comes either alone on the stream or in a list, sent as a count and one buffer that is
 * decoded through a stream of its own. Both ways end in hand_on, which checks the type and sees to
 * the reference. Only the list command answers its sender. Without a daemon object the input is
 * still read, but goes nowhere.
 */
#include "qm/GangMatrixCommands.h"

#include <cstdlib>

#include "qm/Element.h"
#include "qm/ElementKinds.h"
#include "qm/GangSchedulingMatrix.h"
#include "qm/Log.h"
#include "qm/Machine.h"
#include "qm/NetProcess.h"
#include "qm/Stream.h"

namespace {

// Hands a decoded element on when it is a matrix (1); anything else is dropped (0).
int hand_on(Element* element) {
  auto* matrix = dynamic_cast<GangSchedulingMatrix*>(element);
  if (matrix == nullptr) {
    dprintfx(D_ALWAYS, 0, "Unexpected type %s encountered while reading gang scheduling matrix buffer\n",
             element->type_name());
    release_decoded(element);
    return 0;
  }
  // This reference goes with the matrix to the daemon. Without a daemon it is dropped again at
  // once, so that the matrix is not left behind.
  matrix->get_ref("gang scheduling matrix delivery");
  if (QmNetProcess* daemon = QmNetProcess::theQmNetProcess) {
    daemon->newGangSchedulingMatrix(matrix);
  } else {
    matrix->rel_ref("gang scheduling matrix delivery");
  }
  return 1;
}

const char* sender_name(Machine* peer) { return peer != nullptr ? peer->name().chars() : "an unknown machine"; }

int write_answer(QmStream& stream, int answer) {
  stream.encode();
  return stream.route(answer) && stream.endofrecord(1);
}

}  // namespace

// Takes over the buffer's memory, which must come from malloc, and leaves the datum empty. The
// result counts matrices only: three elements, one of them of another type, give 2.
int deliver_matrices_from_buffer(datum& buffer, int count) {
  int handed = 0;
  {
    // The inner block ends the reader before the memory it reads from is freed.
    QmStream reader(&buffer, NetStream::DECODE);
    for (int i = 0; i < count; ++i) {
      Element* element = nullptr;
      if (!Element::route_decode(reader, element) || element == nullptr) {
        if (element != nullptr) release_decoded(element);
        dprintfx(D_ALWAYS, 0, "Unable to read gang scheduling matrix from buffer\n");
        continue;
      }
      handed += hand_on(element);
    }
  }
  std::free(buffer.dptr);
  buffer.dptr = nullptr;
  buffer.dsize = 0;
  return handed;
}

void DeliverGangSchedulingMatrixIn::do_command() {
  stream->decode();
  Element* element = nullptr;
  status = Element::route_decode(*stream, element);
  // A decode can succeed and still give no element; that too counts as a failed read.
  if (!status || element == nullptr) {
    if (element != nullptr) release_decoded(element);
    dprintfx(D_ALWAYS, 0, "Unable to read gang scheduling matrix from %s\n", sender_name(peer_machine));
    status = 0;
    return;
  }
  hand_on(element);
}

void DeliverGangSchedulingMatrixListIn::do_command() {
  int count = 0;
  stream->decode();
  status = stream->route(count);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "Cannot receive count of gang scheduling matrices from %s\n", sender_name(peer_machine));
    return;
  }
  datum buffer{nullptr, 0};
  // With a count of 0 no buffer is read, and the sender still gets its answer.
  if (count > 0) {
    datum* into = &buffer;
    status = stream->route(into);
    if (!status) {
      // A failed read may already have allocated memory; if not, free accepts the null pointer.
      std::free(buffer.dptr);
      dprintfx(D_ALWAYS, 0, "Cannot receive gang scheduling matrix buffer from %s\n", sender_name(peer_machine));
      return;
    }
    deliver_matrices_from_buffer(buffer, count);
  }
  // The 1 confirms that the list arrived, whatever number of matrices was handed on.
  status = write_answer(*stream, 1);
}

void CancelGangSchedulingMatrixIn::do_command() {
  long long id = 0;
  stream->decode();
  status = stream->route(id);
  if (!status) {
    dprintfx(D_ALWAYS, 0, "Cannot receive the id of the gang scheduling matrix to cancel from %s\n",
             sender_name(peer_machine));
    return;
  }
  if (QmNetProcess* daemon = QmNetProcess::theQmNetProcess) daemon->cancelGangSchedulingMatrix(static_cast<long>(id));
}
