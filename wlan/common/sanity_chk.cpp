/*
 * Builds one sanity report per call in a freshly created file under /var/tmp and hands it on. The
 * report gets a meta block, then whatever the caller's writer adds within a byte quota. A failed
 * write removes the file, and an oversized report is cut to the quota. The finished file either
 * goes to an external crash-report command or is appended to the kernel crash log, and may also be
 * echoed to the console. The remaining exported functions help writers copy text, a command's
 * output or a ring log into the report, and measure the quota left.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "radiodcommon/sanity_chk.h"
#include "radiodcommon/sysprt.h"
#include "file_open.h"

namespace {

// Reports attempted by this process (each one that passed the argument check).
size_t g_reports = 0;

constexpr const char *kClassTexts[] = {
    "WLAN-Subsystem Restart", "WLAN-Subsystem Shutdown", "WLAN-Initiated Reboot",
    "WLAN-Radio Restart",     "Invalid channel info",
};

// Report classes 1 to 5 map to the texts in order; anything else reads as unknown.
const char *class_text(int c) { return c >= 1 && c <= 5 ? kClassTexts[c - 1] : "unknown"; }

// Reads errno, so it must run before any call that may change it.
const char *reason() { return std::strerror(errno); }

// Reading the report back by its path: the file is ours, a link is not.
FILE *open_report(const char *path) {
    return rdc::open_stream(path, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, "r");
}

// The kernel's crash log takes writes; it is never created or truncated here.
FILE *open_crash_log() {
    return rdc::open_stream(SANITY_CRASH_LOG_PATH, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC, "a");
}

// The steps of a report log for sanity_chk_send_sanity_report, at its call.
void hand_over_by_command(const char *path, const char *fn = __builtin_FUNCTION(),
                          int line = __builtin_LINE()) {
    char cmd[256];
    std::snprintf(cmd, sizeof cmd, "evpost panelsvc crashreport xxx WLANLog_v2 %s", path);
    // system() gives -1 when no shell could be started and exit status 127 when the shell could
    // not run the command. Any other nonzero status is logged as the exit code, or raw when the
    // command did not exit normally.
    int status = std::system(cmd);
    if (status == -1)
        sysprt_err_at(fn, line, nullptr, "system() failed for command \"%s\"", cmd);
    else if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
        sysprt_err_at(fn, line, nullptr, "/bin/sh failed for command \"%s\"", cmd);
    else if (status != 0)
        sysprt_err_at(fn, line, nullptr, "command \"%s\" returned %d", cmd,
                      WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

void copy_to_crash_log(const char *path, const char *fn = __builtin_FUNCTION(),
                       int line = __builtin_LINE()) {
    FILE *in = open_report(path);
    if (!in) {
        sysprt_err_at(fn, line, nullptr, "Error opening report file '%s', reason: %s", path,
                      reason());
        return;
    }
    FILE *out = open_crash_log();
    if (!out) {
        sysprt_err_at(fn, line, nullptr, "Error opening output file '%s', reason: %s",
                      SANITY_CRASH_LOG_PATH, reason());
        std::fclose(in);
        return;
    }
    // The markers bracket each report so that several reports appended to the same log stay
    // separable; lines longer than the 512-byte buffer pass through in pieces unchanged.
    std::fputs("\n--BEGIN_WLANLog_v2--", out);
    char text[512];
    while (std::fgets(text, sizeof text, in))
        std::fputs(text, out);
    std::fputs("--END_WLANLog_v2--\n", out);
    std::fclose(out);
    std::fclose(in);
}

void dump_to_console(const char *path, const char *fn = __builtin_FUNCTION(),
                     int line = __builtin_LINE()) {
    FILE *in = open_report(path);
    if (!in) {
        sysprt_err_at(fn, line, nullptr, "Failed to open report file '%s', reason: %s", path,
                      reason());
        return;
    }
    sysprt_console("\n----------------------------BEGIN_WLAN_SUBSYSTEM_LOG-------------------"
                   "---------");
    char text[512];
    while (std::fgets(text, sizeof text, in))
        sysprt_console("%s", text);
    sysprt_console("\n----------------------------END_WLAN_SUBSYSTEM_LOG---------------------"
                   "-------\n");
    std::fclose(in);
}

// 0 is the failure value of sanity_chk_send_sanity_report, so callers return this directly.
int failed(const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    sysprt_err_at(fn, line, nullptr, "Error preparing sanity report!");
    return 0;
}

// The report's writes failed: the file goes and the report is not prepared.
int unwritten(FILE *f, const char *path, const char *fn = __builtin_FUNCTION(),
              int line = __builtin_LINE()) {
    // errno is saved first because logging may change it.
    int err = errno;
    sysprt_err_at(fn, line, nullptr, "Writing report file '%s' failed, reason: %s", path,
                  std::strerror(err));
    if (f)
        std::fclose(f);
    ::unlink(path);
    return failed(fn, line);
}

// Lines of a ring log in pieces of up to 255 characters; a marker counts only
// at the start of a line, and a marker line is skipped whole.
class LogReader {
public:
    explicit LogReader(FILE *f) : f_(f) {}
    // The next piece, or NULL at the end; start tells whether it begins a line.
    const char *next(bool *start) {
        if (!std::fgets(piece_, sizeof piece_, f_))
            return nullptr;
        *start = at_start_;
        // A piece that holds the newline ends its line, so the next piece starts one. A
        // 300-character line comes as 255 then 45 characters, and start is true only for the first
        // piece.
        at_start_ = std::strchr(piece_, '\n') != nullptr;
        return piece_;
    }
    // Tells whether the piece last returned ended its line.
    bool ends_line() const { return at_start_; }
    void rewind() {
        std::rewind(f_);
        at_start_ = true;
    }
    // Five tildes at the start of a piece; callers also check start, so a later piece of a long
    // line never counts as a marker.
    static bool marker(const char *piece) { return std::strncmp(piece, "~~~~~", 5) == 0; }

private:
    FILE *f_;
    char piece_[256];
    bool at_start_ = true;
};

} // namespace

extern "C" {

int sanity_chk_send_sanity_report(const sanity_report_info *info, sanity_report_writer writer,
                                  int send, int console) {
    if (!info || !writer) {
        sysprt_err(nullptr, "Invalid param:%s%s", info ? "" : " meta_info",
                   writer ? "" : " sanity_report_writer");
        return 0;
    }
    // Numbered from 0 per attempt, and counted even when the report later fails.
    const size_t number = g_reports++;
    char name[64], path[96];
    std::snprintf(name, sizeof name, "wlan_sanity.log.%zu", number);
    std::snprintf(path, sizeof path, SANITY_REPORT_PATH_FMT, number);
    // The quota depends on where the report goes.
    const size_t quota = send ? SANITY_QUOTA_SEND : SANITY_QUOTA_CRASH_LOG;

    // The name is predictable in a shared directory: never write through
    // whatever was planted there.
    int fd = rdc::create_var_tmp_fresh(name);
    // A negative fd carries the error as its negation; otherwise errno tells why the stream could
    // not be made.
    FILE *f = rdc::stream_of(fd, "w");
    if (!f) {
        sysprt_err(nullptr, "Failed to open report file '%s', reason: %s", path,
                   std::strerror(fd < 0 ? -fd : errno));
        return failed();
    }
    std::fputs("\n--BEGIN_META--\n", f);
    if (info->module)
        std::fprintf(f, "module: %s\n", info->module);
    std::fprintf(f, "class: %s\n", class_text(info->report_class));
    std::fprintf(f, "error: %02X%02X\n", info->error_high, info->error_low);
    std::fprintf(f, "count: %zu\n", info->count);
    std::fprintf(f, "reason: %s\n", info->reason ? info->reason : "unknown");
    std::fputs("--END_META--\n", f);
    // The writer gets the open report and the quota; overshooting it is handled below.
    writer(f, quota);
    // A report that did not reach the file (a full /var/tmp) is not prepared:
    // nothing half written is handed over or left behind.
    if (std::fflush(f) != 0 || std::ferror(f))
        return unwritten(f, path);

    ssize_t remaining = 0;
    bool cut = false;
    // After sequential writes the position equals the bytes written. Example: quota 4096 with 5000
    // bytes written gives remaining -904, and the file is cut to 4096.
    if (!sanity_chk_filestream_check_quota(f, quota, &remaining)) {
        sysprt_err(nullptr, "Remaining filequota could not be determined. Try truncating report.");
        cut = true;
    } else if (remaining < 0) {
        sysprt_wrn(nullptr, "Quota of %zu exceeded by %zd bytes. Truncate report.", quota,
                   -remaining);
        cut = true;
    }
    if (cut && ::ftruncate(::fileno(f), static_cast<off_t>(quota)) != 0) {
        sysprt_err(nullptr, "Truncating report failed, reason: %s", reason());
        std::fclose(f);
        return failed();
    }
    // fclose flushes as well; if it fails, the file is removed just as after a failed write.
    if (std::fclose(f) != 0)
        return unwritten(nullptr, path);
    sysprt_inf(nullptr, "Sending crash report #%zu with error %02X%02X", g_reports,
               info->error_high, info->error_low);
    // send selects the external command; otherwise the report is appended to the crash log.
    if (send)
        hand_over_by_command(path);
    else
        copy_to_crash_log(path);
    // Returns 1 on success, or the caller's console value when the report was also dumped.
    if (console) {
        dump_to_console(path);
        return console;
    }
    return 1;
}

size_t sanity_fputs(FILE *stream, const char *text) {
    if (!stream || !text)
        return 0;
    size_t n = 0;
    // Writes byte by byte and returns how many bytes were accepted before the first failed fputc.
    for (const char *p = text; *p; ++p, ++n)
        if (std::fputc(static_cast<unsigned char>(*p), stream) == EOF)
            break;
    return n;
}

size_t sanity_chk_cmd_to_report(FILE *stream, const char *command) {
    if (!stream || !command)
        return 0;
    // The e mode flag sets close-on-exec on the pipe (glibc).
    FILE *cmd = ::popen(command, "re");
    if (!cmd)
        return 0;
    char piece[512];
    size_t total = 0;
    for (;;) {
        size_t got = std::fread(piece, 1, sizeof piece, cmd);
        // fread returns a short count both at end of output and on error; only end of output stops
        // the copy normally. Output of 1100 bytes comes as 512, 512 and 76 bytes, so total is
        // 1100.
        if (got < sizeof piece && !std::feof(cmd)) {
            sysprt_err(nullptr, "Error reading cmd_stream, reason: %s", reason());
            break;
        }
        if (got && std::fwrite(piece, 1, got, stream) != got) {
            sysprt_err(nullptr, "Error writing to report stream, reason: %s", reason());
            break;
        }
        total += got;
        if (got < sizeof piece)
            break;
    }
    std::fflush(stream);
    ::pclose(cmd);
    return total;
}

size_t sanity_chk_log_to_report(FILE *stream, const char *path) {
    if (!stream || !path)
        return 0;
    // A missing log adds nothing and returns 0.
    FILE *in = std::fopen(path, "re");
    if (!in)
        return 0;
    LogReader log(in);
    // Example: a file holding c, d, a marker line, a, b is copied as a, b, c, d. With no marker,
    // the first pass copies nothing and the second copies the whole file.
    size_t total = 0;
    // in_marker stays set while the rest of a marker line longer than one piece is skipped.
    bool start = true, copying = false, in_marker = false;
    // The oldest line follows the first marker: from there to the end...
    while (const char *piece = log.next(&start)) {
        if (!copying) {
            if (start && LogReader::marker(piece)) {
                copying = true;
                in_marker = !log.ends_line();
            }
            continue;
        }
        if (in_marker) {
            in_marker = !log.ends_line();
            continue;
        }
        total += sanity_fputs(stream, piece);
    }
    // ...then from the start up to the marker.
    log.rewind();
    while (const char *piece = log.next(&start)) {
        // Stops at the marker, so the marker line itself is never copied.
        if (start && LogReader::marker(piece))
            break;
        total += sanity_fputs(stream, piece);
    }
    std::fflush(stream);
    std::fclose(in);
    return total;
}

int sanity_chk_filestream_check_quota(FILE *stream, size_t quota, ssize_t *remaining) {
    if (!remaining)
        return 0;
    *remaining = 0;
    // remaining is already zeroed, so a failed call still leaves a defined value.
    if (!stream)
        return 0;
    // This measures the stream position, not the file size, so the stream must sit at its end, as
    // it does after sequential writes.
    long pos = std::ftell(stream);
    if (pos < 0) {
        sysprt_err(nullptr, "Error reading filelength, reason: %s", reason());
        return 0;
    }
    *remaining = static_cast<ssize_t>(quota) - static_cast<ssize_t>(pos);
    return 1;
}

} // extern "C"
