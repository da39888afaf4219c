// Parameter values as the client library's lists hold them: packed,
// little-endian, and read only inside their own length.
#pragma once

#include <cstdint>

#include "param_kinds.h"

namespace radioctl_priv {

class Value {
public:
    Value(const uint8_t *data, uint32_t len) : data_(data), len_(len) {}
    uint32_t size() const { return len_; }
    const uint8_t *data() const { return data_; }
    // The readers assume the caller checked the width with has().
    bool has(uint32_t n) const { return len_ >= n; }
    uint8_t u8(uint32_t at) const { return data_[at]; }
    uint16_t u16(uint32_t at) const {
        return static_cast<uint16_t>(data_[at] | data_[at + 1] << 8);
    }
    uint32_t u32(uint32_t at) const {
        return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
    }
    uint64_t u64(uint32_t at) const {
        return static_cast<uint64_t>(u32(at)) | static_cast<uint64_t>(u32(at + 4)) << 32;
    }

private:
    const uint8_t *data_;
    uint32_t len_;
};

// How a value crosses into the RPC union and back: the public bytes read and
// the bytes pushed when a list is rebuilt.
enum class Conv : uint8_t {
    none, // not carried by the union
    role_ids,
    u8,
    u8_to_u32,
    u16,
    u32,
    i16_to_i32,
    i32_to_u64,
    mimo,
    channel_ex,
    channel_info,
    key,
    str8,
    str16,
    mac,
    wps_password,
    uuid,
    mac_list,
    radius,
};

struct Width {
    Conv conv;
    uint16_t read; // bytes the public value must hold (a MAC list: its head)
    uint16_t push; // bytes of the rebuilt value (a MAC list: its first value)
};

// Packed public layouts.
inline constexpr uint16_t kMacListHead = 6; // enabled, type, unaligned u32 count
inline constexpr uint16_t kRadiusLen = 154;

constexpr Width param_width(uint32_t id) {
    using radioctl_xdr::Kind;
    switch (id) {
    case RADIOCTL_PARAM_ID_RSSI: return {Conv::i16_to_i32, 2, 4};
    case RADIOCTL_PARAM_ID_FEATURES: return {Conv::i32_to_u64, 4, 8};
    case RADIOCTL_PARAM_ID_VENUE_TYPE:
    case RADIOCTL_PARAM_ID_VENUE_GROUP:
    case RADIOCTL_PARAM_ID_ACCESS_NETWORK_TYPE:
    case RADIOCTL_PARAM_ID_IPADDR_TYPE_AVAILIBILITY:
    case RADIOCTL_PARAM_ID_AUTO_UPDATE: return {Conv::u8_to_u32, 1, 4};
    default: break;
    }
    switch (radioctl_xdr::param_kind(id)) {
    case Kind::role_list: return {Conv::role_ids, 0, 0};
    case Kind::u8: return {Conv::u8, 1, 1};
    case Kind::u16:
    case Kind::i16: return {Conv::u16, 2, 2};
    case Kind::u32:
    case Kind::i32: return {Conv::u32, 4, 4};
    case Kind::u64: return {Conv::i32_to_u64, 4, 8};
    case Kind::mimo: return {Conv::mimo, 2, 2};
    case Kind::channel_ex: return {Conv::channel_ex, 12, 12};
    case Kind::channel_info: return {Conv::channel_info, 12, 12};
    case Kind::key_value: return {Conv::key, 66, 66};
    case Kind::str8: return {Conv::str8, 34, 34};
    case Kind::str16: return {Conv::str16, 132, 132};
    case Kind::mac: return {Conv::mac, 6, 6};
    case Kind::wps_password: return {Conv::wps_password, 66, 66};
    case Kind::uuid: return {Conv::uuid, 16, 16};
    case Kind::mac_list: return {Conv::mac_list, kMacListHead, 12};
    case Kind::radius: return {Conv::radius, kRadiusLen, kRadiusLen};
    case Kind::none: break;
    }
    return {Conv::none, 0, 0};
}

} // namespace radioctl_priv
