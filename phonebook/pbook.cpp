// Phone book export and import through the phone book program.
#include <tqpbook/tqpbook.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <vekcsock/cprocess.h>
#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>

#include "export_parse.h"
#include "xmlframe.h"

namespace {

using namespace tqpbook;

constexpr const char kProgram[] = "contactd";
constexpr const char kExportPath[] = "/var/tmp/contactd.export";
constexpr const char kImportPath[] = "/var/tmp/pbook.xml";
// Held by the one operation of all processes that uses the exchange files.
constexpr const char kLockPath[] = "/var/tmp/tqpbook.lock";
constexpr const char kDefaultIdElement[] = "uid";
constexpr int kRunTimeout = 30;

// The one operation of this process: idle (owner -1, no process), reading
// (process), writing (file open) or importing (process).
struct Operation {
    pid_t pid = 0;
    int owner = -1;
    tqpbook_contact_cb contact_cb = nullptr;
    void *contact_context = nullptr;
    tqpbook_read_done_cb read_done = nullptr;
    void *read_done_context = nullptr;
    tqpbook_write_done_cb write_done = nullptr;
    void *write_done_context = nullptr;
    char *id_element = nullptr;
    FILE *out = nullptr;
    int lock = -1;

    bool busy() const { return pid != 0 || owner != -1 || out; }
    void reset() {
        slab_cbcontext_free(id_element);
        if (out)
            std::fclose(out);
        // Last: the files are left to the next operation only now.
        if (lock >= 0)
            close(lock);
        *this = Operation{};
    }
};

Operation g_op;
tqpbook_statistic g_stats;

// The users whose files the library takes for its own and contactd's:
// contactd runs as this process's user, and root's files are trusted anyway.
bool is_own_user(uid_t uid) { return uid == geteuid() || uid == 0; }

// A file of the library's own: regular, of its user, under one name only.
bool is_own_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && is_own_user(st.st_uid) && st.st_nlink == 1;
}

// The export is read only when it is a file contactd left: a link, a FIFO or
// another user's file planted in its place neither redirects, blocks nor feeds
// the read.
int open_export() {
    int fd = open(kExportPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !is_own_file(st)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name beside the lock path nobody else can guess.
bool beside_name(char (&name)[sizeof kLockPath + 18]) {
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r)
        return false;
    std::snprintf(name, sizeof name, "%s.%016" PRIx64, kLockPath, r);
    return true;
}

// Puts a new lock file, already locked, at the lock path: its descriptor, or
// -1 with errno EAGAIN when the path changed meanwhile (to be looked at
// again). With replace, whatever is at the path (not a lock of this user) is
// exchanged with the new file in one step and then removed; a lock of this
// user found there instead (another process put it in place meanwhile) is put
// back.
int place_lock(bool replace) {
    char beside[sizeof kLockPath + 18];
    if (!beside_name(beside))
        return -1;
    int fd = open(beside, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int err = EAGAIN;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
    } else if (!replace) {
        if (renameat2(AT_FDCWD, beside, AT_FDCWD, kLockPath, RENAME_NOREPLACE) == 0)
            return fd;
        err = errno == EEXIST ? EAGAIN : errno;
    } else if (renameat2(AT_FDCWD, beside, AT_FDCWD, kLockPath, RENAME_EXCHANGE) == 0) {
        struct stat out;
        if (lstat(beside, &out) != 0 || !is_own_file(out)) {
            // Another user's, or no lock at all: gone (a folder only when empty).
            if (lstat(beside, &out) == 0)
                S_ISDIR(out.st_mode) ? rmdir(beside) : unlink(beside);
            return fd;
        }
        // A live lock of this user: it goes back to its place.
        if (renameat2(AT_FDCWD, beside, AT_FDCWD, kLockPath, RENAME_EXCHANGE) != 0) {
            close(fd);
            errno = EAGAIN;
            return -1;
        }
    } else {
        err = errno == ENOENT ? EAGAIN : errno;
    }
    unlink(beside);
    close(fd);
    errno = err;
    return -1;
}

// Takes the lock that makes this the only operation on the exchange files
// across the processes of this user: its descriptor, or -1 with errno
// EWOULDBLOCK while another process's operation holds it (any other errno:
// the lock cannot be had). Only a lock file of this user counts: anything
// else at the path (another user's file, held or not, a link, a folder) is
// replaced, so no other user can keep the book busy.
int take_lock() {
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = open(kLockPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && is_own_file(st)) {
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                // Held: a live operation, whose file is never removed.
                int err = errno == EINTR ? EWOULDBLOCK : errno;
                close(fd);
                errno = err;
                return -1;
            }
            struct stat at;
            if (lstat(kLockPath, &at) == 0 && same_file(at, st))
                return fd;
            // Replaced while it was being taken: taken again.
            close(fd);
            continue;
        }
        bool missing = fd < 0 && errno == ENOENT;
        if (fd >= 0)
            close(fd);
        fd = place_lock(!missing);
        if (fd >= 0 || errno != EAGAIN)
            return fd;
    }
    errno = EPERM;
    return -1;
}

