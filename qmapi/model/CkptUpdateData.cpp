#include "qm/CkptUpdateData.h"

int CkptUpdateData::processData(Step* step) {
  switch (kind_) {
    case REQUEST:
      response_ = requestCkpt(step);
      return response_;
    case CKPT_START: return processCkptStart(step);
    case CKPT_END: return processCkptEnd(step);
    case CKPT_START_FAILED: return processCkptStartFail(step);
    default: return 0;
  }
}
