// The library's inbound gang-matrix transactions, which hand what they read to the daemon object
// (QmNetProcess::theQmNetProcess): 104 one matrix, 105 a list of matrices, 106 the cancellation of
// a matrix by its id. Each matrix handed on carries one reference that the daemon's
// newGangSchedulingMatrix takes over.
//
// Wire: 104 one element (the matrix, sub_type 103); 105 an int n, then one byte buffer (datum)
// holding n elements, answered with one int (1 when the buffer was read); 106 one 64-bit id.
// They are daemon-only codes of the daemons that register them.
#ifndef QM_GANGMATRIXCOMMANDS_H
#define QM_GANGMATRIXCOMMANDS_H

#include "qm/TransAction.h"

class GangSchedulingMatrix;

class DeliverGangSchedulingMatrixIn : public InboundTransAction {
 public:
  static constexpr int kCode = 104;
  DeliverGangSchedulingMatrixIn(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~DeliverGangSchedulingMatrixIn() override {}
  void do_command() override;
};

class DeliverGangSchedulingMatrixListIn : public InboundTransAction {
 public:
  static constexpr int kCode = 105;
  DeliverGangSchedulingMatrixListIn(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~DeliverGangSchedulingMatrixListIn() override {}
  void do_command() override;
};

class CancelGangSchedulingMatrixIn : public InboundTransAction {
 public:
  static constexpr int kCode = 106;
  CancelGangSchedulingMatrixIn(QmStream& connection, Machine* peer) : InboundTransAction(connection, peer) {}
  ~CancelGangSchedulingMatrixIn() override {}
  void do_command() override;
};

// Decodes count elements from a buffer of matrices and hands each matrix to the daemon object;
// an element of another type is logged as "Unexpected type %s encountered while reading gang
// scheduling matrix buffer" and dropped, a failed decode as "Unable to read gang scheduling matrix
// from buffer" and the next element is tried. The buffer's contents are freed at the end (the
// buffer itself stays the caller's). Answers the number of matrices handed on.
int deliver_matrices_from_buffer(datum& buffer, int count);

#endif
