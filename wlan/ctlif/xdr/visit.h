// Member visitors: one member list per record serves three ways of moving it.
// Stream moves each member through the runtime's primitives (encode, decode or
// free, as the stream says); InlineEnc and InlineDec move a run of 4-byte units
// straight through a buffer the stream handed out with its inline operation.
// All three produce the same bytes.
#pragma once

#include <radioctl/radioctl_rpc.h>

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace radioctl_xdr {

template <class T>
inline xdrproc_t proc(bool_t (*f)(XDR *, T *)) {
    return reinterpret_cast<xdrproc_t>(f);
}

// No more entries than one record can carry: each takes one unit at least.
constexpr u_int kMaxEntries = RADIOCTL_RPC_RECORD_MAX / BYTES_PER_XDR_UNIT;

// Decodes a counted array into new memory that grows with the entries decoded,
// so memory follows the bytes that arrive, not the count a peer announces. On
// failure it keeps nothing: p is NULL and n is 0.
bool decode_growing(XDR *x, void *&p, uint32_t &n, std::size_t size, xdrproc_t f);

struct InlineEnc {
    int32_t *b;

    void put(uint32_t v) { *b++ = static_cast<int32_t>(htonl(v)); }
    bool u8(uint8_t &v) { return put(v), true; }
    bool ch(char &v) { return put(static_cast<unsigned char>(v)), true; }
    bool u16(uint16_t &v) { return put(v), true; }
    bool i16(int16_t &v) { return put(static_cast<uint32_t>(static_cast<int32_t>(v))), true; }
    bool u32(uint32_t &v) { return put(v), true; }
    bool i32(int32_t &v) { return put(static_cast<uint32_t>(v)), true; }
    bool u64(uint64_t &v) {
        put(static_cast<uint32_t>(v >> 32));
        put(static_cast<uint32_t>(v));
        return true;
    }
    bool i64(int64_t &v) {
        uint64_t u = static_cast<uint64_t>(v);
        return u64(u);
    }
    bool mac(radioctl_param_rpc_mac_addr &m) { return bytes(m.mac); }
    bool channel(radioctl_rpc_channel_info &c) {
        return u32(c.primary) && u32(c.center) && u16(c.width) && u16(c.puncture_map);
    }
    template <std::size_t N>
    bool bytes(uint8_t (&a)[N]) {
        for (auto v : a)
            put(v);
        return true;
    }
    template <std::size_t N>
    bool chars(char (&a)[N]) {
        for (auto v : a)
            put(static_cast<unsigned char>(v));
        return true;
    }
    template <std::size_t N>
    bool u32s(uint32_t (&a)[N]) {
        for (auto v : a)
            put(v);
        return true;
    }
};

// Conversions as the primitives decode: bytes and halves keep the low bits,
// signed halves are taken from the signed unit.
struct InlineDec {
    int32_t *b;

    uint32_t get() { return ntohl(static_cast<uint32_t>(*b++)); }
    bool u8(uint8_t &v) { return v = static_cast<uint8_t>(get()), true; }
    bool ch(char &v) { return v = static_cast<char>(static_cast<uint8_t>(get())), true; }
    bool u16(uint16_t &v) { return v = static_cast<uint16_t>(get()), true; }
    bool i16(int16_t &v) { return v = static_cast<int16_t>(static_cast<int32_t>(get())), true; }
    bool u32(uint32_t &v) { return v = get(), true; }
    bool i32(int32_t &v) { return v = static_cast<int32_t>(get()), true; }
    bool u64(uint64_t &v) {
        uint64_t hi = get();
        v = (hi << 32) | get();
        return true;
    }
    bool i64(int64_t &v) {
        uint64_t u;
        u64(u);
        v = static_cast<int64_t>(u);
        return true;
    }
    bool mac(radioctl_param_rpc_mac_addr &m) { return bytes(m.mac); }
    bool channel(radioctl_rpc_channel_info &c) {
        return u32(c.primary) && u32(c.center) && u16(c.width) && u16(c.puncture_map);
    }
    template <std::size_t N>
    bool bytes(uint8_t (&a)[N]) {
        for (auto &v : a)
            u8(v);
        return true;
    }
    template <std::size_t N>
    bool chars(char (&a)[N]) {
        for (auto &v : a)
            ch(v);
        return true;
    }
    template <std::size_t N>
    bool u32s(uint32_t (&a)[N]) {
        for (auto &v : a)
            v = get();
        return true;
    }
};

struct Stream {
    XDR *x;

    bool u8(uint8_t &v) { return vek_xdr_u_char(x, &v); }
    // Plain char travels as the target's unsigned char.
    bool ch(char &v) { return vek_xdr_u_char(x, reinterpret_cast<u_char *>(&v)); }
    bool u16(uint16_t &v) { return vek_xdr_u_short(x, &v); }
    bool i16(int16_t &v) { return vek_xdr_short(x, &v); }
    bool u32(uint32_t &v) { return vek_xdr_u_int(x, &v); }
    bool i32(int32_t &v) { return vek_xdr_int(x, &v); }
    bool i64(int64_t &v) { return vek_xdr_hyper(x, reinterpret_cast<quad_t *>(&v)); }
    bool u64(uint64_t &v) { return vek_xdr_u_hyper(x, reinterpret_cast<u_quad_t *>(&v)); }
    bool f32(float &v) { return vek_xdr_float(x, &v); }
    bool boolean(int32_t &v) { return vek_xdr_bool(x, &v); }
    bool enumeration(int32_t &v) { return vek_xdr_enum(x, &v); }
    bool mac(radioctl_param_rpc_mac_addr &m) { return xdr_radioctl_param_rpc_mac_addr(x, &m); }
    bool channel(radioctl_rpc_channel_info &c) { return xdr_radioctl_rpc_channel_info(x, &c); }

    // Fixed arrays own nothing: freeing them has nothing to visit. Arrays of
    // one-unit elements move through the stream's buffer in one piece when it
    // offers one (the same bytes as element by element), so a long array is
    // not a call per byte.
    bool one(uint8_t &v) { return u8(v); }
    bool one(char &v) { return ch(v); }
    bool one(uint32_t &v) { return u32(v); }
    bool one(uint64_t &v) { return u64(v); }
    template <class V, class T, std::size_t N>
    static void each(V &&v, T (&a)[N]) {
        for (auto &e : a) {
            if constexpr (std::is_same_v<T, char>)
                v.ch(e);
            else if constexpr (std::is_same_v<T, uint8_t>)
                v.u8(e);
            else
                v.u32(e);
        }
    }
    template <class T, std::size_t N>
    bool whole(T (&a)[N]) {
        if constexpr (sizeof(T) > BYTES_PER_XDR_UNIT) {
            return false;
        } else {
            int32_t *b = vek_xdr_inline(x, N * BYTES_PER_XDR_UNIT);
            if (b && x->x_op == XDR_ENCODE)
                each(InlineEnc{b}, a);
            else if (b)
                each(InlineDec{b}, a);
            return b != nullptr;
        }
    }
    template <class T, std::size_t N>
    bool fixed(T (&a)[N]) {
        if (x->x_op == XDR_FREE || whole(a))
            return true;
        for (auto &e : a)
            if (!one(e))
                return false;
        return true;
    }
    template <std::size_t N>
    bool bytes(uint8_t (&a)[N]) {
        return fixed(a);
    }
    template <std::size_t N>
    bool chars(char (&a)[N]) {
        return fixed(a);
    }
    template <std::size_t N>
    bool u32s(uint32_t (&a)[N]) {
        return fixed(a);
    }
    template <std::size_t N>
    bool u64s(uint64_t (&a)[N]) {
        return fixed(a);
    }

    // A string with a bound of its own, in both directions.
    bool string(char *&s, u_int max) { return vek_xdr_string(x, &s, max); }
    // A string without one: decoding takes no more than one record can carry.
    bool text(char *&s) {
        return vek_xdr_string(x, &s, x->x_op == XDR_DECODE ? RADIOCTL_RPC_RECORD_MAX : ~0u);
    }

    // A counted array (none has a bound of its own). Decoding into a NULL
    // pointer grows the array as entries arrive.
    template <class T>
    bool array(T *&p, uint32_t &n, bool_t (*f)(XDR *, T *)) {
        if (x->x_op == XDR_DECODE && !p)
            return decode_growing(x, reinterpret_cast<void *&>(p), n, sizeof(T), proc(f));
        u_int max = x->x_op == XDR_DECODE ? kMaxEntries : ~0u;
        return vek_xdr_array(x, reinterpret_cast<char **>(&p), &n, max, sizeof(T), proc(f));
    }
    template <class T>
    bool optional(T *&p, bool_t (*f)(XDR *, T *)) {
        return vek_xdr_pointer(x, reinterpret_cast<char **>(&p), sizeof(T), proc(f));
    }
};

// A run of `units` 4-byte units moved by Run::members(visitor, record): through
// the stream's buffer when it offers one, member by member otherwise. Nothing
// in a run owns memory, so freeing has nothing to do.
template <class Run, unsigned units, class T>
inline bool run(XDR *x, T &rec) {
    if (x->x_op == XDR_FREE)
        return true;
    if (int32_t *buf = vek_xdr_inline(x, units * BYTES_PER_XDR_UNIT)) {
        if (x->x_op == XDR_ENCODE) {
            InlineEnc v{buf};
            Run::members(v, rec);
        } else {
            InlineDec v{buf};
            Run::members(v, rec);
        }
        return true;
    }
    Stream v{x};
    return Run::members(v, rec);
}

} // namespace radioctl_xdr
