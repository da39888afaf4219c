/*
 * Declares operations on time stamps made of whole seconds plus microseconds: reading the
 * monotonic clock into a stamp, ordering and converting stamps, marking a stamp unset, and
 * arithmetic on two stamps that writes its result into a third.
 */
#ifndef RADIODCOMMON_TIME_UTIL_H
#define RADIODCOMMON_TIME_UTIL_H

#include <stdint.h>

#include "export.h"

RDC_BEGIN_DECLS

// Monotonic time stamp; normalised when 0 <= usec < 1000000.
typedef struct time_util_tstamp {
    int32_t sec;
    int32_t usec;
} time_util_tstamp;

RDC_API int time_util_now(time_util_tstamp *stamp);
RDC_API int time_util_tstamp_cmp(const time_util_tstamp *a, const time_util_tstamp *b);
RDC_API double time_util_tstamp_to_double(const time_util_tstamp *stamp);
RDC_API void time_util_clear(time_util_tstamp *stamp);
RDC_API int time_util_is_set(const time_util_tstamp *stamp);
RDC_API void time_util_normalize(time_util_tstamp *stamp);
RDC_API void time_util_add(const time_util_tstamp *a, const time_util_tstamp *b,
                           time_util_tstamp *out);
RDC_API void time_util_sub(const time_util_tstamp *a, const time_util_tstamp *b,
                           time_util_tstamp *out);

RDC_END_DECLS

#endif
