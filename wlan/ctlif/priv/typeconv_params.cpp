// Parameter lists to and from the RPC parameter union.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <radiodcommon/sysprt.h>

#include "param_values.h"
#include "radioctl/radioctl_typeconv.h"

namespace {

using radioctl_priv::Conv;
using radioctl_priv::param_width;
using radioctl_priv::Value;

// Outcome of one parameter: converted, left out, or no memory (which fails all).
enum class Got { ok, skipped, no_memory };

// Writes v least significant byte first whatever the host order; for example 0x1234 becomes
// p[0]=0x34 and p[1]=0x12. Every multi-byte field that rebuild writes goes through this.
void put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Built from two 16-bit halves, low half first, so the whole value stays little-endian: 0x11223344
// is written as 44 33 22 11.
void put_u32(uint8_t *p, uint32_t v) {
    put_u16(p, static_cast<uint16_t>(v));
    put_u16(p + 2, static_cast<uint16_t>(v >> 16));
}

// Same scheme again: the low 32 bits go to p[0..3] and the high 32 bits to p[4..7].
void put_u64(uint8_t *p, uint64_t v) {
    put_u32(p, static_cast<uint32_t>(v));
    put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Expects enabled at byte 0, type at byte 1, the count via v.u32(2), and the MACs from
// kMacListHead on. It returns 0, -EINVAL or -ENOMEM. out is zeroed first, so on every failure macs
// is null and macs_count is 0.
int mac_acl(const Value &v, radioctl_param_rpc_mac_access_list *out) {
    std::memset(out, 0, sizeof *out);
    if (!v.has(radioctl_priv::kMacListHead))
        return -EINVAL;
    uint32_t count = v.u32(2);
    // Dividing the bytes left over instead of multiplying count avoids overflow. For example, 20
    // bytes after the head hold 20 / 6 = 3 whole MACs, so a count of 4 is refused. The has() check
    // above keeps the subtraction from wrapping.
    if (count > (v.size() - radioctl_priv::kMacListHead) / RADIOCTL_MAC_ADDR_LEN)
        return -EINVAL;
    out->enabled = v.u8(0);
    out->type = v.u8(1);
    // A count of 0 is accepted and leaves macs null with macs_count 0.
    if (count) {
        out->macs = static_cast<radioctl_param_rpc_mac_addr *>(
            std::calloc(count, sizeof(radioctl_param_rpc_mac_addr)));
        if (!out->macs)
            return -ENOMEM;
        std::memcpy(out->macs, v.data() + radioctl_priv::kMacListHead,
                    static_cast<size_t>(count) * RADIOCTL_MAC_ADDR_LEN);
        out->macs_count = count;
    }
    return 0;
}

// The raw bytes are copied into a local struct first, so p need not be aligned for
// radioctl_cfg_radius_server.
void radius(const uint8_t *p, radioctl_param_rpc_radius_server *out) {
    radioctl_cfg_radius_server in;
    std::memcpy(&in, p, sizeof in);
    radioctl_typeconv_radius_server_param(&in, out);
}

// Returns skipped for ids that param_width does not know and for values shorter than w.read,
// without touching out. The caller does not advance past a skipped slot, so the next parameter
// reuses it.
Got convert_one(const radioctl_param *item, radioctl_rpc_param *out, const char *fn, int line) {
    const uint32_t id = item->id;
    const Value v(item->value, item->length);
    const auto w = param_width(id);
    if (w.conv == Conv::none)
        return Got::skipped;
    // This one length check is what lets the fixed-offset reads in the switch below run without
    // further bounds checks.
    if (!v.has(w.read)) {
        sysprt_err_at(fn, line, nullptr,
                      "Param of type '%u' has %u value bytes, %u needed: skipped.", id, v.size(),
                      w.read);
        return Got::skipped;
    }
    std::memset(out, 0, sizeof *out);
    out->id = id;
    auto &u = out->value;
    switch (w.conv) {
    // This case cannot be reached because of the check above; it keeps the switch covering every
    // enumerator.
    case Conv::none: return Got::skipped;
    case Conv::role_ids: {
        // Only whole 4-byte ids count, and trailing bytes are dropped: 10 value bytes give 2 ids.
        // An empty value leaves ids null and ids_count 0.
        const uint32_t n = v.size() / 4;
        if (n) {
            u.role_list.ids = static_cast<int32_t *>(std::calloc(n, sizeof(int32_t)));
            if (!u.role_list.ids)
                return Got::no_memory;
            for (uint32_t i = 0; i < n; i++)
                u.role_list.ids[i] = static_cast<int32_t>(v.u32(4 * i));
            u.role_list.ids_count = n;
        }
        break;
    }
    case Conv::u8: u.u8 = v.u8(0); break;
    case Conv::u8_to_u32: u.u32 = v.u8(0); break;
    case Conv::u16: u.u16 = v.u16(0); break;
    case Conv::u32: u.u32 = v.u32(0); break;
    // The 16 bits are sign-extended, so 0xFFFF becomes -1. rebuild writes the value back as 4
    // bytes.
    case Conv::i16_to_i32: u.i32 = static_cast<int16_t>(v.u16(0)); break;
    case Conv::i32_to_u64:
        // Goes through int32 and int64, so the sign carries into all 64 bits: 0xFFFFFFFF becomes
        // 0xFFFFFFFFFFFFFFFF.
        u.u64 = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v.u32(0))));
        break;
    case Conv::mimo:
        u.mimo.tx = v.u8(0);
        u.mimo.rx = v.u8(1);
        break;
    case Conv::channel_ex:
        u.channel_ex.lowest = v.u32(0);
        u.channel_ex.highest = v.u32(4);
        u.channel_ex.primary = v.u32(8);
        break;
    case Conv::channel_info:
        u.channel_info.primary = v.u32(0);
        u.channel_info.center = v.u32(4);
        u.channel_info.width = v.u16(8);
        u.channel_info.puncture_map = v.u16(10);
        break;
    case Conv::key:
        // The length byte is kept separately; the whole key array is copied whatever len says.
        // str8, str16 and wps_password below follow the same pattern.
        u.key_value.len = v.u8(0);
        std::memcpy(u.key_value.key, v.data() + 1, sizeof u.key_value.key);
        break;
    case Conv::str8:
        u.str8.len = v.u8(0);
        std::memcpy(u.str8.str, v.data() + 1, sizeof u.str8.str);
        break;
    case Conv::str16:
        u.str16.len = v.u16(0);
        std::memcpy(u.str16.str, v.data() + 2, sizeof u.str16.str);
        break;
    case Conv::mac: std::memcpy(u.mac.mac, v.data(), RADIOCTL_MAC_ADDR_LEN); break;
    case Conv::wps_password:
        u.wps_password.len = v.u8(0);
        std::memcpy(u.wps_password.password, v.data() + 1, sizeof u.wps_password.password);
        break;
    case Conv::uuid: std::memcpy(u.uuid, v.data(), sizeof u.uuid); break;
    case Conv::mac_list: {
        // Only an allocation failure fails the whole list. A count that does not fit the value
        // skips just this parameter.
        int rc = mac_acl(v, &u.mac_list);
        if (rc == -ENOMEM)
            return Got::no_memory;
        if (rc) {
            sysprt_err_at(fn, line, nullptr,
                          "Param of type '%u' has %u value bytes, too few for its MACs: skipped.",
                          id, v.size());
            return Got::skipped;
        }
        break;
    }
    case Conv::radius: radius(v.data(), &u.radius); break;
    }
    return Got::ok;
}

