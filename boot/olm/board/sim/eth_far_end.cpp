// The far end of the simulated board's Ethernet: a frame queue in the
// process, or a TAP device; between it and the engine, a lane per direction
// that loses, duplicates, holds back and delays frames as scripted.
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>

#include "board/sim/eth_model.h"
#include "board/sim/sim.h"

namespace olm::sim {
namespace {

constexpr size_t TAP_READ_AHEAD = 64; // frames taken from the TAP before the engine wants them
constexpr uint64_t HOLD_MAX_MS = 50; // a held-back frame goes on alone after this
// The size of the buffer for one TAP read; each read gives at most one frame of up to this many
// bytes.
constexpr size_t FRAME_MAX = 65536;

// Delays are measured on the board's own clock, so they follow whichever time base is in use.
uint64_t now_ms() { return clock_ticks() / TICKS_PER_MS; }

// A frame in a lane, with the board-clock millisecond at which it may be taken.
struct Pending {
    uint64_t due;
    Frame frame;
};

class Random {
public:
    // A zero seed becomes 1; the same seed repeats the same sequence of impairment draws.
    void seed(uint64_t s) { state_ = s ? s : 1; }
    // splitmix64
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A percentage of 0 returns false without drawing, so an impairment that is turned off does
    // not shift the draws of the others.
    bool percent(unsigned p) { return p && next() % 100 < p; }
    unsigned between(unsigned lo, unsigned hi) {
        // Inclusive on both ends: delay 10-20 gives 10 plus next() modulo 11; if hi is not above
        // lo, it returns lo without a draw.
        return hi > lo ? lo + unsigned(next() % (hi - lo + 1)) : lo;
    }

private:
    uint64_t state_ = 1;
};

// Both lanes share this one generator, so the traffic in either direction changes the draws of the
// other.
Impairment impair;
Random rng;

// One direction of the wire.
class Lane {
public:
    // Loss is decided once per frame; duplication then gives one or two copies, and each copy
    // draws its own delay.
    void put(Frame frame) {
        if (rng.percent(impair.loss))
            return;
        int copies = rng.percent(impair.duplicate) ? 2 : 1;
        for (int i = 0; i < copies; i++) {
            Pending p{now_ms() + rng.between(impair.delay_min_ms, impair.delay_max_ms), frame};
            // At most one frame is held back at a time; while one is held, the next copy goes
            // straight in and releases it.
            if (!held_ && rng.percent(impair.reorder)) {
                held_ = std::move(p);
                held_since_ = now_ms();
                continue;
            }
            insert(std::move(p));
            if (held_) {
                // The held frame's due time is raised to the latest due time in the queue, so it
                // comes out after the frame just inserted: held 5 against a last due time of 12
                // becomes 12, and insert places it after the existing 12.
                held_->due = held_->due > pending_.back().due ? held_->due : pending_.back().due;
                insert(std::move(*held_));
                held_.reset();
            }
        }
    }

    bool take(Frame *out) {
        // A held frame that no later frame released goes on after HOLD_MAX_MS, keeping its own due
        // time.
        if (held_ && now_ms() - held_since_ >= HOLD_MAX_MS) {
            insert(std::move(*held_));
            held_.reset();
        }
        // Only the front is checked, because the sort guarantees that nothing behind it is due
        // earlier.
        if (pending_.empty() || pending_.front().due > now_ms())
            return false;
        *out = std::move(pending_.front().frame);
        pending_.pop_front();
        return true;
    }

    // A held frame counts as waiting.
    size_t size() const { return pending_.size() + (held_ ? 1 : 0); }
    void clear() {
        pending_.clear();
        held_.reset();
    }

private:
    // By due time; frames due together keep their order.
    void insert(Pending p) {
        // Walks back past entries that are due later, so with due times 3, 5, 5, 9 a new 5 lands
        // between the second 5 and the 9.
        auto at = pending_.end();
        while (at != pending_.begin() && std::prev(at)->due > p.due)
            --at;
        pending_.insert(at, std::move(p));
    }

