// Watchdog registration: the watchdog is a file per registered program in
// "/var/run/vekwdt", rewritten from the select loop at every feed.
#include <vekwdt/vekwdt.h>

#include <platform/valid_name.h>
#include <vekcsock/ctimer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr const char *kDir = "/var/run/vekwdt";
// Feed period passed to the timer.
constexpr unsigned long kFeedS = 10;

struct Registration {
    std::string name;
    std::string path;
    unsigned long feeds = 0;
    bool active = false;
};

// The single registration of the process; active tells whether it is set.
Registration g_reg;

// Rewrites the whole file with name, pid and feed count. Returns -errno when it cannot be opened,
// or -EIO when it cannot be closed.
int feed() {
    FILE *f = std::fopen(g_reg.path.c_str(), "w");
    if (!f)
        return -errno;
    std::fprintf(f, "%s %d feeds %lu\n", g_reg.name.c_str(), static_cast<int>(getpid()),
                 g_reg.feeds);
    return std::fclose(f) == 0 ? 0 : -EIO;
}

// Runs from the select loop; a failed write is ignored and the count still rises.
void on_feed(void *, void *) {
    ++g_reg.feeds;
    feed();
}

} // namespace

extern "C" {

int watchdog_csock_init(const char *name) {
    if (!platform::valid_name(name, 64))
        return -EINVAL;
    if (g_reg.active)
        return -EALREADY;
    if (mkdir(kDir, 0755) != 0 && errno != EEXIST)
        return -errno;
    struct stat st {};
    // lstat does not follow symbolic links, so a link in place of the folder is refused.
    if (lstat(kDir, &st) != 0 || !S_ISDIR(st.st_mode))
        return -ENOTDIR;
    g_reg.name = name;
    g_reg.path = std::string(kDir) + "/" + name;
    g_reg.feeds = 0;
    // The file exists before the timer starts; a failed first write leaves no registration.
    if (int r = feed(); r != 0)
        return r;
    int r = ctimer_setup_internal(nullptr, &g_reg, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC, kFeedS, 1,
                                  on_feed, nullptr, 0, 0);
    if (r != 0) {
        // Removes the file when the timer cannot be set up, so no file is left without a feeder.
        unlink(g_reg.path.c_str());
        return r;
    }
    g_reg.active = true;
    return 0;
}

void watchdog_csock_release(void) {
    if (!g_reg.active)
        return;
    // The timer is stopped before the file is removed, so no later feed writes it again.
    ctimer_free_internal(nullptr, &g_reg);
    unlink(g_reg.path.c_str());
    g_reg.active = false;
}

} // extern "C"
