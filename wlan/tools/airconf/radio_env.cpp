// The radio environment report: the radio's own channel, the access points of
// its last scan, the noise floor per channel and the radar events, as typed
// entries of typed parameters in the caller's buffer.
#include <algorithm>
#include <cstring>
#include <new>

#include <radioctl/radioctl_channel.h>

#include <airconf/airconf.h>

#include "engine.h"
#include "le_bytes.h"
#include "maps.h"

using namespace airconf;

namespace {

// Everything produced counts towards the needed size, written or not; since
// that size only grows, once something does not fit nothing after it is written.
class Writer {
public:
    // Builds the radio environment report in a caller buffer of a caller-given size: a header,
    // then one entry for the radio itself, one per scanned access point, one per noise-floor
    // reading and one per radar event. The exported function places a Writer in the context's
    // extra space and writes the self entry from the role details. It then issues the scan,
    // noise-floor and radar requests, whose callbacks find that Writer through the context and
    // append entries. Only after all three does it fill the header's entry count and byte total
    // and report the size needed, which a caller can query first with a null buffer.
    Writer(uint8_t *buffer, uint32_t capacity) : buf_(buffer), capacity_(buffer ? capacity : 0) {}

    // The entry is counted in the header's count even when it is not written, so a short buffer
    // still reports every entry; param_at_ is cleared first so the params of an unwritten entry
    // are only sized.
    void begin(uint8_t type) {
        needed_ += WLAN_RADIO_ENV_ENTRY_HEAD_LEN;
        ++count_;
        param_at_ = kNone;
        if (!fits())
            return;
        entry_at_ = next_entry_;
        buf_[entry_at_] = type;
        param_at_ = entry_at_ + WLAN_RADIO_ENV_ENTRY_HEAD_LEN;
    }

    // The size is added before the check, so sizing continues past the buffer's end; nothing is
    // stored when the entry's head was not written. A null value writes only the two head bytes.
    void param(uint8_t type, uint8_t length, const void *value) {
        needed_ += WLAN_RADIO_ENV_PARAM_HEAD_LEN + length;
        if (param_at_ == kNone || !fits())
            return;
        buf_[param_at_] = type;
        buf_[param_at_ + 1] = length;
        if (value)
            std::memcpy(buf_ + param_at_ + WLAN_RADIO_ENV_PARAM_HEAD_LEN, value, length);
        param_at_ += WLAN_RADIO_ENV_PARAM_HEAD_LEN + length;
    }

    void u8(uint8_t type, uint8_t v) { param(type, 1, &v); }
    void u16(uint8_t type, uint16_t v) {
        uint8_t b[2];
        store_le16(b, v);
        param(type, sizeof b, b);
    }
    void u32(uint8_t type, uint32_t v) {
        uint8_t b[4];
        store_le32(b, v);
        param(type, sizeof b, b);
    }
    void channel(uint8_t c, uint8_t lowest, uint8_t highest) {
        const uint8_t b[3] = {c, lowest, highest};
        param(WLAN_RADIO_ENV_P_CHANNEL, sizeof b, b);
    }

    // next_entry_ moves only when the whole entry fit, so an entry cut short stays out of the
    // header's byte total. Example: the self entry's params take 5+3+6 = 14 bytes, stored as its
    // length, and next_entry_ goes from 14 to 33.
    void end() {
        if (param_at_ == kNone || !fits())
            return;
        store_le32(buf_ + entry_at_ + 1,
                   static_cast<uint32_t>(param_at_ - entry_at_ - WLAN_RADIO_ENV_ENTRY_HEAD_LEN));
        next_entry_ = param_at_;
    }

    // Written whenever the header fits; 0x0000000500000007 gives 7 in the low word and 5 in the
    // high word.
    void scan_time(uint64_t seconds) {
        if (capacity_ < WLAN_RADIO_ENV_HEADER_LEN)
            return;
        store_le32(buf_ + WLAN_RADIO_ENV_SCAN_TIME_LOW_AT, static_cast<uint32_t>(seconds));
        store_le32(buf_ + WLAN_RADIO_ENV_SCAN_TIME_HIGH_AT, static_cast<uint32_t>(seconds >> 32));
    }

