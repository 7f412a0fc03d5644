// The job objects of the spool conversion: while qmdbconvert runs, the input queue makes an LmJob
// for every stored job (Job::_allocFcn = allocateLmJob), so that item 22022 of the
// previous layout, a 64-bit job attribute that the current Job reads and drops, travels through
// the conversion.
//
// 22022 is also the current layout's submit directory (a string): a 64-bit value under 22022 is
// the previous layout's word, any other value goes to Job as its own. So a record of either layout
// decodes into an LmJob whole, and the converted record carries both: Job's items, then (under
// the spool's route flag) the 64-bit word, which the current Job passes over.
#ifndef QM_COMMANDS_QMDBCONVERT_LMJOB_H
#define QM_COMMANDS_QMDBCONVERT_LMJOB_H

#include "qm/Job.h"

class LmJobStructure : public Job {
 public:
  static constexpr QM_Specification kPreviousWord = 22022;

  // Job's items; when they went out and the stream routes for the spool (0x26000000), the
  // 64-bit word too. The AND of both (a failure of the word is reported).
  int encode(QmStream& stream) override;
  // 22022: a new 64-bit element of the word; others from Job (a null answer is reported).
  Element* fetch(QM_Specification code) override;
  Element* fetch(const char* name) override { return Job::fetch(name); }
  // 22022 with a 64-bit value: the word; everything else goes to Job. Always 1.
  int insert(QM_Specification code, Element* value) override;

  long long previous_word = 0;
};

class LmJob : public LmJobStructure {
 public:
  int encode(QmStream& stream) override { return LmJobStructure::encode(stream); }
  Element* fetch(QM_Specification code) override { return LmJobStructure::fetch(code); }
  Element* fetch(const char* name) override { return LmJobStructure::fetch(name); }
  int insert(QM_Specification code, Element* value) override { return LmJobStructure::insert(code, value); }
};

// The job factory of the conversion: a new LmJob (word 0).
Job* allocateLmJob();

#endif
