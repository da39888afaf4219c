// Walks the entries up to the header's entry-byte count, but never past the
// buffer, and every parameter within its entry; values shorter than their type
// read as zero beyond their length.
#include "radio_env_print.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include <airconf/airconf.h>

#include "le_bytes.h"

namespace airconfutil {
namespace {

using airconf::load_le32;

// Indexed directly by the entry type byte. The range check in print_radio_env must keep every type
// inside this table.
constexpr const char *kEntryNames[] = {"",   "SELF",  "AP",    "CLIENT",    "MICROWAVE",
                                       "TV", "RADAR", "RADIO", "BLUETOOTH", "UNSPECIFIC"};

struct CapName {
    uint32_t bit;
    const char *name;
};

// Checked in this order. Each set bit prints its name, and the names carry their own trailing
// spaces.
constexpr CapName kCapNames[] = {
    {WLAN_CAP_WPA, "WPA "},         {WLAN_CAP_WPA2, "WPA2 "},      {WLAN_CAP_WME, "WME "},
    {WLAN_CAP_WPS, "WPS "},         {WLAN_CAP_QCA, "QCA "},        {WLAN_CAP_VEK, "VEK "},
    {WLAN_CAP_VEKWDS2, "VEKWDS2 "}, {WLAN_CAP_PRIV, "PRIV "},      {WLAN_CAP_STBC, "STBC "},
    {WLAN_CAP_TXBF, "TXBF "},       {WLAN_CAP_LDPC, "LDPC "},      {WLAN_CAP_MUMIMO, "MUMIMO "},
    {WLAN_CAP_RRM, "RRM "},         {WLAN_CAP_FBT, "FBT "},        {WLAN_CAP_BTM, "BTM "},
    {WLAN_CAP_256QAM, "256QAM "},   {WLAN_CAP_1024QAM, "1024QAM"}, {WLAN_CAP_WPA3, "WPA3 "},
};

// A parameter's value: bytes past its length read as zero.
class Value {
public:
    Value(const uint8_t *v, std::size_t len) : v_(v), len_(len) {}
    // Reads beyond len return 0. For a two-byte value {0x34, 0x12}, u32() gives 0x1234.
    uint8_t at(std::size_t i) const { return i < len_ ? v_[i] : 0; }
    uint16_t u16() const { return static_cast<uint16_t>(at(0) | (at(1) << 8)); }
    uint32_t u32() const {
        return static_cast<uint32_t>(at(0)) | (static_cast<uint32_t>(at(1)) << 8) |
               (static_cast<uint32_t>(at(2)) << 16) | (static_cast<uint32_t>(at(3)) << 24);
    }
    const uint8_t *data() const { return v_; }
    std::size_t size() const { return len_; }

private:
    const uint8_t *v_;
    std::size_t len_;
};

// Splits milliseconds into hours.minutes.seconds:milliseconds: 3723004 gives 01.02.03:004. Hours
// are not wrapped.
void print_time(std::FILE *out, const char *label, uint32_t ms) {
    std::fprintf(out, "  %s: %02u.%02u.%02u:%03u\n", label, ms / 3600000u, ms / 60000u % 60u,
                 ms / 1000u % 60u, ms % 1000u);
}

void print_raw(std::FILE *out, const Value &v) {
    // The first byte is printed alone before the dump.
    std::fprintf(out, "  ???????: %d\n", v.at(0));
    // The dump runs in rows of 16 bytes, each with hex and a character column. A short last row is
    // padded with three spaces per missing byte so the columns stay aligned.
    for (std::size_t line = 0; line < v.size(); line += 16) {
        char hex[16 * 3 + 1] = {};
        char chars[16 + 1] = {};
        std::size_t n = std::min<std::size_t>(16, v.size() - line);
        for (std::size_t i = 0; i < 16; ++i) {
            if (i < n) {
                uint8_t b = v.data()[line + i];
                // Size 4 holds "xx " and its NUL. The next byte's write overwrites that NUL, and
                // the buffer's final byte stays zero.
                std::snprintf(hex + 3 * i, 4, "%02x ", b);
                // Only bytes from 64 to 126 appear as themselves; all others show as '.'.
                chars[i] = b >= 64 && b <= 126 ? static_cast<char>(b) : '.';
            } else {
                std::memcpy(hex + 3 * i, "   ", 3);
            }
        }
        std::fprintf(out, "%s0x%p: %s %s\n", "    ", static_cast<const void *>(v.data() + line),
                     hex, chars);
    }
}

// One parameter; false when its type is unknown (the walk stops).
bool print_param(std::FILE *out, uint8_t type, const Value &v) {
    switch (type) {
    case WLAN_RADIO_ENV_P_SSID: {
        // The SSID stops at the first NUL or at the value's length, whichever comes first, so an
        // unterminated value is never read past.
        auto n = static_cast<int>(strnlen(reinterpret_cast<const char *>(v.data()), v.size()));
        std::fprintf(out, "  SSID   : '%.*s'\n", n, reinterpret_cast<const char *>(v.data()));
        return true;
    }
    case WLAN_RADIO_ENV_P_RSSI:
        // The byte is read as signed: 0xC4 prints as -60 dBm.
        std::fprintf(out, "  RSSI   : %d dBm\n", static_cast<int8_t>(v.at(0)));
        return true;
    case WLAN_RADIO_ENV_P_MAC:
        std::fprintf(out, "  MAC    : %02x:%02x:%02x:%02x:%02x:%02x\n", v.at(0), v.at(1), v.at(2),
                     v.at(3), v.at(4), v.at(5));
        return true;
    case WLAN_RADIO_ENV_P_MODE: {
        uint8_t m = v.at(0);
        std::fprintf(out, "  Mode   : 11%s%s%s%s%s%s%s (0x%0x)\n", m & 0x1 ? "a" : "",
                     m & 0x2 ? "b" : "", m & 0x4 ? "g" : "", m & 0x8 ? "n" : "",
                     m & 0x10 ? "ac" : "", m & 0x20 ? "ax" : "", m & 0x40 ? "be" : "", m);
        return true;
    }
    case WLAN_RADIO_ENV_P_CHANNEL:
        std::fprintf(out, "  Channel: %d [%d,%d]\n", v.at(0), v.at(1), v.at(2));
        return true;
    case WLAN_RADIO_ENV_P_AGE: print_time(out, "Age    ", v.u32()); return true;
    case WLAN_RADIO_ENV_P_BLOCKED: print_time(out, "Blocked", v.u32()); return true;
    case WLAN_RADIO_ENV_P_BAND:
        // Any byte other than the 2.4 GHz constant is shown as 5.0 GHz.
        std::fprintf(out, "  Band   : %s\n", v.at(0) == WLAN_BAND_2_4GHZ ? "2.4 GHz" : "5.0 GHz");
        return true;
    case WLAN_RADIO_ENV_P_CAPS: {
        uint32_t caps = v.u32();
        std::fprintf(out, "  Caps   : ");
        for (const CapName &c : kCapNames)
            std::fprintf(out, "%s", caps & c.bit ? c.name : "");
        std::fprintf(out, "(0x%04x)\n", caps);
        return true;
    }
    case WLAN_RADIO_ENV_P_FREQ: std::fprintf(out, "  Freq.  : %d MHz\n", v.u16()); return true;
    case WLAN_RADIO_ENV_P_QUALITY: std::fprintf(out, "  Quality: %d\n", v.at(0)); return true;
    case WLAN_RADIO_ENV_P_NOISE: {
        // The noise value is a signed 16-bit little-endian number. Exactly -50 gets the
        // calibration note.
        int noise = static_cast<int16_t>(v.u16());
        std::fprintf(out, "  Noise  : %d%s\n", noise,
                     noise == -50 ? " (perhaps NF calibration did not complete)" : "");
        return true;
    }
    case WLAN_RADIO_ENV_P_UNKNOWN: print_raw(out, v); return true;
    default: std::fprintf(out, "  Param: %d (INVALID). Quit evaluation.\n", type); return false;
    }
}

} // namespace

void print_radio_env(std::FILE *out, const uint8_t *buffer, std::size_t size) {
    // A null buffer or a buffer shorter than its header prints nothing, not even the trailing-rest
    // message.
    if (!buffer || size < WLAN_RADIO_ENV_HEADER_LEN)
        return;
    // Where the header says the entries end, and how far the buffer really goes.
    const uint64_t entries_end =
        WLAN_RADIO_ENV_HEADER_LEN + uint64_t{load_le32(buffer + WLAN_RADIO_ENV_ENTRY_BYTES_AT)};
    const std::size_t end = static_cast<std::size_t>(std::min<uint64_t>(entries_end, size));
    std::size_t pos = WLAN_RADIO_ENV_HEADER_LEN;
    while (pos < end) {
        uint8_t type = buffer[pos];
        // Rejecting the type before indexing keeps kEntryNames from being read out of range.
        if (type < WLAN_RADIO_ENV_SELF || type > WLAN_RADIO_ENV_UNSPECIFIC) {
            std::fprintf(out, "ERR: Radio Type = %d (INVALID). Quit evaluation.\n", type);
            break;
        }
        std::fprintf(out, "Radio Type = %d (%s)\n", type, kEntryNames[type]);
        // An entry head that does not fit in what remains ends the walk before its length field is
        // read.
        if (end - pos < WLAN_RADIO_ENV_ENTRY_HEAD_LEN) {
            std::fprintf(out, "ERR: Parameter size is not zero. Quit evaluation.\n");
            break;
        }
        // The entry as it claims to be, and the part of it that is really there.
        const uint64_t claimed_end =
            pos + WLAN_RADIO_ENV_ENTRY_HEAD_LEN + uint64_t{load_le32(buffer + pos + 1)};
        const std::size_t limit = static_cast<std::size_t>(std::min<uint64_t>(claimed_end, end));
        std::size_t p = pos + WLAN_RADIO_ENV_ENTRY_HEAD_LEN;
        bool stop = false;
        while (p < claimed_end) {
            // Both tests are written as subtractions from limit, so neither can overflow. A
            // parameter whose head or value would cross limit stops the entry, and a truncated
            // entry then fails the p != claimed_end test.
            if (limit - p < WLAN_RADIO_ENV_PARAM_HEAD_LEN ||
                buffer[p + 1] > limit - p - WLAN_RADIO_ENV_PARAM_HEAD_LEN)
                break;
            uint8_t ptype = buffer[p];
            uint8_t plen = buffer[p + 1];
            if (!print_param(out, ptype, Value(buffer + p + WLAN_RADIO_ENV_PARAM_HEAD_LEN, plen))) {
                stop = true;
                break;
            }
            p += WLAN_RADIO_ENV_PARAM_HEAD_LEN + plen;
        }
        if (stop)
            break;
        // Parameters must fill the entry exactly. Stopping short because of truncation is reported
        // the same way.
        if (p != claimed_end) {
            std::fprintf(out, "ERR: Parameter size is not zero. Quit evaluation.\n");
            break;
        }
        pos = p;
    }
    // This also fires after any early stop, or when the header claims more entry bytes than the
    // buffer holds.
    if (pos != entries_end)
        std::fprintf(out, "ERR: There is a rest in the radio src buffer.\n");
}

} // namespace airconfutil
