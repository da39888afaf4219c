// Containers, hash-map keys, address, MAC and SSID helpers and the clock.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <radiodcommon/sysprt.h>
#include <radioctl/radioctl_channel.h>

#include "radioctl/radioctl_priv.h"

namespace {

// A counted container of n zeroed entries (none for 0), or NULL with nothing left.
template <typename T>
T *create_counted(uint32_t count) {
    // T needs entries and count members. The container is zeroed, so count and entries read 0 and
    // null until they are set.
    auto *c = static_cast<T *>(std::calloc(1, sizeof(T)));
    if (!c) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    if (count) {
        // decltype takes the element type of whichever container T is, so one template serves
        // every counted type.
        c->entries = static_cast<decltype(c->entries)>(std::calloc(count, sizeof *c->entries));
        if (!c->entries) {
            sysprt_err(nullptr, "Insufficient memory");
            // The container is freed when the entry array fails, so the caller gets either a whole
            // object or null.
            std::free(c);
            return nullptr;
        }
    }
    // A count of 0 leaves entries null and count 0, which is a valid empty container.
    c->count = count;
    return c;
}

template <typename T>
void free_counted(T *c) {
    if (!c)
        return;
    std::free(c->entries);
    std::free(c);
}

} // namespace

extern "C" {

radioctl_hal_configuration *radioctl_hal_configuration_create(uint32_t count) {
    return create_counted<radioctl_hal_configuration>(count);
}
void radioctl_hal_configuration_free(radioctl_hal_configuration *c) { free_counted(c); }
radioctl_hal_radio_info *radioctl_hal_radio_info_create(uint32_t count) {
    return create_counted<radioctl_hal_radio_info>(count);
}
void radioctl_hal_radio_info_free(radioctl_hal_radio_info *r) { free_counted(r); }
radioctl_hal_role_info *radioctl_hal_role_info_create(uint32_t count) {
    return create_counted<radioctl_hal_role_info>(count);
}
void radioctl_hal_role_info_free(radioctl_hal_role_info *r) { free_counted(r); }

radioctl_channel_weight_list *radioctl_priv_create_channel_weight_list(uint32_t count) {
    return create_counted<radioctl_channel_weight_list>(count);
}

radioctl_channel_weight_list *
radioctl_priv_get_prepared_channel_weight_list(const radioctl_channel_list *frequencies) {
    // A null list, or a nonzero count with null entries, returns null.
    if (!frequencies || (frequencies->count && !frequencies->entries))
        return nullptr;
    radioctl_channel_weight_list *l = radioctl_priv_create_channel_weight_list(frequencies->count);
    if (!l)
        return nullptr;
    // Each entry takes the channel number of the frequency at the same index, so the weight list
    // keeps the input order.
    for (uint32_t i = 0; i < l->count; i++)
        l->entries[i].channel = radioctl_frequency_to_channel(frequencies->entries[i].frequency);
    // Weights start at the default. A later reset restores them without touching the channels.
    radioctl_priv_reset_channel_weight_list(l);
    return l;
}

void radioctl_priv_reset_channel_weight_list(radioctl_channel_weight_list *list) {
    // A null list or null entries are ignored.
    for (uint32_t i = 0; list && list->entries && i < list->count; i++)
        list->entries[i].weight = RADIOCTL_CHANNEL_WEIGHT_DEFAULT;
}

void radioctl_priv_free_channel_weight_list(radioctl_channel_weight_list *list) {
    free_counted(list);
}
void radioctl_free_disconnected_clients_table(radioctl_mac_table *t) { free_counted(t); }

void radioctl_free_station_history(radioctl_priv_station_history *h) { free_counted(h); }

// Does nothing with its argument.
void radioctl_dump_scan_results(const radioctl_scan_table *) {}

radioctl_mcs_count_tables *radioctl_create_mcs_count_tables(uint32_t count1, uint32_t count2) {
    auto *t =
        static_cast<radioctl_mcs_count_tables *>(std::calloc(1, sizeof(radioctl_mcs_count_tables)));
    if (!t)
        return nullptr;
    // A count of 0 leaves its array null.
    t->counters1 =
        count1 ? static_cast<uint32_t *>(std::calloc(count1, sizeof(uint32_t))) : nullptr;
    t->counters2 =
        count2 ? static_cast<uint32_t *>(std::calloc(count2, sizeof(uint32_t))) : nullptr;
    // A partial success is undone through the free routine, which accepts null arrays, so nothing
    // is left allocated.
    if ((count1 && !t->counters1) || (count2 && !t->counters2)) {
        radioctl_free_mcs_count_tables(t);
        return nullptr;
    }
    t->count1 = count1;
    t->count2 = count2;
    return t;
}

void radioctl_free_mcs_count_tables(radioctl_mcs_count_tables *t) {
    if (!t)
        return;
    std::free(t->counters1);
    std::free(t->counters2);
    std::free(t);
}

void dump_client_list(const radioctl_station_table *t) {
    for (uint32_t i = 0; t && t->entries && i < t->count; i++) {
        const radioctl_station_entry &s = t->entries[i];
        sysprt_inf(
            nullptr, "Assoclist: Station %02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX, sm_state: %d",
            s.mac[0], s.mac[1], s.mac[2], s.mac[3], s.mac[4], s.mac[5], static_cast<int>(s.state));
    }
}

radioctl_hw_infos *radioctl_create_hw_infos(uint32_t h1, uint32_t h2, uint32_t h3,
                                            uint32_t entry_count, uint32_t h5, uint32_t h6,
                                            uint32_t word_count) {
    // Header words are stored by position, and the entry and word arrays start zeroed.
    auto *h = static_cast<radioctl_hw_infos *>(std::calloc(1, sizeof(radioctl_hw_infos)));
    if (!h) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    h->header[0] = h1;
    h->header[1] = h2;
    h->header[2] = h3;
    h->header[4] = h5;
    h->header[5] = h6;
    if (entry_count)
        h->entries = static_cast<radioctl_hw_info_entry *>(
            std::calloc(entry_count, sizeof(radioctl_hw_info_entry)));
    if (word_count)
        h->words = static_cast<uint32_t *>(std::calloc(word_count, sizeof(uint32_t)));
    if ((entry_count && !h->entries) || (word_count && !h->words)) {
        sysprt_err(nullptr, "Insufficient memory");
        // The entry array is zeroed, so the free routine finds null buffers and releases only the
        // arrays.
        radioctl_free_hw_infos(h);
        return nullptr;
    }
    h->entry_count = entry_count;
    h->word_count = word_count;
    return h;
}

void radioctl_free_hw_infos(radioctl_hw_infos *h) {
    if (!h)
        return;
    // Each entry can own a buffer, which is freed before the array that holds it.
    for (uint32_t i = 0; h->entries && i < h->entry_count; i++)
        std::free(h->entries[i].buffer);
    std::free(h->entries);
    std::free(h->words);
    std::free(h);
}

// Only the exact widths 20, 40, 80, 160 and 320 map; any other value, such as 60 or 0, gives
// RADIOCTL_CHANNEL_WIDTH_INVALID.
radioctl_channel_width radioctl_map_channel_width(uint32_t mhz) {
    switch (mhz) {
    case 20: return RADIOCTL_CHANNEL_WIDTH_20;
    case 40: return RADIOCTL_CHANNEL_WIDTH_40;
    case 80: return RADIOCTL_CHANNEL_WIDTH_80;
    case 160: return RADIOCTL_CHANNEL_WIDTH_160;
    case 320: return RADIOCTL_CHANNEL_WIDTH_320;
    default: return RADIOCTL_CHANNEL_WIDTH_INVALID;
    }
}

// Every byte counts and each moves every bit of the hash: a station chooses
// its address over the air, and addresses alike but for a few bytes must not
// pile up in one bucket. The hash lives in memory only.
uint32_t radioctl_hash_mac(const void *mac) {
    if (!mac)
        return 0;
    // Packs the six bytes, byte 0 lowest, into a 48-bit value. It then applies the 64-bit
    // MurmurHash3 finalizer steps and keeps the low 32 bits.
    const auto *m = static_cast<const uint8_t *>(mac);
    uint64_t v = 0;
    for (int i = 5; i >= 0; --i)
        v = v << 8 | m[i];
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ull;
    v ^= v >> 33;
    return static_cast<uint32_t>(v);
}

uint32_t radioctl_hash_param(const void *key) {
    uint32_t v = 0;
    // The key's first four bytes in host order; a null key hashes to 0.
    if (key)
        std::memcpy(&v, key, sizeof v);
    return v;
}

uint32_t radioctl_hash_channel(const void *channel) {
    uint32_t c = radioctl_hash_param(channel);
    // Example: 6 stays 6, 36 becomes 36/4 + 5 = 14 (just past the 0 to 13 kept as they are), 100
    // becomes 25, and 165 becomes 41.
    if (c < 14)
        return c;
    return c <= 64 ? c / 4 + 5 : c / 4;
}

uint32_t radioctl_hash_fd(const void *fd) {
    int v = 0;
    // A null pointer hashes to 0, the same as descriptor 0.
    if (fd)
        std::memcpy(&v, fd, sizeof v);
    return static_cast<uint32_t>(v);
}

// These sizes match what the hash functions read: four bytes for channels, the MAC length for
// addresses, and an int for descriptors.
uint32_t radioctl_get_channel_key_size(void) { return sizeof(uint32_t); }
uint32_t radioctl_get_mac_key_size(void) { return RADIOCTL_MAC_ADDR_LEN; }
uint32_t radioctl_get_fd_key_size(void) { return sizeof(int); }

char *radioctl_addr_to_str(const radioctl_ip_addr *ip) {
    if (!ip)
        return nullptr;
    int family = 0;
    if (ip->version == 4)
        family = AF_INET;
    else if (ip->version == 6)
        family = AF_INET6;
    else {
        sysprt_err(nullptr, "'%d' is an invalid ip version.", ip->version);
        return nullptr;
    }
    // INET6_ADDRSTRLEN also fits any IPv4 text. The caller frees the returned string with free.
    auto *text = static_cast<char *>(std::malloc(INET6_ADDRSTRLEN));
    if (!text) {
        sysprt_err(nullptr, "Not enough memory for allocating ip address string");
        return nullptr;
    }
    if (!inet_ntop(family, ip->addr, text, INET6_ADDRSTRLEN)) {
        sysprt_err(nullptr, "cannot convert ip address, reason: %s", std::strerror(errno));
        std::free(text);
        return nullptr;
    }
    return text;
}

int is_valid_MAC(const uint8_t *mac) {
    if (!mac)
        return 0;
    static constexpr uint8_t zero[RADIOCTL_MAC_ADDR_LEN] = {};
    // Any nonzero byte among the first five makes the address valid. If all five are zero, the
    // last byte decides: 00:00:00:00:00:00 and 00:00:00:00:00:FF are rejected, while
    // 00:00:00:00:00:01 is accepted.
    if (std::memcmp(mac, zero, 5) != 0)
        return 1;
    return mac[5] != 0 && mac[5] != 0xFF;
}

// Null on either side is logged and reported as unequal.
int ssid_equal(const radioctl_ssid *left, const radioctl_ssid *right) {
    if (!left) {
        sysprt_err(nullptr, "left is NULL");
        return 0;
    }
    if (!right) {
        sysprt_err(nullptr, "right is NULL");
        return 0;
    }
    if (left->len != right->len)
        return 0;
    // A length beyond the field compares the whole field.
    size_t n = left->len < sizeof left->ssid ? left->len : sizeof left->ssid;
    return std::memcmp(left->ssid, right->ssid, n) == 0;
}

// Null, zero length, or a NUL first byte all count as empty, so an SSID of length 3 that starts
// with 0 is empty.
int ssid_empty(const radioctl_ssid *ssid) { return !ssid || ssid->len == 0 || ssid->ssid[0] == 0; }

int64_t radioctl_uptime_get(void) {
    struct timespec ts {};
    // Returns INT64_MAX when the monotonic clock cannot be read.
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return INT64_MAX;
    // Milliseconds: 5 s and 250,000,000 ns give 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t radioctl_channel_info_to_channel(const radioctl_channel_info *ci) {
    // Null input gives channel 0 here and RADIOCTL_RADIO_BAND_NONE in the band variant below.
    return ci ? radioctl_frequency_to_channel(ci->primary) : 0;
}

radioctl_radio_band radioctl_channel_info_to_radio_band(const radioctl_channel_info *ci) {
    return ci ? radioctl_frequency_to_radio_band(ci->primary) : RADIOCTL_RADIO_BAND_NONE;
}

} // extern "C"
