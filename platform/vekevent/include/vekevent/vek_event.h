/* Named event channels between processes. */
#ifndef VEK_EVENT_H
#define VEK_EVENT_H

#include <stdint.h>

#if defined(__GNUC__)
#define VEK_EVENT_API __attribute__((visibility("default")))
#else
#define VEK_EVENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Joins the channel name (letters, digits, '_', '-', '.'; at most 63
 * characters) and returns a descriptor that becomes readable when another
 * registrant triggers the channel; each trigger leaves its event bits there as
 * one u32 in the host's order. mode must be 1; events is the set of bits this
 * registrant wants (others are not delivered). A descriptor (1 or more), or a
 * negative errno value. */
VEK_EVENT_API int vek_event_register20(const char *name, int mode, uint32_t events);

/* Delivers events to every other registrant of the handle's channel that wants
 * any of them. The number of registrants reached, or a negative errno value. */
VEK_EVENT_API int vek_event_trigger(int handle, uint32_t events);

/* Leaves the channel and closes the descriptor. 0 or a negative errno value. */
VEK_EVENT_API int vek_event_release(int handle);

#ifdef __cplusplus
}
#endif

#endif
