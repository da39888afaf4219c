// XDR streams for the tests: memory, stdio and a record stream over a socketpair.
#pragma once

#include <rpc/rpc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace xdr_test {

using Bytes = std::vector<char>;

// The routines take (stream, record); xdrproc_t only spells them loosely.
inline bool call(xdrproc_t proc, XDR *x, void *rec) {
    return reinterpret_cast<bool_t (*)(XDR *, void *)>(proc)(x, rec) != 0;
}

// A zeroed, suitably aligned record of a given size.
class Record {
public:
    explicit Record(std::size_t size) : p_(std::calloc(1, size ? size : 1)) {}
    ~Record() { std::free(p_); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    void *get() { return p_; }

private:
    void *p_;
};

inline Bytes encode_mem(xdrproc_t proc, void *rec, bool &ok) {
    // Large enough for every record at its bounds; reused, never cleared.
    static std::unique_ptr<char[]> buf(new char[16u << 20]);
    XDR x;
    xdrmem_create(&x, buf.get(), 16u << 20, XDR_ENCODE);
    ok = call(proc, &x, rec);
    Bytes out;
    if (ok)
        out.assign(buf.get(), buf.get() + xdr_getpos(&x));
    xdr_destroy(&x);
    return out;
}

inline bool decode_mem(xdrproc_t proc, void *rec, const Bytes &wire) {
    XDR x;
    xdrmem_create(&x, const_cast<char *>(wire.data()), static_cast<u_int>(wire.size()), XDR_DECODE);
    bool ok = call(proc, &x, rec);
    xdr_destroy(&x);
    return ok;
}

inline Bytes encode_stdio(xdrproc_t proc, void *rec, bool &ok) {
    FILE *f = tmpfile();
    XDR x;
    xdrstdio_create(&x, f, XDR_ENCODE);
    ok = call(proc, &x, rec);
    xdr_destroy(&x); // flushes
    Bytes out(static_cast<std::size_t>(ftell(f)));
    rewind(f);
    if (!out.empty() && fread(out.data(), 1, out.size(), f) != out.size())
        ok = false;
    fclose(f);
    return out;
}

inline bool decode_stdio(xdrproc_t proc, void *rec, const Bytes &wire) {
    FILE *f = tmpfile();
    if (!wire.empty())
        fwrite(wire.data(), 1, wire.size(), f);
    rewind(f);
    XDR x;
    xdrstdio_create(&x, f, XDR_DECODE);
    bool ok = call(proc, &x, rec);
    xdr_destroy(&x);
    fclose(f);
    return ok;
}

namespace detail {
inline int read_fd(void *h, void *buf, int len) {
    ssize_t n = read(*static_cast<int *>(h), buf, static_cast<std::size_t>(len));
    return n > 0 ? static_cast<int>(n) : -1;
}
inline int write_fd(void *h, void *buf, int len) {
    const char *p = static_cast<const char *>(buf);
    int left = len;
    while (left > 0) {
        ssize_t n = write(*static_cast<int *>(h), p, static_cast<std::size_t>(left));
        if (n <= 0)
            return -1;
        p += n;
        left -= static_cast<int>(n);
    }
    return len;
}
} // namespace detail

// Encodes rec with enc into a record stream on one end of a socketpair (a
// writer thread) and decodes it with dec into out on the other end. Both ends
// use 100-byte buffers, the smallest libtirpc takes.
inline bool through_record_stream(xdrproc_t enc, void *rec, xdrproc_t dec, void *out) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return false;
    bool wrote = false;
    std::thread writer([&] {
        XDR x;
        xdrrec_create(&x, 100, 100, reinterpret_cast<char *>(&sv[0]), detail::read_fd,
                      detail::write_fd);
        x.x_op = XDR_ENCODE;
        wrote = call(enc, &x, rec) && xdrrec_endofrecord(&x, TRUE);
        xdr_destroy(&x);
        shutdown(sv[0], SHUT_WR);
    });
    XDR x;
    xdrrec_create(&x, 100, 100, reinterpret_cast<char *>(&sv[1]), detail::read_fd,
                  detail::write_fd);
    x.x_op = XDR_DECODE;
    bool ok = xdrrec_skiprecord(&x) && call(dec, &x, out);
    xdr_destroy(&x);
    // Drain what the writer may still send, so it never blocks.
    char sink[4096];
    while (read(sv[1], sink, sizeof sink) > 0) {
    }
    writer.join();
    close(sv[0]);
    close(sv[1]);
    return ok && wrote;
}

} // namespace xdr_test
