#ifndef RADIODCOMMON_SANITY_CHK_H
#define RADIODCOMMON_SANITY_CHK_H

#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include "export.h"

RDC_BEGIN_DECLS

// Report files: SANITY_REPORT_PATH_FMT with the report counter (first: 0).
#define SANITY_REPORT_PATH_FMT "/var/tmp/wlan_sanity.log.%zu"
#define SANITY_CRASH_LOG_PATH "/proc/vek/crash.log"
// Largest report file: handed over by command, or copied into the crash log.
#define SANITY_QUOTA_SEND 262144
#define SANITY_QUOTA_CRASH_LOG 65496

enum sanity_report_class {
    SANITY_CLASS_SUBSYSTEM_RESTART = 1,
    SANITY_CLASS_SUBSYSTEM_SHUTDOWN = 2,
    SANITY_CLASS_INITIATED_REBOOT = 3,
    SANITY_CLASS_RADIO_RESTART = 4,
    SANITY_CLASS_INVALID_CHANNEL_INFO = 5,
};

typedef struct sanity_report_info {
    const char *module; // may be NULL
    int report_class; // sanity_report_class; others are "unknown"
    size_t count; // how often the incident occurred
    unsigned char error_high;
    unsigned char error_low;
    const char *reason; // may be NULL
} sanity_report_info;

// Writes the report's body to the open stream, keeping within quota bytes
// (sanity_chk_filestream_check_quota tells what is left).
typedef void (*sanity_report_writer)(FILE *stream, size_t quota);

// 0 when the report could not be prepared; else 1, or console when set.
RDC_API int sanity_chk_send_sanity_report(const sanity_report_info *info,
                                          sanity_report_writer writer, int send, int console);
RDC_API size_t sanity_fputs(FILE *stream, const char *text);
RDC_API size_t sanity_chk_cmd_to_report(FILE *stream, const char *command);
RDC_API size_t sanity_chk_log_to_report(FILE *stream, const char *path);
RDC_API int sanity_chk_filestream_check_quota(FILE *stream, size_t quota, ssize_t *remaining);

RDC_END_DECLS

#endif