void read_exited(pid_t pid, int exit_report, void *) {
    if (pid != g_op.pid || g_op.owner == -1 || !g_op.read_done)
        return;
    ExportCounts counts;
    int status;
    if (exit_report != 0) {
        status = TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR;
    } else if (int fd = open_export(); fd < 0) {
        status = TQPBOOK_STATUS_PHONEBOOK_NOT_FOUND;
    } else {
        status = parse_export(fd, g_op.owner, g_op.id_element, g_op.contact_cb,
                              g_op.contact_context, counts);
        close(fd);
        if (status != TQPBOOK_STATUS_OK)
            counts = {};
    }
    unlink(kExportPath);
    tqpbook_read_done_cb done = g_op.read_done;
    void *done_context = g_op.read_done_context;
    g_op.reset();
    done(status, counts.created, counts.modified, counts.deleted, counts.failed, done_context);
}

void write_exited(pid_t pid, int exit_report, void *) {
    if (pid != g_op.pid || g_op.owner == -1 || !g_op.write_done)
        return;
    unlink(kImportPath);
    tqpbook_write_done_cb done = g_op.write_done;
    void *done_context = g_op.write_done_context;
    g_op.reset();
    done(exit_report == 0 ? TQPBOOK_STATUS_OK : TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR,
         done_context);
}

// The run inherits the lock: it holds for as long as the run goes on, even
// when this process ends first, so no other operation touches the exchange
// files the run still reads or writes.
pid_t start_run(const char *option, const char *argument, cprocess_exit_callback exited, int lock) {
    char program[sizeof kProgram];
    std::memcpy(program, kProgram, sizeof kProgram);
    char *argv[] = {program, const_cast<char *>(option), const_cast<char *>(argument), nullptr};
    return cprocess_spawnprocess(kProgram, argv, kRunTimeout, exited, nullptr, cprocess_closefds,
                                 &lock);
}

// Ends a write that cannot go on: no half-written file is left behind.
void abandon_write() {
    unlink(kImportPath);
    g_op.reset();
}

} // namespace

