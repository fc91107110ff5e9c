/*
 * sys/time.h for libcrypto in the TA: only the type its portable headers
 * name. The TA has no wall clock, so nothing here reads the time.
 */
#ifndef VEXIR_SHIM_SYS_TIME_H
#define VEXIR_SHIM_SYS_TIME_H

#include <time.h>

struct timeval {
    time_t tv_sec;
    long tv_usec;
};

#endif /* VEXIR_SHIM_SYS_TIME_H */
