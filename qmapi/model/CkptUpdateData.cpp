/*
 * Carries one checkpoint event of a step and passes it to the handler for its kind. The same
 * record is coded item by item through a static table, so the answer to a request can travel back
 * in it.
 */
#include "qm/CkptUpdateData.h"

#include "ModelItems.h"
#include "qm/Specifications.h"

int CkptUpdateData::processData(Step* step) {
  switch (kind_) {
    case REQUEST:
      // Only a request stores its result in response_, which has a row in the table; the other
      // kinds just return theirs.
      response_ = requestCkpt(step);
      return response_;
    case CKPT_START: return processCkptStart(step);
    case CKPT_END: return processCkptEnd(step);
    case CKPT_START_FAILED: return processCkptStartFail(step);
    // An unknown kind touches neither the step nor the record.
    default: return 0;
  }
}

const model_items::FieldTable<CkptUpdateData>& CkptUpdateData::fields() {
  static const model_items::Field<CkptUpdateData> rows[] = {
      QM_MODEL_ID_FIELD(CkptUpdateData, SpecCkptUpdateStepId, step_id_),
      QM_MODEL_FIELD(CkptUpdateData, SpecCkptUpdateKind, kind_),
      QM_MODEL_FIELD(CkptUpdateData, SpecCkptUpdateStartTime, start_time_),
      QM_MODEL_FIELD(CkptUpdateData, SpecCkptUpdateEndTime, end_time_),
      QM_MODEL_FIELD(CkptUpdateData, SpecCkptUpdateEndValue, end_value_),
      QM_MODEL_FIELD(CkptUpdateData, SpecCkptUpdateReturnCode, return_code_),
      QM_MODEL_FIELD(CkptUpdateData, SpecCkptUpdateWallClockUsed, wall_clock_used_),
      QM_MODEL_FIELD(CkptUpdateData, SpecCkptUpdateMessage, message_),
      QM_MODEL_FIELD(CkptUpdateData, SpecCkptUpdateResponse, response_),
  };
  static const model_items::FieldTable<CkptUpdateData> table(rows, "CkptUpdateData");
  return table;
}

int CkptUpdateData::encode(QmStream& stream) { return fields().encode(*this, stream); }

Element* CkptUpdateData::fetch(QM_Specification code) { return fields().fetch(*this, code); }

int CkptUpdateData::do_insert(QM_Specification code, Element* value) {
  // The table's result is ignored, so an item it cannot place is passed over.
  fields().insert(*this, code, value);
  return 1;
}
