// qmsubmit's exit status of a submission result: its low 8 bits, except that a failure whose low
// 8 bits are 0 exits 1, so that no failure ever looks like success (-1 exits 255).
#ifndef QM_COMMANDS_QMSUBMIT_SUBMITEXIT_H
#define QM_COMMANDS_QMSUBMIT_SUBMITEXIT_H

inline int qmsubmit_exit_status(int result) {
  int status = result & 0xff;
  return result != 0 && status == 0 ? 1 : status;
}

#endif
