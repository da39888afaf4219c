// Which value the parameter union carries for each parameter id.
#pragma once

#include <array>
#include <cstdint>

namespace radioctl_xdr {

enum class Kind : uint8_t {
    none, // not carried: the record is refused
    role_list,
    u8,
    u16,
    i16,
    u32,
    i32,
    u64,
    channel_ex,
    key_value,
    str8,
    str16,
    mac_list,
    mac,
    wps_password,
    uuid,
    radius,
    mimo,
    channel_info,
};

inline constexpr uint32_t param_id_max = 134;

inline constexpr auto param_kinds = [] {
    std::array<Kind, param_id_max + 1> k{};
    auto set = [&k](Kind kind, std::initializer_list<uint32_t> ids) {
        for (auto id : ids)
            k[id] = kind;
    };
    set(Kind::role_list, {3});
    set(Kind::u8, {5,  6,  7,  12, 13, 14, 15, 16, 21, 22, 27, 28, 34, 35, 36, 41,
                   44, 49, 51, 53, 68, 69, 70, 71, 80, 84, 93, 94, 95});
    set(Kind::u32, {8,  10, 39, 40, 42, 43, 54, 55, 56, 57, 58, 65,
                    66, 67, 77, 83, 87, 88, 89, 90, 91, 92, 134});
    set(Kind::u16, {9, 26, 32, 33, 37, 50, 132});
    set(Kind::i32, {25, 38, 133});
    set(Kind::i16, {45});
    set(Kind::u64, {48});
    set(Kind::channel_ex, {11});
    set(Kind::key_value, {17});
    set(Kind::str8, {19, 24, 29, 63, 73, 74, 75, 76});
    set(Kind::str16, {60, 61, 64, 72, 78, 79});
    set(Kind::mac_list, {20});
    set(Kind::mac, {23, 47, 62, 125});
    set(Kind::wps_password, {30});
    set(Kind::uuid, {31});
    set(Kind::radius, {81, 82});
    set(Kind::mimo, {86});
    set(Kind::channel_info, {129});
    return k;
}();

constexpr Kind param_kind(uint32_t id)
{
    return id <= param_id_max ? param_kinds[id] : Kind::none;
}

} // namespace radioctl_xdr
