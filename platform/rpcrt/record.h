// Record marking of the stream transports: records built in memory and written
// whole with a deadline, and records read without blocking and reassembled from
// their fragments under a bound. Inside the runtime only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <rpc/rpc.h>

namespace rpcrt {

uint64_t monotonic_ms();

// A growable byte buffer of the standard allocator, never throwing.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() { std::free(data_); }

    char *data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    // Room for at least n bytes; false when memory is short.
    bool reserve(std::size_t n);
    bool append(const void *p, std::size_t n);
    void resize_within(std::size_t n) { size_ = n; } // n <= capacity()
    void clear() { size_ = 0; }
    // Gives the memory above keep back, where it holds no more than keep.
    void trim(std::size_t keep);

private:
    char *data_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

// One record encoded into memory through a record stream and sent as a single
// fragment, so an encoding that fails leaves nothing half written on the wire.
class RecordOut {
public:
    RecordOut() = default;
    RecordOut(const RecordOut &) = delete;
    RecordOut &operator=(const RecordOut &) = delete;
    ~RecordOut();

    // bufsize: the stream's buffer (0: 64 KiB). False when memory is short.
    bool init(u_int bufsize);
    // The stream to encode the next record into.
    XDR *begin();
    // Ends the record; false when nothing could be encoded or it is too long.
    bool end(bool encoded);
    // Writes the record by the deadline (monotonic ms): RPC_SUCCESS, RPC_TIMEDOUT
    // or RPC_CANTSEND, with errno in *err. *cut: the record was written in part.
    clnt_stat send(int fd, uint64_t deadline_ms, int *err, bool *cut);
    // Writes what the socket takes now of what is left of the record:
    // RPC_SUCCESS once all of it is written, RPC_TIMEDOUT while some is left,
    // RPC_CANTSEND (errno in *err) when the socket fails.
    clnt_stat flush(int fd, int *err);
    // Some of the record is written, not all.
    bool cut() const { return sent_ > 0 && sent_ < record_.size(); }
    // Forgets the record; its buffer stays for the next one.
    void drop();
    // Memory the record buffer holds.
    std::size_t held() const { return record_.capacity(); }
    // The owner is idle: unless a record waits to be written, memory above
    // keep goes back.
    void settle(std::size_t keep);

private:
    static int collect(void *self, void *buf, int len);
    static int no_read(void *, void *, int) { return -1; }

    XDR xdrs_{};
    bool live_ = false;
    bool short_ = false; // memory ran out while collecting
    std::size_t sent_ = 0;
    Buffer record_;
};

// Reassembles records from a non-blocking stream: fragments of any size and
// number, the whole record at most `max` bytes.
class RecordIn {
public:
    enum Result { kRecord, kMore, kClosed, kTooLarge, kError };

    RecordIn() = default;
    RecordIn(const RecordIn &) = delete;
    RecordIn &operator=(const RecordIn &) = delete;

    // Parses what was read before, then (when read is true) reads fd until a
    // record is complete, the stream has nothing more, or it ends or fails.
    // kRecord: record() holds one complete record until the next call.
    Result pull(int fd, bool read, std::size_t max);
    // Bytes read but not parsed yet (they may complete further records).
    bool staged() const { return beg_ < end_; }
    // Some part of a record has arrived, but not all of it.
    bool started() const { return hdr_have_ || in_frag_ || rec_.size(); }
    char *record() { return rec_.data(); }
    std::size_t record_size() const { return rec_.size(); }
    // Memory the record buffer holds.
    std::size_t held() const { return rec_.capacity(); }
    // The owner is idle: the record handed out last is done with, and unless
    // another one is arriving, memory above keep goes back.
    void settle(std::size_t keep);
    // Memory beyond the bytes the buffer holds goes back.
    void shed() { rec_.trim(rec_.size()); }
    // Gives the record buffer back; the stream is not read again.
    void release() {
        rec_.clear();
        rec_.trim(0);
    }

private:
    Result parse(std::size_t max);
    // Counts n more bytes of the fragment in; true when they end the record.
    bool arrived(std::size_t n);
    bool grow_for(std::size_t n, std::size_t max);

    static constexpr std::size_t kStage = 16 * 1024;
    // A fragment at least this long is read straight into the record.
    static constexpr std::size_t kDirect = 4 * 1024;

    char stage_[kStage];
    std::size_t beg_ = 0, end_ = 0;
    unsigned char hdr_[4] = {};
    unsigned hdr_have_ = 0;
    bool in_frag_ = false;
    bool last_ = false;
    bool done_ = false; // rec_ holds a complete record handed out last time
    uint32_t frag_left_ = 0;
    Buffer rec_;
};

} // namespace rpcrt
