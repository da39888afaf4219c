// Tables with fixed entries: radio environment, stations and steering.
#include <radioctl/radioctl_tables.h>
#include <vekcsock/slab.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

#include "log.h"

namespace radioctl {
namespace {

// Each tag is passed both as the slab allocation tag and as the log tag. The three tags group the
// tables into radio environment, station and steering.
constexpr const char *kRadioEnv = "radioctl_types_radio_env";
constexpr const char *kSta = "radioctl_types_sta";
constexpr const char *kSteering = "radioctl_types_steering";

// Adds the caller's source line to every error log, so a log names the line that failed and not
// this macro.
#define FT_LOG(tag, function, ...) log_error(tag, function, __LINE__, __VA_ARGS__)

// Gives the element type of a table's entries pointer. create_table and clone_table can then size
// allocations from the table type alone. Any T used here needs an entries pointer and a count
// field.
template <typename T>
using EntryOf = std::remove_pointer_t<decltype(T::entries)>;

// Table record and n zeroed entries; nothing is left allocated on failure.
template <typename T>
T *create_table(uint32_t n, const char *tag, const char *function) {
    // The record is zeroed, so with n == 0 it comes back with null entries, count 0 and every
    // header field at zero.
    auto *t = static_cast<T *>(slab_dcalloc(1, sizeof(T), tag, __LINE__));
    if (!t) {
        FT_LOG(tag, function, kNoMemory);
        return nullptr;
    }
    if (n > 0) {
        t->entries = static_cast<EntryOf<T> *>(slab_dcalloc(n, sizeof(EntryOf<T>), tag, __LINE__));
        if (!t->entries) {
            FT_LOG(tag, function, kNoMemory);
            // Freeing the record when the array fails means a caller never receives a table whose
            // count has no array behind it.
            slab_cbcontext_free(t);
            return nullptr;
        }
        // count is set only after the array exists, so count > 0 always comes with an array.
        t->count = n;
    }
    return t;
}

// Releases only the entries array and the record. Memory that individual entries point to is not
// freed here.
template <typename T>
void free_table(T *t) {
    if (!t)
        return;
    slab_cbcontext_free(t->entries);
    slab_cbcontext_free(t);
}

// Entries copied as one block. A count without an array is refused like an
// absent table.
template <typename T>
T *clone_table(const T *t, const char *tag, const char *function, const char *name) {
    if (!t || (t->count > 0 && !t->entries)) {
        FT_LOG(tag, function, kInvalidPointer, name);
        return nullptr;
    }
    // The copy's header fields other than entries and count stay zero from create_table. A caller
    // that needs them copies them afterwards, as the scan table clone does.
    T *c = create_table<T>(t->count, tag, function);
    if (!c)
        return nullptr;
    if (t->count > 0)
        std::memcpy(c->entries, t->entries, sizeof(EntryOf<T>) * t->count);
    return c;
}

template <typename T>
T *clear_table(T *t) {
    // A null table is returned as is, so the result can still be passed along.
    if (!t)
        return t;
    slab_cbcontext_free(t->entries);
    // After the array is freed, the whole record is zeroed, header values included, not just
    // entries and count.
    std::memset(t, 0, sizeof *t);
    return t;
}

} // namespace
} // namespace radioctl

using namespace radioctl;

// Each expansion defines exported C functions. __func__ inside them is the exported name, and that
// name is what appears in the logs.
#define RADIOCTL_FIXED_CREATE_FREE(kind, type, tag)                                                \
    type *radioctl_types_##kind##_create(uint32_t n) {                                             \
        return create_table<type>(n, tag, __func__);                                               \
    }                                                                                              \
    void radioctl_types_##kind##_free(type *t) { free_table(t); }

#define RADIOCTL_FIXED_CLONE(kind, type, tag, name)                                                \
    type *radioctl_types_##kind##_clone(const type *t) {                                           \
        return clone_table(t, tag, __func__, name);                                                \
    }