// fn and line default to the caller's, so log lines name the exported function. The outputs are
// reset before anything else, so every early return leaves count 0 and params null.
int paramlist_to_rpc(const radioctl_param_list *list, uint32_t *count, radioctl_rpc_param **params,
                     const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    if (!count || !params) {
        sysprt_err_at(fn, line, nullptr, "Invalid param.");
        return -EINVAL;
    }
    *count = 0;
    *params = nullptr;
    radioctl_param_iterator it;
    if (radioctl_param_iterator_init(&it, list) != 0) {
        sysprt_err_at(fn, line, nullptr, "Failed to initialize param iterator.");
        return -EINVAL;
    }
    uint32_t n = 0;
    // The first pass only counts parameters, to size one array. Skipped parameters are counted
    // too, so the array can be longer than the final count.
    while (radioctl_param_iterator_next(&it))
        n++;
    if (!n)
        return 0;
    auto *out = static_cast<radioctl_rpc_param *>(std::calloc(n, sizeof(radioctl_rpc_param)));
    if (!out) {
        sysprt_err_at(fn, line, nullptr, "Insufficient memory");
        return -ENOMEM;
    }
    // The iteration restarts from the start of the same list. The first init succeeded on this
    // list, so the result is not checked again.
    radioctl_param_iterator_init(&it, list);
    uint32_t done = 0;
    while (const radioctl_param *item = radioctl_param_iterator_next(&it)) {
        Got g = convert_one(item, &out[done], fn, line);
        if (g == Got::no_memory) {
            sysprt_err_at(fn, line, nullptr, "Insufficient memory");
            // Only the done entries hold allocations. A failing convert_one has allocated nothing
            // itself, so releasing done entries plus the array frees everything.
            radioctl_typeconv_paramlist_release(done, out);
            return -ENOMEM;
        }
        if (g == Got::ok)
            done++;
    }
    // If every parameter was skipped, the array is freed and the call still succeeds, with empty
    // outputs.
    if (!done) {
        std::free(out);
        return 0;
    }
    *count = done;
    *params = out;
    return 0;
}

