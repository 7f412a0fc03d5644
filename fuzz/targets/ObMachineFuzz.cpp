// The torus machine model as the torus query's client receives it: ObMachine::routeFastPath
// decoding a memory record into a live model that already holds records (a failed decode must
// leave it empty, with nothing it made kept). A model that arrived is routed out again.
#include <cstdlib>

#include "FuzzSupport.h"
#include "qm/ObModel.h"
#include "qm/Stream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ObMachine* model = new ObMachine("ob_query_machine.lock");
  model->get_ref("fuzz");
  model->bpList.insert_last(new ObBP);
  datum bytes = {reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<int>(size)};
  int decoded = 0;
  {
    QmStream stream(&bytes, NetStream::DECODE);
    decoded = model->routeFastPath(stream);
  }
  if (!decoded && model->bpList.count() + model->switchList.count() + model->wireList.count() +
                          model->partitionList.count() != 0) {
    abort();
  }
  if (decoded) {
    datum out = {nullptr, 0};
    {
      QmStream stream(&out, NetStream::ENCODE);
      if (!model->routeFastPath(stream)) abort();
    }
    free(out.dptr);
  }
  model->rel_ref("fuzz");
  return 0;
}
