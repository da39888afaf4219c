// Names and numbers as command-line tools and peers hand them in: every parser
// of an enumeration and the frequency parser on the same text.
#include <radioctl/radioctl_str.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// An accepted number must be the value its digits spell; the parse may never wrap.
void check_number(const std::string &text, long long value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return;
    if (std::strtoll(text.c_str(), nullptr, 10) != value)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The parsers see the text up to its first zero byte.
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));
    const char *s = text.c_str();
    int32_t i32 = 0;
    uint8_t u8 = 0;

    if (radioctl_connect_method_from_str(s, &i32)) {
        if (i32 != 1)
            __builtin_trap();
        check_number(text, i32);
    }
    if (radioctl_connect_session_id_from_str(s, &i32)) {
        if (i32 < -3)
            __builtin_trap();
        check_number(text, i32);
    }
    if (radioctl_role_opmode_from_str(s, &u8)) {
        if (u8 < 1 || u8 > 14)
            __builtin_trap();
        check_number(text, u8);
    }
    if (radioctl_simulated_event_type_from_str(s, &u8)) {
        if (u8 < 1 || u8 > 2)
            __builtin_trap();
        check_number(text, u8);
    }
    if (radioctl_enabled_from_str(s, &u8) && u8 > 1)
        __builtin_trap();
    if (radioctl_frequency_from_str(s, &i32)) {
        if (i32 < 0)
            __builtin_trap();
        if (!text.empty())
            check_number(text, i32);
    }
    return 0;
}
