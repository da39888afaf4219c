// The support-data channel: the command FIFO the daemon reads and the
// acknowledge FIFO it writes the report into, and the -S client. The daemon
// never blocks on either: the acknowledge FIFO is opened only once a reader
// has it open (tried again from a timer for as long as a client waits), and
// the report is written from the loop as the reader takes it.
#pragma once

#include <functional>
#include <string>

struct csock;

namespace coex {

constexpr const char *kCmdPipe = "/var/dsl/pipe/coex_cmd";
constexpr const char *kAckPipe = "/var/dsl/pipe/coex_ack";

// Start-up: both FIFOs made (mode 0660); a pair that nobody reads (a killed
// daemon's) is replaced. False, logged, when a running daemon's pair is there
// or they cannot be made.
bool create_fifos();
// Clean-up (and start-up): both FIFOs removed unless a process still reads the
// command FIFO (a running daemon's pair stays, also from the moment it made
// it; a stale pair goes). Nothing but FIFOs is removed.
void remove_fifos_if_unused();

// The -S client: the exit status. One client at a time: a second waits for
// the first to finish (5 s at most; then status 1).
int run_support_client();

class CSupportChannel {
public:
    using Build = std::function<std::string()>;
    explicit CSupportChannel(Build build) : build_(std::move(build)) {}
    ~CSupportChannel() { close(); }
    CSupportChannel(const CSupportChannel &) = delete;
    CSupportChannel &operator=(const CSupportChannel &) = delete;

    // Start-up: the FIFOs made and the command FIFO opened (read-write and
    // non-blocking); false when they cannot be made.
    bool create();
    // The command FIFO into the select loop.
    bool open();
    void close();

private:
    enum class EPhase { Idle, Opening, Writing };
    static int on_command(int fd, void *self);
    static int on_ack_event(int fd, void *self);
    static void on_timer(void *record, void *self);
    void begin_report();
    void try_open();
    void write_more();
    void drop();
    void start_timer();

    Build build_;
    int cmd_fd_ = -1;
    csock *cmd_watch_ = nullptr;
    int ack_fd_ = -1;
    csock *ack_watch_ = nullptr;
    EPhase phase_ = EPhase::Idle;
    std::string report_;
    size_t sent_ = 0;
    unsigned waits_ = 0; // timer ticks without progress
    int timer_ = 0; // the retry timer's record
    bool timer_on_ = false;
};

} // namespace coex