// The packed public value of one RPC parameter; the MAC list's further MACs
// are added separately.
uint16_t rebuild(const radioctl_rpc_param &p, Conv conv, uint8_t *buf) {
    // Each case returns the number of bytes written to buf. It gives 0 for none and role_ids,
    // because push_one builds role lists itself.
    const auto &u = p.value;
    switch (conv) {
    case Conv::none:
    case Conv::role_ids: return 0;
    case Conv::u8: buf[0] = u.u8; return 1;
    case Conv::u8_to_u32:
    // u8_to_u32 is written back as 4 bytes, not as the single byte it was read from.
    case Conv::u32: put_u32(buf, u.u32); return 4;
    case Conv::i16_to_i32: put_u32(buf, static_cast<uint32_t>(u.i32)); return 4;
    case Conv::i32_to_u64: put_u64(buf, u.u64); return 8;
    case Conv::u16: put_u16(buf, u.u16); return 2;
    case Conv::mimo:
        buf[0] = u.mimo.tx;
        buf[1] = u.mimo.rx;
        return 2;
    case Conv::channel_ex:
        put_u32(buf, u.channel_ex.lowest);
        put_u32(buf + 4, u.channel_ex.highest);
        put_u32(buf + 8, u.channel_ex.primary);
        return 12;
    case Conv::channel_info:
        put_u32(buf, u.channel_info.primary);
        put_u32(buf + 4, u.channel_info.center);
        put_u16(buf + 8, u.channel_info.width);
        put_u16(buf + 10, u.channel_info.puncture_map);
        return 12;
    case Conv::key:
        buf[0] = u.key_value.len;
        std::memcpy(buf + 1, u.key_value.key, sizeof u.key_value.key);
        return 66;
    case Conv::str8:
        buf[0] = u.str8.len;
        std::memcpy(buf + 1, u.str8.str, sizeof u.str8.str);
        return 34;
    case Conv::str16:
        put_u16(buf, u.str16.len);
        std::memcpy(buf + 2, u.str16.str, sizeof u.str16.str);
        buf[131] = 0;
        return 132;
    case Conv::mac: std::memcpy(buf, u.mac.mac, RADIOCTL_MAC_ADDR_LEN); return 6;
    case Conv::wps_password:
        buf[0] = u.wps_password.len;
        std::memcpy(buf + 1, u.wps_password.password, sizeof u.wps_password.password);
        return 66;
    case Conv::uuid: std::memcpy(buf, u.uuid, sizeof u.uuid); return 16;
    case Conv::mac_list:
        buf[0] = u.mac_list.enabled;
        buf[1] = u.mac_list.type;
        put_u32(buf + 2, u.mac_list.macs_count);
        // The MAC slot is zeroed first, so with no MACs all 12 bytes (2 + count 4 + one MAC) are
        // still defined.
        std::memset(buf + 6, 0, RADIOCTL_MAC_ADDR_LEN);
        if (u.mac_list.macs_count)
            std::memcpy(buf + 6, u.mac_list.macs[0].mac, RADIOCTL_MAC_ADDR_LEN);
        return 12;
    case Conv::radius: {
        radioctl_cfg_radius_server r{};
        r.index = u.radius.index;
        // Any address type other than IPv6 is written back as version 4.
        r.ip.version = u.radius.addr.type == RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV6 ? 6 : 4;
        std::memcpy(r.ip.addr, u.radius.addr.addr, sizeof r.ip.addr);
        r.port = u.radius.port;
        r.secret.len = u.radius.secret.len;
        std::memcpy(r.secret.str, u.radius.secret.str, sizeof r.secret.str);
        std::memcpy(buf, &r, sizeof r);
        return sizeof r;
    }
    }
    return 0;
}