extern "C" {

RADIOCTL_FIXED_CREATE_FREE(scan_table, radioctl_scan_table, kRadioEnv)
radioctl_scan_table *radioctl_types_scan_table_clone(const radioctl_scan_table *t) {
    radioctl_scan_table *c = clone_table(t, kRadioEnv, __func__, "scan_table");
    if (c) {
        // Reading t here is fine: clone_table returns null for a null t, so c is non-null only
        // when t was valid.
        c->value = t->value;
        c->last_scan_time = t->last_scan_time;
    }
    return c;
}

RADIOCTL_FIXED_CREATE_FREE(noisefloor_table, radioctl_noisefloor_table, kRadioEnv)
RADIOCTL_FIXED_CLONE(noisefloor_table, radioctl_noisefloor_table, kRadioEnv, "nf_table")

RADIOCTL_FIXED_CREATE_FREE(radar_event_table, radioctl_radar_event_table, kRadioEnv)
RADIOCTL_FIXED_CLONE(radar_event_table, radioctl_radar_event_table, kRadioEnv, "radar_event_table")

RADIOCTL_FIXED_CREATE_FREE(channel_list, radioctl_channel_list, kRadioEnv)
RADIOCTL_FIXED_CLONE(channel_list, radioctl_channel_list, kRadioEnv, "channel_list")

RADIOCTL_FIXED_CREATE_FREE(radio_load_table, radioctl_radio_load_table, kRadioEnv)

// The header value of an airtime table is not carried over by a clone.
RADIOCTL_FIXED_CREATE_FREE(radio_airtime_table, radioctl_radio_airtime_table, kRadioEnv)
RADIOCTL_FIXED_CLONE(radio_airtime_table, radioctl_radio_airtime_table, kRadioEnv, "airtime_table")

RADIOCTL_FIXED_CREATE_FREE(station_table, radioctl_station_table, kSta)
RADIOCTL_FIXED_CLONE(station_table, radioctl_station_table, kSta, "station_table")

radioctl_station_entry *radioctl_types_station_entry_clone(const radioctl_station_entry *e) {
    if (!e) {
        FT_LOG(kSta, __func__, kInvalidPointer, "station_entry");
        return nullptr;
    }
    // slab_dmalloc does not zero the block, but the memcpy below overwrites every byte of it.
    auto *c = static_cast<radioctl_station_entry *>(slab_dmalloc(sizeof *e, kSta, __LINE__));
    if (!c) {
        FT_LOG(kSta, __func__, kNoMemory);
        return nullptr;
    }
    // The copy is shallow, like the table clones.
    std::memcpy(c, e, sizeof *c);
    return c;
}

// Frees only the entry block itself.
void radioctl_types_station_entry_free(radioctl_station_entry *e) { slab_cbcontext_free(e); }

// The names in the entries belong to whoever filled them.
RADIOCTL_FIXED_CREATE_FREE(remote_client_table, radioctl_remote_client_table, kSta)
RADIOCTL_FIXED_CREATE_FREE(remote_ap_table, radioctl_remote_ap_table, kSta)
RADIOCTL_FIXED_CREATE_FREE(station_history, radioctl_station_history, kSta)

/* ---- BSS-transition candidates ---- */

int radioctl_types_btm_candidate_table_init(radioctl_btm_candidate_table *t, uint32_t n) {
    if (!t) {
        FT_LOG(kSteering, __func__, kInvalidPointer, "candidate_table");
        return -EINVAL;
    }
    // Frees any earlier array and zeroes the record, so init can be called again on a table in
    // use. The table must therefore be zeroed or previously initialised, because whatever its
    // entries holds is freed.
    clear_table(t);
    if (n == 0)
        return 0;
    t->entries = static_cast<radioctl_btm_candidate *>(
        slab_dcalloc(n, sizeof(radioctl_btm_candidate), kSteering, __LINE__));
    if (!t->entries) {
        FT_LOG(kSteering, __func__, kNoMemory);
        return -ENOMEM;
    }
    t->count = n;
    return 0;
}

radioctl_btm_candidate_table *
radioctl_types_btm_candidate_table_clear(radioctl_btm_candidate_table *t) {
    return clear_table(t);
}

void radioctl_types_btm_candidate_table_free(radioctl_btm_candidate_table *t) { free_table(t); }

radioctl_btm_candidate_table *radioctl_types_btm_candidate_table_create(uint32_t n) {
    // The record is zeroed before init, so the clear inside init frees a null array rather than a
    // garbage pointer.
    auto *t = static_cast<radioctl_btm_candidate_table *>(
        slab_dcalloc(1, sizeof(radioctl_btm_candidate_table), kSteering, __LINE__));
    if (!t) {
        FT_LOG(kSteering, __func__, kNoMemory);
        return nullptr;
    }
    // init has already logged the cause. Only the record is freed here.
    if (radioctl_types_btm_candidate_table_init(t, n) != 0) {
        slab_cbcontext_free(t);
        return nullptr;
    }
    return t;
}

/* ---- AP channel reports ---- */

radioctl_ap_channel_report *radioctl_types_ap_channel_report_clear(radioctl_ap_channel_report *r) {
    if (!r)
        return r;
    // Frees the channel bytes before zeroing, since the memset would lose the pointer.
    slab_cbcontext_free(r->channels);
    std::memset(r, 0, sizeof *r);
    // length counts the operating class byte plus one byte per channel, so a report with no
    // channels has length 1.
    r->length = 1;
    return r;
}

int radioctl_types_ap_channel_report_init(radioctl_ap_channel_report *r, uint32_t n) {
    if (!r) {
        FT_LOG(kSteering, __func__, kInvalidPointer, "ap_channel_report");
        return -EINVAL;
    }
    radioctl_types_ap_channel_report_clear(r);
    if (n == 0)
        return 0;
    // The length byte counts the operating class too; more channels would wrap it.
    if (n > RADIOCTL_AP_CHANNEL_REPORT_MAX_CHANNELS) {
        FT_LOG(kSteering, __func__, "Maximum number of entries reached!");
        return -EINVAL;
    }
    // One byte per channel.
    r->channels = static_cast<uint8_t *>(slab_dcalloc(n, 1, kSteering, __LINE__));
    if (!r->channels) {
        FT_LOG(kSteering, __func__, kNoMemory);
        return -ENOMEM;
    }
    // For example, n = 3 channels gives length 4.
    r->length = static_cast<uint8_t>(n + 1);
    return 0;
}

radioctl_ap_channel_report_table *
radioctl_types_ap_channel_report_table_clear(radioctl_ap_channel_report_table *t) {
    if (!t)
        return t;
    // A count without an array is skipped, so the loop never indexes a null array.
    if (t->entries) {
        // Each report's channel array is freed first, because clear_table frees only the reports
        // array itself.
        for (uint32_t i = 0; i < t->count; ++i)
            radioctl_types_ap_channel_report_clear(&t->entries[i]);
    }
    return clear_table(t);
}

int radioctl_types_ap_channel_report_table_init(radioctl_ap_channel_report_table *t, uint32_t n) {
    if (!t) {
        FT_LOG(kSteering, __func__, kInvalidPointer, "table");
        return -EINVAL;
    }
    radioctl_types_ap_channel_report_table_clear(t);
    if (n == 0)
        return 0;
    t->entries = static_cast<radioctl_ap_channel_report *>(
        slab_dcalloc(n, sizeof(radioctl_ap_channel_report), kSteering, __LINE__));
    if (!t->entries) {
        FT_LOG(kSteering, __func__, kNoMemory);
        return -ENOMEM;
    }
    // calloc left every length at 0. Setting it to 1 makes each new report match a cleared, empty
    // one.
    for (uint32_t i = 0; i < n; ++i)
        t->entries[i].length = 1;
    t->count = n;
    return 0;
}

void radioctl_types_ap_channel_report_table_free(radioctl_ap_channel_report_table *t) {
    if (!t)
        return;
    // Uses the report-aware clear rather than free_table, which would leave every report's channel
    // array allocated.
    radioctl_types_ap_channel_report_table_clear(t);
    slab_cbcontext_free(t);
}

radioctl_ap_channel_report_table *radioctl_types_ap_channel_report_table_create(uint32_t n) {
    auto *t = static_cast<radioctl_ap_channel_report_table *>(
        slab_dcalloc(1, sizeof(radioctl_ap_channel_report_table), kSteering, __LINE__));
    if (!t) {
        FT_LOG(kSteering, __func__, kNoMemory);
        return nullptr;
    }
    if (radioctl_types_ap_channel_report_table_init(t, n) != 0) {
        // init has already freed nothing of its own on failure, so only the zeroed record needs
        // releasing.
        FT_LOG(kSteering, __func__, kInitError);
        slab_cbcontext_free(t);
        return nullptr;
    }
    return t;
}

/* ---- Beacon reports ---- */

radioctl_beacon_report_rrm_req_params *
radioctl_types_beacon_report_rrm_req_params_clear(radioctl_beacon_report_rrm_req_params *p) {
    if (!p)
        return p;
    // Each owned buffer is freed and its pointer and count reset. A second clear therefore frees
    // nothing twice.
    slab_cbcontext_free(p->request_element_ids);
    p->request_element_ids = nullptr;
    p->request_element_len = 0;
    // The report table is embedded in the params, so only its contents are released, not the table
    // record.
    radioctl_types_ap_channel_report_table_clear(&p->ap_channel_reports);
    if (p->vendor_elements) {
        // Each vendor element's data buffer is freed before the array that holds those pointers.
        for (uint32_t i = 0; i < p->vendor_element_count; ++i)
            slab_cbcontext_free(p->vendor_elements[i].data);
    }
    slab_cbcontext_free(p->vendor_elements);
    p->vendor_elements = nullptr;
    p->vendor_element_count = 0;
    return p;
}

RADIOCTL_FIXED_CREATE_FREE(beacon_report_table, radioctl_beacon_report_table, kSteering)

radioctl_beacon_report_table *
radioctl_types_beacon_report_table_clear(radioctl_beacon_report_table *t) {
    // Frees only the entries array and zeroes the header. The record itself stays allocated.
    return clear_table(t);
}

} // extern "C"
