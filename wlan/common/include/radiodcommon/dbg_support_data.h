/*
 * Declares the support-data dump interface. Each section pairs a print callback with a name and a
 * description and is linked into a list through next when registered. dbg_support_data_write
 * produces the file, with filter matched against section names. Further helpers set the current
 * section's name and description, render an SSID that may be hidden, and describe a descriptor as
 * text.
 */
#ifndef RADIODCOMMON_DBG_SUPPORT_DATA_H
#define RADIODCOMMON_DBG_SUPPORT_DATA_H

#include "export.h"

RDC_BEGIN_DECLS

#define DBG_SUPPORT_DATA_DIR "/var/tmp"
#define DBG_SUPPORT_DATA_DEFAULT_PATH "/var/tmp/radiod_support_data.log"
#define DBG_SUPPORT_DATA_SSID_LEN 32

// Appends formatted text to the support-data file being written.
typedef int (*dbg_support_data_writer)(const char *format, ...);

typedef struct dbg_support_data_section {
    void (*print)(dbg_support_data_writer writer, void *arg);
    const char *name; // also the filter key
    const char *description; // free text for the begin line
    struct dbg_support_data_section *next; // set by register
} dbg_support_data_section;

RDC_API dbg_support_data_section *dbg_support_data_register(dbg_support_data_section *section);
RDC_API dbg_support_data_section *dbg_support_data_unregister(dbg_support_data_section *section);
RDC_API const char *dbg_support_data_set_section_name(const char *name);
RDC_API const char *dbg_support_data_set_section_description(const char *description);
RDC_API int dbg_support_data_write(const char *path, void *arg, const char *filter);
RDC_API const char *dbg_support_data_write_ssid(const char *ssid, int hide);
RDC_API const char *dbg_support_data_get_fd_info_string(int fd);

RDC_END_DECLS

#endif