    std::deque<Pending> pending_;
    std::optional<Pending> held_;
    uint64_t held_since_ = 0;
};

// to_loader carries far-end frames to the engine; from_loader carries the engine's frames out.
Lane to_loader, from_loader;
// -1 means the in-process queue is the far end.
int tap_fd = -1;
std::deque<Frame> sent;

// Each read lands in one buffer; a frame copies only the bytes read.
void pump_tap_in() {
    static uint8_t buffer[FRAME_MAX];
    // Reads ahead only while fewer than TAP_READ_AHEAD frames wait; the descriptor is nonblocking,
    // so an empty TAP ends the loop instead of waiting.
    while (tap_fd >= 0 && to_loader.size() < TAP_READ_AHEAD) {
        ssize_t n = read(tap_fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        to_loader.put(Frame(buffer, buffer + n));
    }
}

// Moves every frame of the outgoing lane that is now due to the TAP or to the sent queue.
void pump_out() {
    Frame f;
    while (from_loader.take(&f)) {
        if (tap_fd >= 0) {
            // A TAP that cannot take it now drops it, as a wire would.
            if (write(tap_fd, f.data(), f.size()) < 0 && errno != EAGAIN)
                exit_with(EXIT_BUS_FAULT, "the TAP device went away");
        } else {
            sent.push_back(std::move(f));
            // Only the newest FAR_END_QUEUE_MAX frames are kept; the oldest is dropped first.
            if (sent.size() > FAR_END_QUEUE_MAX)
                sent.pop_front();
        }
    }
}

// Decimal only: empty text, trailing characters, overflow, a value above max and a leading '-'
// (which strtoull would otherwise wrap around) are all refused.
bool parse_unsigned(const std::string &text, unsigned long long max, unsigned long long *out) {
    if (text.empty())
        return false;
    char *end;
    errno = 0;
    *out = strtoull(text.c_str(), &end, 10);
    return *end == 0 && errno == 0 && *out <= max && text[0] != '-';
}

// Asks this network namespace's kernel (sysfs may show another's).
bool interface_exists(const std::string &name) {
    ifreq ifr{};
    if (name.empty() || name.size() >= sizeof ifr.ifr_name)
        return false;
    memcpy(ifr.ifr_name, name.c_str(), name.size());
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool found = ioctl(s, SIOCGIFINDEX, &ifr) == 0;
    close(s);
    return found;
}

} // namespace

// Starts from the defaults, so keys that are left out keep them, and a repeated key takes its last
// value. An empty spec or a trailing comma yields an empty item, which has no '=' and fails.
bool impairment_parse(const std::string &spec, Impairment *out, std::string *error) {
    Impairment im;
    size_t at = 0;
    while (at <= spec.size()) {
        size_t comma = spec.find(',', at);
        std::string item =
            spec.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        // Moving past the end of the string ends the loop after the last item.
        at = comma == std::string::npos ? spec.size() + 1 : comma + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq),
                    value = eq == std::string::npos ? "" : item.substr(eq + 1);
        unsigned long long v = 0, w = 0;
        bool ok = eq != std::string::npos;
        if (ok && (key == "loss" || key == "dup" || key == "reorder")) {
            ok = parse_unsigned(value, 100, &v);
            (key == "loss" ? im.loss : key == "dup" ? im.duplicate : im.reorder) = unsigned(v);
        } else if (ok && key == "delay") {
            size_t dash = value.find('-');
            if (dash == std::string::npos) {
                // A single delay value sets both the minimum and the maximum.
                ok = parse_unsigned(value, 60000, &v);
                w = v;
            } else {
                // A range needs its maximum at least as large as its minimum: 20-10 fails.
                ok = parse_unsigned(value.substr(0, dash), 60000, &v) &&
                     parse_unsigned(value.substr(dash + 1), 60000, &w) && w >= v;
            }
            im.delay_min_ms = unsigned(v);
            im.delay_max_ms = unsigned(w);
        } else if (ok && key == "seed") {
            ok = parse_unsigned(value, UINT64_MAX, &v);
            im.seed = v;
        } else {
            ok = false;
        }
        if (!ok) {
            *error = "bad impairment \"" + item +
                     "\" (loss=P, dup=P, reorder=P with P up to 100, delay=MS or MIN-MAX, seed=N)";
            return false;
        }
    }
    *out = im;
    return true;
}

// Reseeding here means the same spec repeats the same draws from this point on.
void far_end_impair(const Impairment &im) {
    impair = im;
    rng.seed(im.seed);
}

// Closes any TAP, empties both lanes and the sent queue, and hands no descriptor to idle_wake_fd.
void far_end_use_queue() {
    if (tap_fd >= 0)
        close(tap_fd);
    tap_fd = -1;
    to_loader.clear();
    from_loader.clear();
    sent.clear();
    idle_wake_fd(-1);
}

bool far_end_use_tap(const std::string &name, std::string *error) {
    // Attaching by name would create a device that is not there.
    if (!interface_exists(name)) {
        *error = "no TAP device " + name;
        return false;
    }
    // Nonblocking, so pump_tap_in and pump_out return at once when the TAP has nothing to give or
    // cannot take a frame.
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open /dev/net/tun: ") + strerror(errno);
        return false;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    if (name.size() >= sizeof ifr.ifr_name) {
        close(fd);
        *error = "TAP name too long: " + name;
        return false;
    }
    memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        *error = "cannot attach to TAP device " + name + ": " + strerror(errno);
        close(fd);
        return false;
    }
    // Resetting to the queue first closes any earlier TAP and clears the lanes; tap_fd is set only
    // afterwards, because that reset puts it back to -1.
    far_end_use_queue();
    tap_fd = fd;
    idle_wake_fd(fd);
    return true;
}

void far_end_to_loader(const Frame &frame) {
    // Frames past the cap are dropped before the impairments see them.
    if (to_loader.size() < FAR_END_QUEUE_MAX)
        to_loader.put(frame);
}

std::vector<Frame> far_end_take_sent() {
    // Pumping first includes every frame that has become due by now.
    pump_out();
    std::vector<Frame> out(std::make_move_iterator(sent.begin()),
                           std::make_move_iterator(sent.end()));
    sent.clear();
    return out;
}

size_t far_end_waiting() { return to_loader.size(); }

bool far_end_next(Frame *frame) {
    // Outgoing frames are flushed before TAP input is read and the next incoming frame is taken.
    pump_out();
    pump_tap_in();
    return to_loader.take(frame);
}

void far_end_deliver(const uint8_t *bytes, size_t n) {
    from_loader.put(Frame(bytes, bytes + n));
    // Pumping right away lets a frame with no delay leave during this same call.
    pump_out();
}

} // namespace olm::sim