    // Runs last, since the count and the byte total of written entries are known only once every
    // callback has run; the total leaves out the header.
    void header() {
        if (capacity_ < WLAN_RADIO_ENV_HEADER_LEN)
            return;
        store_le16(buf_ + WLAN_RADIO_ENV_ENTRY_COUNT_AT, count_);
        store_le32(buf_ + WLAN_RADIO_ENV_ENTRY_BYTES_AT,
                   static_cast<uint32_t>(next_entry_ - WLAN_RADIO_ENV_HEADER_LEN));
    }

    uint64_t needed() const { return needed_; }

private:
    static constexpr uint64_t kNone = ~uint64_t{0};
    bool fits() const { return needed_ <= capacity_; }

    uint8_t *buf_;
    uint64_t capacity_;
    // Both start past the header, so even an empty report needs the header's bytes.
    uint64_t needed_ = WLAN_RADIO_ENV_HEADER_LEN;
    uint64_t next_entry_ = WLAN_RADIO_ENV_HEADER_LEN;
    uint64_t entry_at_ = 0;
    uint64_t param_at_ = kNone;
    uint16_t count_ = 0;
};

// Callbacks get only the context, whose extra space holds the Writer placed there by the exported
// function.
Writer &writer_of(void *context) {
    return *static_cast<Writer *>(static_cast<Context *>(context)->extra);
}

uint8_t band_of_frequency(uint32_t khz) { return map_band(radioctl_frequency_to_radio_band(khz)); }

void write_self(Writer &w, const Context &ctx) {
    w.begin(WLAN_RADIO_ENV_SELF);
    w.channel(static_cast<uint8_t>(ctx.channel_ex.primary),
              static_cast<uint8_t>(ctx.channel_ex.lowest),
              static_cast<uint8_t>(ctx.channel_ex.highest));
    // A configured band that maps to no band falls back to the band of the primary frequency, e.g.
    // band 3 with primary 2422000 gives 2.4 GHz.
    uint8_t band = map_band(ctx.band);
    if (band == WLAN_BAND_NONE && ctx.channel_info.primary)
        band = band_of_frequency(ctx.channel_info.primary);
    w.u8(WLAN_RADIO_ENV_P_BAND, band);
    w.u32(WLAN_RADIO_ENV_P_MODE, ctx.wlan_mode);
    w.end();
}

void write_ap(Writer &w, const radioctl_scan_entry &e) {
    w.begin(WLAN_RADIO_ENV_AP);
    // The length byte comes from the daemon; the SSID field holds 32 bytes.
    uint8_t ssid[RADIOCTL_SSID_MAX + 1] = {};
    // The zeroed copy is one byte longer than n, so a zero always follows: length byte 200 gives
    // 33 bytes, length 0 gives one zero byte.
    uint8_t n = std::min<uint8_t>(e.ssid.len, RADIOCTL_SSID_MAX);
    std::memcpy(ssid, e.ssid.ssid, n);
    w.param(WLAN_RADIO_ENV_P_SSID, static_cast<uint8_t>(n + 1), ssid);
    // The signed dBm is kept as its low byte, so -60 becomes 196.
    uint8_t rssi = static_cast<uint8_t>(e.rssi);
    w.u8(WLAN_RADIO_ENV_P_RSSI, rssi);
    w.u8(WLAN_RADIO_ENV_P_QUALITY, rssi_quality(rssi));
    w.u16(WLAN_RADIO_ENV_P_FREQ, static_cast<uint16_t>(e.channel.primary / 1000));
    ChannelSpan span = channel_span(e.channel);
    w.channel(span.channel, span.lowest, span.highest);
    w.u8(WLAN_RADIO_ENV_P_BAND, band_of_frequency(e.channel.primary));
    w.u32(WLAN_RADIO_ENV_P_MODE, e.wlan_mode);
    w.u32(WLAN_RADIO_ENV_P_AGE, 0);
    w.u32(WLAN_RADIO_ENV_P_CAPS, map_capabilities(e.capabilities));
    w.param(WLAN_RADIO_ENV_P_MAC, RADIOCTL_MAC_ADDR_LEN, e.bssid);
    w.end();
}

void on_scan(radioctl_handle *, void *context, radioctl_status_t status,
             const radioctl_scan_table *scan) {
    if (status == RADIOCTL_STATUS_SUCCESS && scan) {
        Writer &w = writer_of(context);
        w.scan_time(scan->last_scan_time);
        for (uint32_t i = 0; scan->entries && i < scan->count; ++i)
            write_ap(w, scan->entries[i]);
    }
    // The status is recorded in every case, failure and a null table included.
    set_status(status);
}

void on_noise_floor(radioctl_handle *, void *context, radioctl_status_t status,
                    const radioctl_noisefloor_table *nf) {
    if (status == RADIOCTL_STATUS_SUCCESS && nf) {
        Writer &w = writer_of(context);
        for (uint32_t i = 0; nf->entries && i < nf->count; ++i) {
            const radioctl_noisefloor_entry &e = nf->entries[i];
            auto c = static_cast<uint8_t>(radioctl_frequency_to_channel(e.frequency));
            w.begin(WLAN_RADIO_ENV_RADIO);
            w.channel(c, c, c);
            w.u8(WLAN_RADIO_ENV_P_BAND, band_of_frequency(e.frequency));
            // Stored as the 16-bit two's complement of the signed dBm.
            w.u16(WLAN_RADIO_ENV_P_NOISE,
                  static_cast<uint16_t>(static_cast<int16_t>(radioctl_anpi_val_to_dBm(e.anpi))));
            w.end();
        }
    }
    set_status(status);
}

void on_radar(radioctl_handle *, void *context, radioctl_status_t status,
              const radioctl_radar_event_table *radar) {
    if (status == RADIOCTL_STATUS_SUCCESS && radar) {
        Writer &w = writer_of(context);
        for (uint32_t i = 0; radar->entries && i < radar->count; ++i) {
            const radioctl_radar_event_entry &e = radar->entries[i];
            auto c = static_cast<uint8_t>(radioctl_frequency_to_channel(e.frequency));
            w.begin(WLAN_RADIO_ENV_RADAR);
            w.channel(c, c, c);
            w.u32(WLAN_RADIO_ENV_P_BLOCKED, e.blocked_ms);
            w.end();
        }
    }
    set_status(status);
}

} // namespace

