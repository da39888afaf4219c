// Decoding of peer input: the first byte picks a record routine, the rest is
// the XDR form. Whatever decodes must encode again to bytes that decode; a
// failed decode must leave nothing allocated (LeakSanitizer).
#include <radioctl/radioctl_rpc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Thunk = bool_t (*)(XDR *, void *);

// Each routine called with its own type.
template <class T, bool_t (*F)(XDR *, T *)>
bool_t thunk(XDR *x, void *rec) {
    return F(x, static_cast<T *>(rec));
}

struct Routine {
    Thunk proc;
    std::size_t size;
};

const Routine routines[] = {
#define RADIOCTL_XDR(type) {thunk<type, xdr_##type>, sizeof(type)},
#include <radioctl/radioctl_rpc_routines.h>
#undef RADIOCTL_XDR
};

bool call(Thunk proc, XDR *x, void *rec) { return proc(x, rec) != 0; }

void release(Thunk proc, void *rec) { xdr_free(reinterpret_cast<xdrproc_t>(proc), rec); }

bool decode(const Routine &r, void *rec, const uint8_t *data, std::size_t size) {
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(data)),
                  static_cast<u_int>(size), XDR_DECODE);
    bool ok = call(r.proc, &x, rec);
    xdr_destroy(&x);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    const Routine &r = routines[data[0] % (sizeof routines / sizeof routines[0])];
    void *rec = std::calloc(1, r.size);
    if (decode(r, rec, data + 1, size - 1)) {
        // Encoded again, it is at most as long as the input and decodes.
        std::vector<char> buf(size);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        if (!call(r.proc, &x, rec))
            std::abort();
        u_int len = xdr_getpos(&x);
        xdr_destroy(&x);
        void *again = std::calloc(1, r.size);
        if (!decode(r, again, reinterpret_cast<const uint8_t *>(buf.data()), len))
            std::abort();
        release(r.proc, again);
        std::free(again);
        release(r.proc, rec);
    }
    std::free(rec);
    return 0;
}