extern "C" {

int tqpbook_read(int owner, const char *id_element, tqpbook_contact_cb contact_cb, void *context,
                 tqpbook_read_done_cb done_cb, void *done_context) {
    if (owner < 0 || !contact_cb || !done_cb)
        return -1;
    if (g_op.busy())
        return -2;
    int lock = take_lock();
    if (lock < 0)
        return errno == EWOULDBLOCK ? -2 : -3;

    char *element = slab_dstrdup(id_element ? id_element : kDefaultIdElement, kAllocTag, __LINE__);
    if (!element) {
        close(lock);
        return -3;
    }
    char owner_text[16];
    std::snprintf(owner_text, sizeof owner_text, "%d", owner);
    // Only what this run leaves is its export: a file from an earlier run (or
    // planted) would otherwise be taken for the book when the run writes none.
    unlink(kExportPath);
    char option[] = "--exportbook";
    pid_t pid = start_run(option, owner_text, read_exited, lock);
    if (pid == 0) {
        slab_cbcontext_free(element);
        close(lock);
        return -3;
    }
    g_op.lock = lock;
    g_op.pid = pid;
    g_op.owner = owner;
    g_op.contact_cb = contact_cb;
    g_op.contact_context = context;
    g_op.read_done = done_cb;
    g_op.read_done_context = done_context;
    g_op.id_element = element;
    return 0;
}

int tqpbook_write_start(int owner, const char *name) {
    // The file is a UTF-8 document: a name that is not UTF-8 would make the
    // whole import fail only after every contact was written.
    if (g_op.busy() || owner < 0 || !cstr_is_set(name) || !is_utf8_string(name))
        return -1;
    int lock = take_lock();
    if (lock < 0)
        return errno == EWOULDBLOCK ? -1 : -2;

    FILE *f = create_exchange_file(kImportPath);
    if (!f) {
        close(lock);
        return -2;
    }
    g_op.lock = lock;
    g_op.out = f;
    g_op.owner = owner;

    // Without an escaped name there is no safe header: a raw name could break
    // out of its attribute.
    char *escaped = MiniXML_escape_chars(name);
    if (!escaped) {
        abandon_write();
        return -3;
    }
    escaped[escaped_cut(escaped, kWholeHeaderName, kCutHeaderName)] = '\0';
    char *header = build_header(owner, escaped);
    slab_cbcontext_free(escaped);
    if (!header) {
        abandon_write();
        return -3;
    }
    // Flushed at once, so a file that cannot take even its header fails here.
    bool written = write_all(f, header) && std::fflush(f) == 0;
    slab_cbcontext_free(header);
    if (!written) {
        abandon_write();
        return -4;
    }
    return 0;
}

int tqpbook_write_contact(const char *contact_xml) {
    ++g_stats.retrieved_entries;
    if (!g_op.out)
        return -1;
    if (!is_utf8_string(contact_xml))
        return -2;
    if (!write_all(g_op.out, contact_xml))
        return -3;
    ++g_stats.imported_entries;
    return 0;
}

int tqpbook_write_finish(tqpbook_write_done_cb done_cb, void *context) {
    if (!g_op.out || !done_cb)
        return -1;
    bool written = write_all(g_op.out, kBookFooter);
    written = std::fflush(g_op.out) == 0 && written;
    written = std::fclose(g_op.out) == 0 && written;
    g_op.out = nullptr;
    if (!written) {
        abandon_write();
        return -2;
    }
    char option[] = "--import";
    char path[sizeof kImportPath];
    std::memcpy(path, kImportPath, sizeof kImportPath);
    pid_t pid = start_run(option, path, write_exited, g_op.lock);
    if (pid == 0) {
        abandon_write();
        return -3;
    }
    g_op.pid = pid;
    g_op.write_done = done_cb;
    g_op.write_done_context = context;
    return 0;
}

const char *tqpbook_status2str(int status) {
    switch (status) {
    case TQPBOOK_STATUS_OK: return "ok";
    case TQPBOOK_STATUS_PHONEBOOK_NOT_FOUND: return "phonebook not found";
    case TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR: return "contactd_process_error";
    case TQPBOOK_STATUS_INTERNAL_ERROR: return "internal_error";
    default: return "unknown";
    }
}

const char *tqpb_contact_change2str(int change) {
    switch (change) {
    case TQPB_CONTACT_UNCHANGED: return "unchanged";
    case TQPB_CONTACT_CREATED: return "created";
    case TQPB_CONTACT_MODIFIED: return "modified";
    case TQPB_CONTACT_DELETED: return "deleted";
    default: return "unknown";
    }
}

tqpbook_statistic *tqpbook_statistic_get(tqpbook_statistic *out) {
    if (!out)
        return nullptr;
    *out = g_stats;
    return out;
}

void tqpbook_statistic_reset(void) { g_stats = {}; }
void tqpbook_statistic_inc_retrieved_entries(void) { ++g_stats.retrieved_entries; }
void tqpbook_statistic_inc_imported_entries(void) { ++g_stats.imported_entries; }
void tqpbook_statistic_inc_updated_onlineentries(void) { ++g_stats.updated_onlineentries; }
void tqpbook_statistic_inc_created_onlineentries(void) { ++g_stats.created_onlineentries; }
void tqpbook_statistic_inc_deleted_onlineentries(void) { ++g_stats.deleted_onlineentries; }

} // extern "C"