// Failures are only logged, never returned, so one bad parameter does not stop the others from
// being pushed.
void push_one(const radioctl_rpc_param &p, radioctl_param_list **list,
              const char *fn = __builtin_FUNCTION(), int line = __builtin_LINE()) {
    const auto w = param_width(p.id);
    if (w.conv == Conv::none) {
        sysprt_err_at(fn, line, nullptr, "Pushing param of type '%d' failed",
                      static_cast<int>(p.id));
        return;
    }
    if (w.conv == Conv::role_ids) {
        const auto &rl = p.value.role_list;
        // A null ids pointer is treated as an empty list, whatever ids_count says.
        const uint32_t n = rl.ids ? rl.ids_count : 0;
        int rc = -EOVERFLOW;
        // This keeps 4 * n within the 16-bit length: n = 16383 gives 65532 bytes, while n = 16384
        // would need 65536 and fails with -EOVERFLOW.
        if (n <= UINT16_MAX / 4) {
            std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[4 * n + 1]);
            rc = -ENOMEM;
            if (buf) {
                for (uint32_t i = 0; i < n; i++)
                    put_u32(buf.get() + 4 * i, static_cast<uint32_t>(rl.ids[i]));
                rc = radioctl_param_list_push(list, static_cast<radioctl_param_id>(p.id),
                                              static_cast<uint16_t>(4 * n), buf.get());
            }
        }
        if (rc)
            sysprt_err_at(fn, line, nullptr, "Pushing param of type '%d' failed",
                          static_cast<int>(p.id));
        return;
    }
    // This check keeps rebuild from reading macs[0] through a null pointer when a count is
    // claimed.
    if (w.conv == Conv::mac_list && p.value.mac_list.macs_count && !p.value.mac_list.macs) {
        sysprt_err_at(fn, line, nullptr, "Pushing param of type '%s' failed",
                      "RADIOCTL_PARAM_ID_MAC_LIST");
        return;
    }
    uint8_t buf[radioctl_priv::kRadiusLen];
    uint16_t len = rebuild(p, w.conv, buf);
    if (radioctl_param_list_push(list, static_cast<radioctl_param_id>(p.id), len, buf) != 0) {
        if (w.conv == Conv::mac_list)
            sysprt_err_at(fn, line, nullptr, "Pushing param of type '%s' failed",
                          "RADIOCTL_PARAM_ID_MAC_LIST");
        else
            sysprt_err_at(fn, line, nullptr, "Pushing param of type '%d' failed",
                          static_cast<int>(p.id));
        return;
    }
    if (w.conv != Conv::mac_list)
        return;
    // The first MAC already went into the pushed value, so the loop starts at 1 and appends the
    // rest to the same parameter with add_value.
    for (uint32_t i = 1; i < p.value.mac_list.macs_count; i++) {
        if (radioctl_param_list_add_value(list, RADIOCTL_MAC_ADDR_LEN,
                                          p.value.mac_list.macs[i].mac) != 0) {
            sysprt_err_at(fn, line, nullptr, "Pushing param of type '%s' failed",
                          "RADIOCTL_PARAM_ID_MAC_LIST");
            return;
        }
    }
}

} // namespace

