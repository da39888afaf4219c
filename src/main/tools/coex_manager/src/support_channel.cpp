// The support-data channel.
#include "support_channel.h"

#include <coex/coex_input.h>
#include <coex/coex_log.h>

#include <vekcsock/csock.h>
#include <vekcsock/ctimer.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace coex {

namespace {

constexpr mode_t kFifoMode = 0660;
constexpr size_t kCommandMax = 64;
constexpr unsigned long kRetryTenths = 1; // the retry timer: 100 ms
// As long as a client waits for the report (5 polls of 1 s).
constexpr unsigned kMaxWaits = 50;
constexpr int kClientPolls = 5;
constexpr int kClientPollMs = 1000;
constexpr size_t kClientPiece = 1024;
constexpr int kTurnPollMs = 100;

#define MAIN_ERR(...) COEX_ERR(Main, __VA_ARGS__)

bool exists(const char *path) {
    struct stat st {};
    return lstat(path, &st) == 0;
}

bool make_fifo(const char *path) {
    if (mkfifo(path, kFifoMode) != 0)
        return false;
    chmod(path, kFifoMode); // whatever the umask
    return true;
}

// The report goes to whoever reads the acknowledge FIFO, so one client at a
// time: the lock on the command FIFO is held until the report is read. A
// client waits its turn as long as it would wait for a report.
bool take_turn(int cmd) {
    for (int waited = 0;; waited += kTurnPollMs) {
        if (flock(cmd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true; // no locks here: go on as the only client
        if (waited >= kClientPolls * kClientPollMs)
            return false;
        poll(nullptr, 0, kTurnPollMs);
    }
}

bool is_fifo(const char *path) {
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISFIFO(st.st_mode);
}

} // namespace

bool create_fifos() {
    bool ok = false;
    remove_fifos_if_unused(); // a killed daemon's
    if (exists(kCmdPipe) && exists(kAckPipe)) {
        // another daemon's
    } else if (!make_fifo(kCmdPipe)) {
        MAIN_ERR("Creating supportdata cmd pipe failed\n");
    } else if (!make_fifo(kAckPipe)) {
        MAIN_ERR("Creating supportdata ack pipe failed\n");
        unlink(kCmdPipe);
    } else {
        ok = true;
    }
    if (!ok)
        MAIN_ERR("Can't create supportdata pipes\n");
    return ok;
}

void remove_fifos_if_unused() {
    if (exists(kCmdPipe)) {
        if (!is_fifo(kCmdPipe))
            return;
        int fd = open(kCmdPipe, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return; // a reader holds it: a running daemon's pair
        }
        if (errno != ENXIO)
            return;
        unlink(kCmdPipe);
    }
    if (is_fifo(kAckPipe))
        unlink(kAckPipe);
}

int run_support_client() {
    if (!exists(kCmdPipe) && !exists(kAckPipe)) {
        MAIN_ERR("[-S] coex_manager must be started first (pipes don't exist)\n");
        return 1;
    }
    // Non-blocking: a pair without a daemon must not hang the client.
    int cmd = open(kCmdPipe, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (cmd < 0) {
        MAIN_ERR("[-S] Can't open supportdata cmd pipe\n");
        return 1;
    }
    if (!take_turn(cmd)) {
        MAIN_ERR("[-S] Another supportdata client is being served\n");
        std::fputs("coex_manager: another supportdata client is being served, no report\n", stderr);
        ::close(cmd);
        return 1;
    }
    ssize_t w = write(cmd, kSupportRequest.data(), kSupportRequest.size());
    if (w != static_cast<ssize_t>(kSupportRequest.size()))
        MAIN_ERR("[-S] Writing supportdata cmd pipe failed\n");
    int ack = open(kAckPipe, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (ack < 0) {
        MAIN_ERR("[-S] Opening supportdata ack pipe failed\n");
        ::close(cmd);
        return 0;
    }
    // Polls that bring nothing count; a long report keeps the client reading.
    int quiet = 0;
    bool hangup = false;
    while (!hangup && quiet < kClientPolls) {
        pollfd p{ack, POLLIN, 0};
        int r = poll(&p, 1, kClientPollMs);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            MAIN_ERR("[-S] Polling supportdata ack pipe failed\n");
            break;
        }
        if (r == 0) {
            ++quiet;
            continue;
        }
        char buf[kClientPiece];
        for (;;) {
            ssize_t n = read(ack, buf, sizeof buf);
            if (n > 0) {
                std::fwrite(buf, 1, static_cast<size_t>(n), stdout);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                hangup = true;
            break;
        }
        std::fflush(stdout);
    }
    if (!hangup && quiet >= kClientPolls)
        MAIN_ERR("[-S] Timeout\n");
    ::close(ack);
    ::close(cmd); // the next client's turn
    return 0;
}

bool CSupportChannel::create() {
    if (!create_fifos())
        return false;
    // Read from now on, so no later start takes the pair for a dead daemon's.
    cmd_fd_ = ::open(kCmdPipe, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return true;
}

bool CSupportChannel::open() {
    if (cmd_fd_ < 0)
        return false;
    cmd_watch_ = csock_add_fd(cmd_fd_, "fdCmdPipe", on_command, this);
    if (!cmd_watch_) {
        ::close(cmd_fd_);
        cmd_fd_ = -1;
        return false;
    }
    return true;
}

void CSupportChannel::close() {
    drop();
    ctimer_free_internal(nullptr, &timer_);
    csock_close(cmd_watch_);
    cmd_watch_ = nullptr;
    if (cmd_fd_ >= 0)
        ::close(cmd_fd_);
    cmd_fd_ = -1;
}

int CSupportChannel::on_command(int fd, void *p) {
    auto *self = static_cast<CSupportChannel *>(p);
    char buf[kCommandMax];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0 && is_support_request(std::string_view(buf, static_cast<size_t>(n))))
        self->begin_report();
    return 0;
}

void CSupportChannel::begin_report() {
    if (phase_ != EPhase::Idle)
        return; // one report at a time
    report_ = build_();
    sent_ = 0;
    waits_ = 0;
    phase_ = EPhase::Opening;
    try_open();
}

void CSupportChannel::start_timer() {
    if (ctimer_setup_internal(nullptr, &timer_, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC, kRetryTenths,
                              10, on_timer, this, 0, 0) != 0) {
        MAIN_ERR("Error creating supportdata.\n");
        drop();
        return;
    }
    timer_on_ = true;
}

void CSupportChannel::try_open() {
    int fd = ::open(kAckPipe, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // ENXIO: no reader yet; it is tried again for as long as a client waits.
        if (errno != ENXIO || ++waits_ > kMaxWaits) {
            MAIN_ERR("Error creating supportdata.\n");
            drop();
        } else if (!timer_on_) {
            start_timer();
        }
        return;
    }
    ack_fd_ = fd;
    // Tells when the reader leaves (the write end then reports an error).
    ack_watch_ = csock_add_fd(fd, "fdAckPipe", on_ack_event, this);
    phase_ = EPhase::Writing;
    waits_ = 0;
    write_more();
}

void CSupportChannel::write_more() {
    bool progress = false;
    while (sent_ < report_.size()) {
        ssize_t w = write(ack_fd_, report_.data() + sent_, report_.size() - sent_);
        if (w > 0) {
            sent_ += static_cast<size_t>(w);
            progress = true;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && errno == EAGAIN)
            break;
        drop(); // the reader left (EPIPE): the report goes
        return;
    }
    if (sent_ >= report_.size()) {
        drop(); // closing the write end ends the reader's wait
        return;
    }
    waits_ = progress ? 0 : waits_ + 1;
    if (waits_ > kMaxWaits) {
        MAIN_ERR("Supportdata reader stalled, report dropped.\n");
        drop();
    } else if (!timer_on_) {
        start_timer();
    }
}

int CSupportChannel::on_ack_event(int, void *p) {
    static_cast<CSupportChannel *>(p)->drop();
    return 0;
}

void CSupportChannel::on_timer(void *, void *p) {
    auto *self = static_cast<CSupportChannel *>(p);
    if (self->phase_ == EPhase::Opening)
        self->try_open();
    else if (self->phase_ == EPhase::Writing)
        self->write_more();
}

void CSupportChannel::drop() {
    ctimer_unsetup_internal(nullptr, &timer_);
    timer_on_ = false;
    csock_close(ack_watch_);
    ack_watch_ = nullptr;
    if (ack_fd_ >= 0)
        ::close(ack_fd_);
    ack_fd_ = -1;
    report_.clear();
    sent_ = 0;
    waits_ = 0;
    phase_ = EPhase::Idle;
}

} // namespace coex
