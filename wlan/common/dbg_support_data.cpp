/*
 * Collects debug output from registered sections into one support data file. Sections form an
 * intrusive singly linked list. A write opens a file that must lie directly in the fixed directory
 * and publishes its stream through a global, so each section's print callback can emit text
 * through a printf-like writer, and frames the output with BEGIN/END SECTION lines. The global
 * stream also acts as the busy flag and answers descriptor lookups while a write runs.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "radiodcommon/dbg_support_data.h"
#include "radiodcommon/sysprt.h"
#include "file_open.h"

namespace {

dbg_support_data_section *g_sections = nullptr; // most recently registered first
const char *g_name = "RADIOD";
const char *g_description = "WLAN Config Daemon";
FILE *g_file = nullptr; // open while a write runs

const char *text_or_empty(const char *s) { return s ? s : ""; }

// Returns -1 when no write is running, so a print callback called outside a write outputs nothing.
__attribute__((format(printf, 1, 2))) int write_to_file(const char *format, ...) {
    if (!g_file || !format)
        return -1;
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(g_file, format, args);
    va_end(args);
    return n;
}

// The file name inside the fixed directory, or an empty view when the path
// names anything else ("..", sub-directories, other directories).
std::string_view file_name_of(std::string_view path) {
    // Example: the directory plus "/report" gives "report", while the directory plus "/a/b" or
    // "/.." gives an empty view.
    constexpr std::string_view dir = DBG_SUPPORT_DATA_DIR "/";
    if (!path.starts_with(dir))
        return {};
    std::string_view name = path.substr(dir.size());
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return {};
    return name;
}

} // namespace

extern "C" {

dbg_support_data_section *dbg_support_data_register(dbg_support_data_section *section) {
    if (!section)
        return nullptr;
    // The duplicate check walks the whole list. New sections go to the front, so the newest is
    // written first.
    for (auto *s = g_sections; s; s = s->next)
        if (s == section)
            return section; // pushing it again would make a loop
    section->next = g_sections;
    g_sections = section;
    return section;
}

dbg_support_data_section *dbg_support_data_unregister(dbg_support_data_section *section) {
    if (!section)
        return nullptr;
    for (auto **link = &g_sections; *link; link = &(*link)->next) {
        // A section that is not on the list is returned unchanged, with next untouched.
        if (*link == section) {
            *link = section->next;
            section->next = nullptr;
            break;
        }
    }
    return section;
}

const char *dbg_support_data_set_section_name(const char *name) {
    // Only the pointer is stored, so the string must stay valid for later writes; NULL keeps the
    // previous name.
    if (name)
        g_name = name;
    return name;
}

const char *dbg_support_data_set_section_description(const char *description) {
    if (description)
        g_description = description;
    return description;
}

int dbg_support_data_write(const char *path, void *arg, const char *filter) {
    if (g_file) {
        sysprt_err(nullptr, "Support data write already running");
        return -EBUSY;
    }
    const char *target = path && *path ? path : DBG_SUPPORT_DATA_DEFAULT_PATH;
    std::string_view name = file_name_of(target);
    int fd = name.empty() ? -EINVAL : rdc::open_var_tmp_truncated(name);
    FILE *f = rdc::stream_of(fd, "w");
    if (!f) {
        // The error is fd itself when opening was refused, otherwise errno from creating the
        // stream.
        int rc = fd < 0 ? fd : -errno;
        sysprt_err(nullptr, "Failed to open support data file");
        return rc;
    }
    g_file = f;
    write_to_file("##### BEGIN SECTION %s %s\n\n", text_or_empty(g_name),
                  text_or_empty(g_description));
    for (auto *s = g_sections; s; s = s->next) {
        // A non-empty filter keeps only sections whose name matches it ignoring case, and unnamed
        // sections are then skipped.
        if (filter && *filter && (!s->name || ::strcasecmp(filter, s->name) != 0))
            continue;
        write_to_file("##### BEGIN SECTION %s %s\n", text_or_empty(s->name),
                      text_or_empty(s->description));
        if (s->print)
            s->print(write_to_file, arg);
        write_to_file("##### END SECTION %s\n\n", text_or_empty(s->name));
    }
    write_to_file("##### END SECTION %s\n\n", text_or_empty(g_name));
    // Cleared before closing, so the writer and descriptor lookups no longer see a stream that is
    // being closed.
    g_file = nullptr;
    if (std::fclose(f) != 0) {
        int rc = -errno;
        sysprt_err(nullptr, "Failed to write support data file");
        return rc;
    }
    return 0;
}

const char *dbg_support_data_write_ssid(const char *ssid, int hide) {
    // The buffer is static and shared, so each call overwrites the text returned by the previous
    // one.
    static char text[DBG_SUPPORT_DATA_SSID_LEN + 1];
    // Longer SSIDs are cut to the field.
    std::snprintf(text, sizeof text, "%-32.32s", hide ? "SECRET" : text_or_empty(ssid));
    return text;
}

const char *dbg_support_data_get_fd_info_string(int fd) {
    return g_file && fd >= 0 && ::fileno(g_file) == fd ? "dbg support data fd" : nullptr;
}

} // extern "C"
