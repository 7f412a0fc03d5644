#!/bin/sh
# The demo's job: two steps of this same script. The second runs only when the first ended with
# exit code 0. Each step prints which step it is, the machine it ran on and when it started and
# ended; qmsubmit is run from the demo's directory, so the output files land there.
# @ job_name = demo
# @ output = demo.$(jobid).$(stepid).out
# @ error = demo.$(jobid).$(stepid).err
# @ step_name = first
# @ environment = DEMO_STEP=first
# @ queue
# @ step_name = second
# @ dependency = (first == 0)
# @ environment = DEMO_STEP=second
# @ queue
echo "step $DEMO_STEP started on $(uname -n) at $(date '+%Y-%m-%d %H:%M:%S')"
echo "working directory $(pwd), user $(id -un)"
sleep 2
echo "step $DEMO_STEP ended on $(uname -n) at $(date '+%Y-%m-%d %H:%M:%S')"
