// The tests of a step against one machine that the default negotiation pass and the schedulers'
// machine check share: whether the machine's memory can hold the step's image, whether its disk
// suffices, the machine's START expression and whether the machine rejected the step recently.
//
// Each writes its reason under D_NEGOTIATE when it refuses, with the same texts in both callers.
// The caller holds the machine's lock (or the pass's server-path lock); nothing here locks.
#ifndef QM_CM_MACHINEFIT_H
#define QM_CM_MACHINEFIT_H

class Expr;
class cmMachine;
class cmStep;

namespace machine_fit {

// Whether the cluster's VM_IMAGE_ALGORITHM is "free_paging_space_plus_free_real_memory".
bool free_paging_algorithm();
// The image-size rule: whether the machine's memory can hold the step's image. free_paging: the
// cluster's algorithm counts swap, free real memory and free large pages (negative figures count
// 0; sums saturate); otherwise the reported swap alone is compared. id: the step id printed.
bool image_fits(cmStep* step, cmMachine* machine, bool free_paging, const char* id);
// The same rule for an image size and large-page choice (StepVars::image_size, large_page) read
// before.
bool image_fits(long long image, int large_page, cmMachine* machine, bool free_paging, const char* id);
// Whether the machine's disk space is at least the step's disk requirement.
bool disk_fits(cmStep* step, cmMachine* machine);
// The same for a disk requirement (cmStep::disk_needed) read before.
bool disk_fits(long long disk_needed, cmMachine* machine);
// The machine's START expression: that of its reported run policy, else its configured one; null
// when neither exists, which counts as START true.
const Expr* start_expression(cmMachine* machine);
// Whether one of the step's recent rejections names the machine.
bool recently_rejected(cmStep* step, cmMachine* machine);

// The refusal line of the START test.
inline constexpr char kStartRefused[] = "\tStart expression could not be evaluated or evaluated to FALSE\n";

}  // namespace machine_fit

#endif
