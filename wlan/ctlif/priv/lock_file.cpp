// The daemon's lock file.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_priv_rpc.h"

namespace {
// Readable by the daemon's group, writable by the daemon only.
constexpr mode_t kLockMode = 0640;
} // namespace

extern "C" {

void radioctl_create_radiod_lock_file(void) {
    // No link is followed and no FIFO waited for: /var/tmp is open to every user.
    int fd = open(RADIOCTL_LOCK_FILE_PATH,
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode);
    if (fd < 0) {
        sysprt_wrn(nullptr, "Warning: Could not create lock file, reason: %s",
                   std::strerror(errno));
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        sysprt_wrn(nullptr, "Warning: Could not create lock file, reason: %s",
                   std::strerror(EEXIST));
    } else if (st.st_uid == geteuid()) {
        fchmod(fd, kLockMode);
    }
    close(fd);
}

int radioctl_remove_radiod_lock_file(void) { return unlink(RADIOCTL_LOCK_FILE_PATH) == 0 ? 0 : -1; }

int radioctl_is_radiod_locked(void) {
    int fd = open(RADIOCTL_LOCK_FILE_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

} // extern "C"