extern "C" {

// Same as radioctl_typeconv_call_args_param_list, but the result code is discarded; callers see
// only the outputs.
void radioctl_typeconv_paramlist(const radioctl_param_list *list, uint32_t *count,
                                 radioctl_rpc_param **params) {
    paramlist_to_rpc(list, count, params);
}

int radioctl_typeconv_call_args_param_list(const radioctl_param_list *list, uint32_t *count,
                                           radioctl_rpc_param **params) {
    return paramlist_to_rpc(list, count, params);
}

// count must be the number of entries actually converted. Only mac_list and role_ids entries own a
// heap buffer, found through the conv of their id. A null params is a no-op.
void radioctl_typeconv_paramlist_release(uint32_t count, radioctl_rpc_param *params) {
    if (!params)
        return;
    for (uint32_t i = 0; i < count; i++) {
        const auto conv = param_width(params[i].id).conv;
        if (conv == Conv::mac_list)
            std::free(params[i].value.mac_list.macs);
        else if (conv == Conv::role_ids)
            std::free(params[i].value.role_list.ids);
    }
    std::free(params);
}

int radioctl_typeconv_role_list(const int32_t *ids, uint32_t size_bytes,
                                radioctl_param_rpc_role_list *out) {
    if (!out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    std::memset(out, 0, sizeof *out);
    // Fewer than 4 bytes gives an empty list and success, even when ids is null.
    const uint32_t n = size_bytes / 4;
    if (!n)
        return 0;
    if (!ids) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    out->ids = static_cast<int32_t *>(std::calloc(n, sizeof(int32_t)));
    if (!out->ids) {
        sysprt_err(nullptr, "Insufficient memory");
        return -ENOMEM;
    }
    std::memcpy(out->ids, ids, static_cast<size_t>(n) * sizeof(int32_t));
    out->ids_count = n;
    return 0;
}

int radioctl_typeconv_mac_acl(const uint8_t *value, uint32_t length,
                              radioctl_param_rpc_mac_access_list *out) {
    if (!out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    // out is zeroed on this path too. mac_acl zeroes it on the others, so out is never left stale.
    if (!value) {
        std::memset(out, 0, sizeof *out);
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    int rc = mac_acl(Value(value, length), out);
    if (rc == -ENOMEM)
        sysprt_err(nullptr, "Insufficient memory");
    else if (rc)
        sysprt_err(nullptr, "MAC list of %u bytes is too short.", length);
    return rc;
}

void radioctl_typeconv_release_mac_acl(radioctl_param_rpc_mac_access_list *acl) {
    if (!acl)
        return;
    // The pointer and count are reset, so a second release frees nothing.
    std::free(acl->macs);
    acl->macs = nullptr;
    acl->macs_count = 0;
}

void radioctl_typeconv_radius_server_param(const radioctl_cfg_radius_server *in,
                                           radioctl_param_rpc_radius_server *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return;
    }
    std::memset(out, 0, sizeof *out);
    out->index = in->index;
    // Only version 4 maps to IPv4; any other version becomes IPv6.
    out->addr.type = in->ip.version == 4 ? RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV4
                                         : RADIOCTL_PARAM_RPC_IP_ADDR_TYPE_IPV6;
    std::memcpy(out->addr.addr, in->ip.addr, sizeof out->addr.addr);
    out->port = in->port;
    out->secret.len = in->secret.len;
    std::memcpy(out->secret.str, in->secret.str, sizeof out->secret.str);
}

int radioctl_typeconv_regain_paramlist(uint32_t count, const radioctl_rpc_param *params,
                                       radioctl_param_list **list) {
    if (!list) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    // An existing list is appended to; a new one is created only when *list is null.
    if (!*list) {
        *list = radioctl_param_list_create();
        if (!*list) {
            sysprt_err(nullptr, "Error creating param_list.");
            return -ENOMEM;
        }
    }
    // A null params with a nonzero count pushes nothing. Push failures are logged inside push_one
    // and the result is still 0.
    for (uint32_t i = 0; params && i < count; i++)
        push_one(params[i], list);
    return 0;
}

radioctl_param_list *
radioctl_typeconv_sync_result_get_param_list(uint32_t count, const radioctl_rpc_param *params) {
    radioctl_param_list *list = nullptr;
    // The result is null only when creating the list fails.
    if (radioctl_typeconv_regain_paramlist(count, params, &list) != 0)
        return nullptr;
    return list;
}

} // extern "C"
