/* The device's event log: entries by number, shown to the user as texts. */
#ifndef EVENTJOURNAL_H
#define EVENTJOURNAL_H

#if defined(__GNUC__)
#define EVENTJOURNAL_API __attribute__((visibility("default")))
#else
#define EVENTJOURNAL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct bb_eventlog;

/* Opens the event log for the program name (letters, digits, '_', '-', '.';
 * at most 63 characters). A handle, or NULL. */
EVENTJOURNAL_API struct bb_eventlog *bb_eventlog_open(const char *name);

/* Adds the entry with that number. 0, or a negative errno value (-EINVAL for a
 * NULL handle). */
EVENTJOURNAL_API int bb_eventlog_add(struct bb_eventlog *log, unsigned int id);

/* Closes the handle; NULL is accepted. */
EVENTJOURNAL_API void bb_eventlog_close(struct bb_eventlog *log);

#ifdef __cplusplus
}
#endif

#endif
