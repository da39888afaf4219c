// Record marking: records built in memory and written whole, records read
// without blocking and reassembled from their fragments.
#include "record.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

namespace rpcrt {

namespace {
// The top bit of a fragment's mark says the fragment ends its record; the other 31 bits give the
// fragment's length.
constexpr uint32_t kLastFragment = 0x80000000u;
} // namespace

uint64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250,000,000 ns give 5250 ms.
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Buffer ----------------------------------------------------------------------

bool Buffer::reserve(std::size_t n) {
    if (n <= cap_)
        return true;
    // Growth at least doubles, from a floor of 256 bytes. For example, a capacity of 300 that
    // needs 310 becomes max(310, 600, 256) = 600. If that allocation fails, exactly n is tried; on
    // failure the old block and capacity stay as they were.
    std::size_t cap = std::max({n, cap_ * 2, std::size_t{256}});
    void *p = std::realloc(data_, cap);
    if (!p && cap > n) {
        cap = n;
        p = std::realloc(data_, cap);
    }
    if (!p)
        return false;
    data_ = static_cast<char *>(p);
    cap_ = cap;
    return true;
}

bool Buffer::append(const void *p, std::size_t n) {
    // This rejects a size_ + n that would wrap before it reaches reserve.
    if (n > SIZE_MAX - size_ || !reserve(size_ + n))
        return false;
    std::memcpy(data_ + size_, p, n);
    size_ += n;
    return true;
}

void Buffer::trim(std::size_t keep) {
    // Nothing changes when the capacity is already at most keep, or when the contents need more
    // than keep. When realloc fails, the larger block is simply kept.
    if (cap_ <= keep || size_ > keep)
        return;
    if (keep == 0) {
        std::free(data_);
        data_ = nullptr;
        cap_ = 0;
        return;
    }
    if (void *p = std::realloc(data_, keep)) {
        data_ = static_cast<char *>(p);
        cap_ = keep;
    }
}

// RecordOut ----------------------------------------------------------------------

RecordOut::~RecordOut() {
    if (live_)
        XDR_DESTROY(&xdrs_);
}

bool RecordOut::init(u_int bufsize) {
    xdrs_ = {};
    // The stream's handle is this object. Reads always fail through no_read, and each fragment
    // xdrrec flushes goes to collect.
    xdrrec_create(&xdrs_, bufsize ? bufsize : 64u * 1024u, 0, reinterpret_cast<char *>(this),
                  no_read, collect);
    // libtirpc leaves the stream without operations when memory is short.
    live_ = xdrs_.x_ops != nullptr;
    return live_;
}

XDR *RecordOut::begin() {
    sent_ = 0;
    record_.clear();
    short_ = false;
    xdrs_.x_op = XDR_ENCODE;
    return &xdrs_;
}

// xdrrec hands over one fragment at a time, its 4-byte mark first; the marks
// are left out and one is written for the whole record at the end.
int RecordOut::collect(void *self, void *buf, int len) {
    auto *out = static_cast<RecordOut *>(self);
    const char *p = static_cast<const char *>(buf);
    if (len < 4)
        return -1;
    static const char kPlaceholder[4] = {};
    // The first fragment of a record reserves 4 bytes, which end fills with the single mark for
    // the whole record.
    if (out->record_.size() == 0 && !out->record_.append(kPlaceholder, 4)) {
        out->short_ = true;
        return -1;
    }
    if (!out->record_.append(p + 4, static_cast<std::size_t>(len - 4))) {
        out->short_ = true;
        return -1;
    }
    return len;
}

bool RecordOut::end(bool encoded) {
    // Ending the record also resets the stream after a failed encoding.
    bool ended = xdrrec_endofrecord(&xdrs_, TRUE);
    std::size_t n = record_.size();
    // A record of fewer than 4 bytes collected nothing. The body must also fit the mark's 31
    // length bits.
    if (!encoded || !ended || short_ || n < 4 || n - 4 > 0x7FFFFFFFu) {
        drop();
        return false;
    }
    // For example, 44 collected bytes hold a 40-byte body, so the mark is 0x80000000 | 40.
    uint32_t mark = htonl(kLastFragment | static_cast<uint32_t>(n - 4));
    std::memcpy(record_.data(), &mark, 4);
    return true;
}

clnt_stat RecordOut::flush(int fd, int *err) {
    const std::size_t n = record_.size();
    *err = 0;
    // Writing starts at sent_, so repeated calls after EAGAIN resume where the socket stopped.
    while (sent_ < n) {
        ssize_t w = ::send(fd, record_.data() + sent_, n - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            sent_ += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *err = EAGAIN;
            return RPC_TIMEDOUT;
        }
        *err = w < 0 ? errno : EPIPE;
        return RPC_CANTSEND;
    }
    return RPC_SUCCESS;
}

clnt_stat RecordOut::send(int fd, uint64_t deadline_ms, int *err, bool *cut) {
    for (;;) {
        clnt_stat st = flush(fd, err);
        *cut = st != RPC_SUCCESS && sent_ > 0;
        if (st != RPC_TIMEDOUT)
            return st;
        uint64_t now = monotonic_ms();
        if (now >= deadline_ms)
            return st;
        pollfd p{fd, POLLOUT, 0};
        // Each poll waits at most 60 s. The loop then checks the deadline again, so a distant
        // deadline never has to fit in an int.
        int ms = static_cast<int>(std::min<uint64_t>(deadline_ms - now, 60000));
        if (poll(&p, 1, ms) < 0 && errno != EINTR)
            return st;
    }
}

void RecordOut::drop() {
    sent_ = 0;
    record_.clear();
}

void RecordOut::settle(std::size_t keep) {
    if (record_.size() == 0)
        record_.trim(keep);
}

// RecordIn -------------------------------------------------------------------------

bool RecordIn::grow_for(std::size_t n, std::size_t max) {
    // Memory follows the bytes that arrive, not what a mark announces.
    std::size_t step = std::min(n, std::max(rec_.capacity(), std::size_t{64 * 1024}));
    // For example, with a capacity of 0 and a mark announcing 1,000,000 bytes, step =
    // min(1,000,000, 65536). The buffer therefore grows by 64 KiB, then by its own size, as bytes
    // come, and want never passes max.
    std::size_t want = std::min(rec_.size() + step, max);
    return rec_.reserve(want);
}

bool RecordIn::arrived(std::size_t n) {
    frag_left_ -= static_cast<uint32_t>(n);
    if (frag_left_ != 0)
        return false;
    in_frag_ = false;
    // When a fragment ends that is not the last, done_ stays false and parsing goes on with the
    // next mark.
    done_ = last_;
    return done_;
}

RecordIn::Result RecordIn::parse(std::size_t max) {
    while (beg_ < end_) {
        if (!in_frag_) {
            // A mark split across reads is kept in hdr_ until all 4 bytes are there.
            while (hdr_have_ < 4 && beg_ < end_)
                hdr_[hdr_have_++] = static_cast<unsigned char>(stage_[beg_++]);
            if (hdr_have_ < 4)
                break;
            hdr_have_ = 0;
            uint32_t mark = (uint32_t{hdr_[0]} << 24) | (uint32_t{hdr_[1]} << 16) |
                            (uint32_t{hdr_[2]} << 8) | uint32_t{hdr_[3]};
            last_ = (mark & kLastFragment) != 0;
            frag_left_ = mark & ~kLastFragment;
            // The check uses the room left in the record, so all fragments together stay within
            // max. For example, with max at 4 MiB and 3 MiB held, a 2 MiB fragment gives
            // kTooLarge.
            if (frag_left_ > max - rec_.size())
                return kTooLarge;
            in_frag_ = true;
        }
        std::size_t n = std::min<std::size_t>(frag_left_, end_ - beg_);
        if (n) {
            if (!grow_for(n, max) || !rec_.append(stage_ + beg_, n))
                return kError;
            beg_ += n;
        }
        if (arrived(n))
            return kRecord;
    }
    // Every staged byte is parsed, so the next recv fills stage_ from its start.
    beg_ = end_ = 0;
    return kMore;
}

void RecordIn::settle(std::size_t keep) {
    if (done_) {
        done_ = false;
        rec_.clear();
    }
    if (!started())
        rec_.trim(keep);
}

RecordIn::Result RecordIn::pull(int fd, bool read, std::size_t max) {
    // The buffer stays as large as the records met: the next one of the same
    // size costs no allocation and no fresh pages (settle gives memory back).
    if (done_) {
        // The record handed out by the previous call is dropped here.
        done_ = false;
        rec_.clear();
    }
    for (;;) {
        Result r = parse(max);
        if (r != kMore || !read)
            return r;
        ssize_t n;
        // Parse returned kMore, so the stage is empty and a long fragment body can go straight
        // into rec_.
        if (in_frag_ && frag_left_ >= kDirect) {
            if (!grow_for(frag_left_, max))
                return kError;
            // The read stops at the fragment's end, so the next mark never lands in the record.
            std::size_t room = std::min<std::size_t>(frag_left_, rec_.capacity() - rec_.size());
            n = recv(fd, rec_.data() + rec_.size(), room, MSG_DONTWAIT);
            if (n > 0) {
                rec_.resize_within(rec_.size() + static_cast<std::size_t>(n));
                if (arrived(static_cast<std::size_t>(n)))
                    return kRecord;
                continue;
            }
        } else {
            n = recv(fd, stage_, kStage, MSG_DONTWAIT);
            if (n > 0) {
                beg_ = 0;
                end_ = static_cast<std::size_t>(n);
                continue;
            }
        }
        // A recv of 0 is the peer's orderly close, whichever path read it.
        if (n == 0)
            return kClosed;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return kMore;
        return kError;
    }
}

} // namespace rpcrt
