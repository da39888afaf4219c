// The daemon's private remote client and AP records, remote tables, and the
// radio-measurement and BSS-transition requests.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_priv.h"

namespace {

// A copy of a name; true when it could be made (a NULL name stays NULL).
bool dup_name(const char *name, char **out) {
    *out = name ? strdup(name) : nullptr;
    // False only when a name was given and strdup failed to copy it.
    return !name || *out;
}

// Zeroed, so every field not set below, the MAC included when none is given, starts at 0. On
// failure *out is NULL.
int create_rm(radioctl_rm_req_params **out, uint8_t type, const uint8_t *mac) {
    *out = static_cast<radioctl_rm_req_params *>(std::calloc(1, sizeof(radioctl_rm_req_params)));
    if (!*out) {
        sysprt_err(nullptr, "allocating radio measurement request failed");
        return -ENOMEM;
    }
    (*out)->type = type;
    if (mac)
        std::memcpy((*out)->mac, mac, RADIOCTL_MAC_ADDR_LEN);
    return 0;
}

int create_channel_rm(radioctl_rm_req_params **out, uint8_t type, const uint8_t *mac,
                      uint8_t opclass, uint8_t channel) {
    int rc = create_rm(out, type, mac);
    if (rc)
        return rc;
    // The channel member of the request union is used for the load, histogram and frame types
    // alike. The randomization interval is 0 and the duration is the fixed constant.
    radioctl_rm_channel_request &r = (*out)->request.channel;
    r.opclass = opclass;
    r.channel = channel;
    r.randomization_interval = 0;
    r.measurement_duration = RADIOCTL_RM_MEASUREMENT_DURATION;
    return 0;
}

void free_rm(radioctl_rm_req_params *p) {
    if (!p)
        return;
    // data is freed whatever the request type; requests made here leave it NULL.
    std::free(p->data);
    std::free(p);
}

template <typename Table>
Table *alloc_remote_table(uint32_t count, const char *what) {
    // The table is malloc'd, not zeroed, so count and entries are set explicitly. Entries are left
    // uninitialised, and the caller must fill every name before the table is cleaned.
    auto *t = static_cast<Table *>(std::malloc(sizeof(Table)));
    if (!t) {
        sysprt_err(nullptr, "cannot allocate %s", what);
        return nullptr;
    }
    t->count = count;
    t->entries = nullptr;
    // A count of 0 allocates no entry array and leaves entries NULL.
    if (count) {
        t->entries = static_cast<decltype(t->entries)>(std::malloc(count * sizeof *t->entries));
        if (!t->entries) {
            sysprt_err(nullptr, "cannot allocate %s->data", what);
            std::free(t);
            return nullptr;
        }
    }
    return t;
}

template <typename Entry>
void cleanup_entry(Entry *e) {
    if (!e) {
        sysprt_err(nullptr, "rce is NULL");
        return;
    }
    std::free(e->name);
    // The name is reset to NULL, so cleaning the same entry twice frees nothing more.
    e->name = nullptr;
}

template <typename Table>
void cleanup_table(Table *t, const char *null_message) {
    if (!t) {
        sysprt_err(nullptr, "%s", null_message);
        return;
    }
    // An entry array that is NULL skips the loop whatever count says.
    for (uint32_t i = 0; t->entries && i < t->count; i++)
        cleanup_entry(&t->entries[i]);
    std::free(t->entries);
    t->entries = nullptr;
    // Only the contents go: count returns to 0 and entries to NULL, while the table itself stays
    // for the caller to free.
    t->count = 0;
}

} // namespace