// Returns 1 on a null size or a failed connection, context, role lookup or scan. Otherwise it sets
// *size to the needed size, capped at UINT32_MAX, and returns 4 if that exceeds the buffer given,
// else 0.
extern "C" int wlan_airconfutil_get_radio_env(const char *pattern, void *buffer, uint32_t *size) {
    if (!size)
        return 1;
    if (buffer && *size)
        std::memset(buffer, 0, *size);
    if (ensure_connection() != 0)
        return 1;
    // Without a buffer nothing fits, whatever size came with it.
    const uint32_t given = buffer ? *size : 0;
    void *extra = nullptr;
    Context *ctx = create_context(pattern, nullptr, sizeof(Writer), nullptr, &extra);
    if (!ctx)
        return 1;
    Writer &w = *new (extra) Writer(static_cast<uint8_t *>(buffer), given);
    if (find_role(ctx) != 0 || fetch_role_details(ctx) != 0) {
        destroy_context(ctx);
        return 1;
    }
    write_self(w, *ctx);
    int r = radioctl_env_get_scan(handle(), ctx, ctx->radio_id, on_scan, &ctx->request_id);
    // Only a failed scan ends the report; the noise-floor and radar results are not checked, so
    // their failure only leaves their entries out.
    if (finish_request(r, &ctx->request_id) != 0) {
        destroy_context(ctx);
        return 1;
    }
    r = radioctl_env_get_nf_scan(handle(), ctx, ctx->radio_id, on_noise_floor, &ctx->request_id);
    finish_request(r, &ctx->request_id);
    r = radioctl_env_get_radar_events(handle(), ctx, on_radar, &ctx->request_id);
    finish_request(r, &ctx->request_id);
    w.header();
    uint64_t needed = w.needed();
    *size = static_cast<uint32_t>(std::min<uint64_t>(needed, UINT32_MAX));
    destroy_context(ctx);
    // Example: a null buffer makes given 0, so a full report of 125 bytes returns 4 with *size set
    // to 125.
    return given < needed ? 4 : 0;
}
