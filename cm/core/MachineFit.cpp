// The machine tests shared by the default negotiation pass and Scheduler::check_machine.
#include "MachineFit.h"

#include <climits>

#include "RejectedStepMach.h"
#include "cmMachine.h"
#include "cmStep.h"
#include "qm/Cluster.h"
#include "qm/DebugFlags.h"
#include "qm/Log.h"
#include "qm/Runpolicy.h"
#include "qm/StepVars.h"

namespace {

// Any cluster setting that does not compare equal to this text selects the swap-only rule of
// image_fits.
const char kFreePagingPlusRealMemory[] = "free_paging_space_plus_free_real_memory";

// Sums and products of the figures a start daemon reports, clamped to the 64-bit range instead of
// wrapping: a report of huge values must not turn a machine's memory negative.
long long clamp64(__int128 value) {
  if (value > LLONG_MAX) return LLONG_MAX;
  if (value < LLONG_MIN) return LLONG_MIN;
  return static_cast<long long>(value);
}
// Adding in 128 bits keeps the sum exact until it is clamped: LLONG_MAX plus 1 gives LLONG_MAX,
// not a negative number.
long long saturating_add(long long a, long long b) { return clamp64(static_cast<__int128>(a) + b); }
long long not_negative(long long value) { return value < 0 ? 0 : value; }

}  // namespace

namespace machine_fit {

bool free_paging_algorithm() {
  // Without a cluster object the answer is false, so image_fits then compares swap alone.
  return QmConfig::this_cluster != nullptr && QmConfig::this_cluster->vm_image_algorithm() == kFreePagingPlusRealMemory;
}

bool image_fits(cmStep* step, cmMachine* machine, bool free_paging, const char* id) {
  const StepVars* vars = step->stepVars();
  return image_fits(vars->image_size, vars->large_page, machine, free_paging, id);
}

bool image_fits(long long image, int large_page, cmMachine* machine, bool free_paging, const char* id) {
  const char* name = machine->name().chars();
  if (!free_paging) {
    // Swap alone says nothing about large pages, so a step that insists on them is refused before
    // any figure is compared.
    if (large_page == StepVars::LARGE_PAGE_M) {
      dprintfx(D_NEGOTIATE, 0,
               "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
               "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
               id, name);
      return false;
    }
    // The reported swap is compared as it stands here, so a negative report refuses every image
    // size from 0 up.
    if (machine->swap_space() < image) {
      dprintfx(D_NEGOTIATE, 0, "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
               machine->swap_space(), name, image, id);
      return false;
    }
    return true;
  }
  const long long swap = not_negative(machine->swap_space());
  // Multiplying by 1024 brings the real memory to the KB of swap and image: a report of 2048
  // becomes 2097152 KB.
  const long long freemem = clamp64(static_cast<__int128>(not_negative(machine->free_real_memory())) * 1024);
  // The product is formed in 128 bits and divided last, so it neither overflows nor loses small
  // page sizes: 16 pages of 16777216 bytes give 262144 KB.
  const long long large_pages = clamp64(static_cast<__int128>(not_negative(machine->large_page_free())) *
                                        not_negative(machine->large_page_size()) / 1024);
  // With M only the large pages count; ample swap or free real memory does not help the step.
  if (large_page == StepVars::LARGE_PAGE_M) {
    if (large_pages >= image) return true;
    dprintfx(D_NEGOTIATE, 0,
             "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s is less than "
             "the image_size requirement (%lld KB) of step.\n",
             id, large_pages, name, image);
    return false;
  }
  // With Y the large pages add to the rest: swap 100, real memory 50 and large pages 60 hold an
  // image of 200, which the rule below would refuse at 150.
  if (large_page == StepVars::LARGE_PAGE_Y) {
    if (saturating_add(saturating_add(swap, freemem), large_pages) >= image) return true;
    dprintfx(D_NEGOTIATE, 0,
             "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld KB) of "
             "machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
             swap, freemem, large_pages, name, image, id);
    return false;
  }
  if (saturating_add(swap, freemem) >= image) return true;
  dprintfx(D_NEGOTIATE, 0,
           "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than image_size "
           "requirement (%lld KB) of Step %s.\n",
           swap, freemem, name, image, id);
  return false;
}

bool disk_fits(cmStep* step, cmMachine* machine) { return disk_fits(step->disk_needed, machine); }

bool disk_fits(long long disk_needed, cmMachine* machine) {
  // Meeting the requirement exactly is enough, and a requirement of 0 passes on any machine that
  // reports no negative disk space.
  if (machine->disk() >= disk_needed) return true;
  dprintfx(D_NEGOTIATE, 0, "\tdisk space %lld does not meet required value %lld\n", machine->disk(), disk_needed);
  return false;
}

const Expr* start_expression(cmMachine* machine) {
  // A reported policy decides alone: if it has no START expression the result is null, and the
  // configured stanza is not consulted.
  if (const QmRunpolicy* reported = machine->currentRunpolicy()) return reported->start_expr();
  QmMachineStanza* stanza = machine->machine_config();
  if (stanza == nullptr) return nullptr;
  return stanza->runpolicy().start_expr();
}

bool recently_rejected(cmStep* step, cmMachine* machine) {
  UiListCursor cursor = nullptr;
  for (RejectedStepMach* record = step->rejected_machines.next(cursor); record != nullptr;
       record = step->rejected_machines.next(cursor)) {
    // Records match by the machine object's address, not by its name.
    if (record->machine == machine) return true;
  }
  return false;
}

}  // namespace machine_fit
