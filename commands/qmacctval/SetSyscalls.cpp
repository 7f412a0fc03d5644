/*
 * Returns the mode it is given and keeps no state.
 */
#include "SetSyscalls.h"

int SetSyscalls(int mode) { return mode; }