extern "C" {

radioctl_remote_client_priv *
radioctl_conv_remote_client_to_priv(const radioctl_remote_client_entry *entry) {
    if (!entry) {
        sysprt_err(nullptr, "remote_client_entry is NULL");
        return nullptr;
    }
    auto *p = static_cast<radioctl_remote_client_priv *>(
        std::calloc(1, sizeof(radioctl_remote_client_priv)));
    // The name is duplicated, so the private record owns its own copy and the entry keeps its
    // name. When strdup fails p->name is still NULL, so freeing p alone suffices.
    if (!p || !dup_name(entry->name, &p->name)) {
        sysprt_err(nullptr, "cannot allocate remote_client_priv");
        std::free(p);
        return nullptr;
    }
    std::memcpy(p->macs, entry->macs, sizeof p->macs);
    p->value1 = entry->value1;
    p->value2 = entry->value2;
    p->value3 = entry->value3;
    p->value9 = entry->value9;
    p->value6 = entry->value6;
    p->value7 = entry->value7;
    p->value8 = entry->value8;
    // Counters are taken one by one from the entry's counters array into separately named fields.
    p->counter0 = entry->counters[0];
    p->counter1 = entry->counters[1];
    p->counter2 = entry->counters[2];
    p->counter3 = entry->counters[3];
    p->counter5 = entry->counters[5];
    p->counter6 = entry->counters[6];
    p->counter7 = entry->counters[7];
    p->counter4 = entry->counters[4];
    p->value10 = entry->value10;
    p->value12 = entry->value12;
    p->value11 = entry->value11;
    p->value4 = entry->value4;
    p->value5 = entry->value5;
    return p;
}

radioctl_remote_ap_priv *radioctl_conv_remote_ap_to_priv(const radioctl_remote_ap_entry *entry) {
    if (!entry) {
        sysprt_err(nullptr, "remote_ap_entry is NULL");
        return nullptr;
    }
    auto *p =
        static_cast<radioctl_remote_ap_priv *>(std::calloc(1, sizeof(radioctl_remote_ap_priv)));
    // Same ownership as the client conversion: the record gets its own copy of the name.
    if (!p || !dup_name(entry->name, &p->name)) {
        sysprt_err(nullptr, "cannot allocate remote_ap_priv");
        std::free(p);
        return nullptr;
    }
    p->value1 = entry->value1;
    std::memcpy(p->mac, entry->mac, sizeof p->mac);
    p->value2 = entry->value2;
    p->value3 = entry->value3;
    std::memcpy(p->values, entry->values, sizeof p->values);
    p->value4 = entry->value4;
    p->value5 = entry->value5;
    p->channel = entry->channel;
    return p;
}

void radioctl_free_remote_client_priv(radioctl_remote_client_priv *p) {
    if (!p)
        return;
    std::free(p->name);
    std::free(p);
}

void radioctl_free_remote_ap_priv(radioctl_remote_ap_priv *p) {
    if (!p)
        return;
    std::free(p->name);
    std::free(p);
}

// void* adapters so the private records can be stored as map values.
void map_free_remote_client_priv(void *p) {
    radioctl_free_remote_client_priv(static_cast<radioctl_remote_client_priv *>(p));
}

void map_free_remote_ap_priv(void *p) {
    radioctl_free_remote_ap_priv(static_cast<radioctl_remote_ap_priv *>(p));
}

radioctl_remote_client_table *radioctl_alloc_remote_client_table(uint32_t count) {
    return alloc_remote_table<radioctl_remote_client_table>(count, "remote_client_table");
}

radioctl_remote_ap_table *radioctl_alloc_remote_ap_table(uint32_t count) {
    return alloc_remote_table<radioctl_remote_ap_table>(count, "remote_ap_table");
}

void radioctl_cleanup_remote_client(radioctl_remote_client_entry *e) { cleanup_entry(e); }
void radioctl_cleanup_remote_ap(radioctl_remote_ap_entry *e) { cleanup_entry(e); }

void radioctl_cleanup_remote_client_table(radioctl_remote_client_table *t) {
    cleanup_table(t, "rct is NULL");
}

void radioctl_cleanup_remote_ap_table(radioctl_remote_ap_table *t) {
    cleanup_table(t, "rat is NULL");
}

// Cleans the entries and their names, then frees the table; a NULL table goes to free, which does
// nothing.
void radioctl_free_remote_client_table(radioctl_remote_client_table *t) {
    if (t)
        radioctl_cleanup_remote_client_table(t);
    std::free(t);
}

void radioctl_free_remote_ap_table(radioctl_remote_ap_table *t) {
    if (t)
        radioctl_cleanup_remote_ap_table(t);
    std::free(t);
}

radioctl_remote_client_table *
radioctl_concat_client_tables_and_free(radioctl_remote_client_table *first,
                                       radioctl_remote_client_table *second) {
    // A NULL argument returns NULL at once, and the other table stays with the caller.
    if (!first) {
        sysprt_err(nullptr, "first client table is NULL");
        return nullptr;
    }
    if (!second) {
        sysprt_err(nullptr, "second client table is NULL");
        return nullptr;
    }
    // A count without an entry array counts as empty.
    const uint32_t n1 = first->entries ? first->count : 0;
    const uint32_t n2 = second->entries ? second->count : 0;
    radioctl_remote_client_table *t = nullptr;
    // Guards the sum: n1 = n2 = 0x80000000 would wrap to 0, so no table is made and t stays NULL.
    if (n1 <= UINT32_MAX - n2) {
        t = radioctl_alloc_remote_client_table(n1 + n2);
        // Entries are copied bytewise, so their name pointers move into the new table and now
        // belong to it.
        if (t && n1)
            std::memcpy(t->entries, first->entries, n1 * sizeof *t->entries);
        if (t && n2)
            std::memcpy(t->entries + n1, second->entries, n2 * sizeof *t->entries);
    }
    // The entries (and their names) moved; on failure the names go with them.
    if (!t) {
        // No new table received the names, so they are freed here.
        radioctl_cleanup_remote_client_table(first);
        radioctl_cleanup_remote_client_table(second);
    }
    // Past the NULL checks both input tables are always consumed. Their entry arrays and shells go
    // without a cleanup, since the names now live in t or were freed just above.
    std::free(first->entries);
    std::free(first);
    std::free(second->entries);
    std::free(second);
    return t;
}

int radioctl_create_channel_load_rm_req_params(radioctl_rm_req_params **out, const uint8_t *mac,
                                               uint8_t opclass, uint8_t channel) {
    return create_channel_rm(out, RADIOCTL_RM_TYPE_CHANNEL_LOAD, mac, opclass, channel);
}

int radioctl_create_noise_histo_rm_req_params(radioctl_rm_req_params **out, const uint8_t *mac,
                                              uint8_t opclass, uint8_t channel) {
    return create_channel_rm(out, RADIOCTL_RM_TYPE_NOISE_HISTOGRAM, mac, opclass, channel);
}

int radioctl_create_frame_report_rm_req_params(radioctl_rm_req_params **out, const uint8_t *mac,
                                               uint8_t opclass, uint8_t channel,
                                               const uint8_t *frame_mac) {
    int rc = create_channel_rm(out, RADIOCTL_RM_TYPE_FRAME, mac, opclass, channel);
    if (rc)
        return rc;
    (*out)->request.channel.frame_request_type = 1;
    if (frame_mac)
        std::memcpy((*out)->request.channel.frame_mac, frame_mac, RADIOCTL_MAC_ADDR_LEN);
    return 0;
}

int radioctl_create_sta_stats_rm_req_params(radioctl_rm_req_params **out, const uint8_t *mac,
                                            uint8_t group_identity, const uint8_t *peer_mac) {
    int rc = create_rm(out, RADIOCTL_RM_TYPE_STA_STATISTICS, mac);
    if (rc)
        return rc;
    // Statistics requests use the sta_stats union member rather than channel, with the same zero
    // randomization and fixed duration.
    radioctl_rm_sta_stats_request &r = (*out)->request.sta_stats;
    if (peer_mac)
        std::memcpy(r.peer_mac, peer_mac, RADIOCTL_MAC_ADDR_LEN);
    r.randomization_interval = 0;
    r.measurement_duration = RADIOCTL_RM_MEASUREMENT_DURATION;
    r.group_identity = group_identity;
    return 0;
}

// The four request kinds share one layout and one free routine.
void radioctl_free_channel_load_req_param(radioctl_rm_req_params *p) { free_rm(p); }
void radioctl_free_noise_histo_req_param(radioctl_rm_req_params *p) { free_rm(p); }
void radioctl_free_frame_report_req_param(radioctl_rm_req_params *p) { free_rm(p); }
void radioctl_free_sta_stats_req_param(radioctl_rm_req_params *p) { free_rm(p); }

int radioctl_create_bss_transition_mgmt_req_params(radioctl_bss_transition_mgmt_req_params **out,
                                                   const uint8_t *mac, uint8_t request_mode,
                                                   uint8_t value, uint16_t disassociation_timer,
                                                   uint8_t validity,
                                                   const radioctl_btm_candidate_table *candidates) {
    // *out is assigned before the NULL test, so it reads NULL whenever -ENOMEM is returned.
    auto *r = static_cast<radioctl_bss_transition_mgmt_req_params *>(
        std::calloc(1, sizeof(radioctl_bss_transition_mgmt_req_params)));
    *out = r;
    if (!r) {
        sysprt_err(nullptr, "Allocation failed for wnm_req");
        return -ENOMEM;
    }
    if (mac)
        std::memcpy(r->mac, mac, RADIOCTL_MAC_ADDR_LEN);
    r->request_mode = request_mode;
    r->value = value;
    r->disassociation_timer = disassociation_timer;
    r->validity = validity;
    // Candidates are copied only when the table has both a count and entries; otherwise
    // r->candidates keeps its zeroed state.
    if (candidates && candidates->count && candidates->entries) {
        int rc = radioctl_types_btm_candidate_table_init(&r->candidates, candidates->count);
        // When the candidate table cannot be set up, r is released and *out reset, so the caller
        // never receives a half-built request.
        if (rc) {
            std::free(r);
            *out = nullptr;
            return rc;
        }
        // The entries are copied by value into the request's own table; the caller keeps ownership
        // of candidates.
        std::memcpy(r->candidates.entries, candidates->entries,
                    candidates->count * sizeof(radioctl_btm_candidate));
    }
    return 0;
}

void radioctl_free_bss_transition_mgmt_req_params(radioctl_bss_transition_mgmt_req_params *p) {
    if (!p)
        return;
    // The embedded candidate table is cleared before the request that contains it is freed.
    radioctl_types_btm_candidate_table_clear(&p->candidates);
    std::free(p);
}

} // extern "C"
