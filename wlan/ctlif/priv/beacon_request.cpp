// Beacon-report requests to and from their RPC form.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <radiodcommon/sysprt.h>
#include <vekcsock/slab.h>

#include "radioctl/radioctl_typeconv.h"

namespace {

// The public request is released by libradioctl_types, whose clear frees its
// parts with that library's allocator: the parts built here come from it too.
constexpr const char *kTag = "radioctl_priv_typeconv";

// Copies n bytes into a fresh malloc block. A zero count still allocates one byte, so a null
// result always means the allocation failed; in that case nothing is copied.
uint8_t *dup_bytes(const uint8_t *p, uint32_t n) {
    auto *d = static_cast<uint8_t *>(std::malloc(n ? n : 1));
    if (d && n)
        std::memcpy(d, p, n);
    return d;
}

// Logs the message, then releases everything already attached to out and returns -ENOMEM. Each
// allocation failure in the to-RPC path goes through here, so out ends zeroed with nothing
// allocated.
int fail(radioctl_rpc_beacon_request *out, const char *what) {
    sysprt_err(nullptr, "%s", what);
    radioctl_typeconv_cleanup_radioctl_rpc_beacon_request(out);
    return -ENOMEM;
}

// The BSSID, the SSID text and the bytes array are copied whole by size, not by ssid.len, so any
// bytes past the SSID length are carried as they are.
void copy_fixed(const radioctl_beacon_report_rrm_req_params *in, radioctl_rpc_beacon_request *out) {
    out->value = in->value;
    out->opclass = in->opclass;
    out->channel = in->channel;
    out->randomization_interval = in->randomization_interval;
    out->measurement_duration = in->measurement_duration;
    out->measurement_mode = in->measurement_mode;
    std::memcpy(out->bssid.mac, in->bssid, sizeof in->bssid);
    out->ssid.len = in->ssid.len;
    std::memcpy(out->ssid.str, in->ssid.ssid, sizeof out->ssid.str);
    std::memcpy(out->bytes, in->bytes, sizeof out->bytes);
}

} // namespace

extern "C" {

// Builds the RPC form in out, using malloc-owned arrays that
// radioctl_typeconv_cleanup_radioctl_rpc_beacon_request releases. Returns 0, or -EINVAL for a null
// pointer, or -ENOMEM after the partial work has been undone.
int radioctl_typeconv_beacon_report_request_params_to_rpc(
    const radioctl_beacon_report_rrm_req_params *in, radioctl_rpc_beacon_request *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    // Zeroing first gives every pointer and count a null or zero value, which lets fail run the
    // cleanup from any later step.
    std::memset(out, 0, sizeof *out);
    copy_fixed(in, out);
    // A zero length or a null pointer gives no element list: ids stays null and ids_count stays 0.
    if (in->request_element_len && in->request_element_ids) {
        out->elements.ids = dup_bytes(in->request_element_ids, in->request_element_len);
        if (!out->elements.ids)
            return fail(out, "failed to allocate element IDs");
        out->elements.ids_count = in->request_element_len;
    }
    const radioctl_ap_channel_report_table &reports = in->ap_channel_reports;
    if (reports.count && reports.entries) {
        // calloc leaves each entry's channel pointer null. That lets reports_count be set before
        // the loop, and a failure partway through frees only the channel lists already built.
        out->reports = static_cast<radioctl_rpc_ap_channel_report *>(
            std::calloc(reports.count, sizeof(radioctl_rpc_ap_channel_report)));
        if (!out->reports)
            return fail(out, "failed to allocate AP channel report array.");
        out->reports_count = reports.count;
        for (uint32_t i = 0; i < reports.count; i++) {
            const radioctl_ap_channel_report &r = reports.entries[i];
            out->reports[i].opclass = r.opclass;
            // The length counts one byte more than the channel list. A length of 4 gives 3
            // channels, and a length of 0 or 1 gives an entry with only its opclass.
            if (r.length > 1 && r.channels) {
                out->reports[i].channels = dup_bytes(r.channels, r.length - 1u);
                if (!out->reports[i].channels)
                    return fail(out, "failed to allocate channel list");
                out->reports[i].channels_count = r.length - 1u;
            }
        }
    }
    if (in->vendor_element_count && in->vendor_elements) {
        // Zeroed like the report array, so when one TLV's data copy fails, the entries not yet
        // reached hold null data for the cleanup.
        out->vendor_specific = static_cast<radioctl_rpc_tlv *>(
            std::calloc(in->vendor_element_count, sizeof(radioctl_rpc_tlv)));
        if (!out->vendor_specific)
            return fail(out, "failed to allocate vendor specific TLV array.");
        out->vendor_specific_count = in->vendor_element_count;
        for (uint32_t i = 0; i < in->vendor_element_count; i++) {
            const radioctl_beacon_report_vendor_element &e = in->vendor_elements[i];
            out->vendor_specific[i].id = e.id;
            // An element with zero length or null data is sent with its id alone.
            if (e.length && e.data) {
                out->vendor_specific[i].data = dup_bytes(e.data, e.length);
                if (!out->vendor_specific[i].data)
                    return fail(out, "failed to allocate TLV value");
                out->vendor_specific[i].data_count = e.length;
            }
        }
    }
    return 0;
}

// Frees the nested buffers before the arrays that hold them, then zeroes the struct. A second
// call, or a call on a struct that was only memset, therefore frees nothing more; null is ignored.
void radioctl_typeconv_cleanup_radioctl_rpc_beacon_request(radioctl_rpc_beacon_request *r) {
    if (!r)
        return;
    std::free(r->elements.ids);
    for (uint32_t i = 0; r->reports && i < r->reports_count; i++)
        std::free(r->reports[i].channels);
    std::free(r->reports);
    for (uint32_t i = 0; r->vendor_specific && i < r->vendor_specific_count; i++)
        std::free(r->vendor_specific[i].data);
    std::free(r->vendor_specific);
    std::memset(r, 0, sizeof *r);
}

// Rebuilds the public parameters with the slab allocator, so the public type's clear routine can
// release them. Returns 0 or a negative errno; on any failure out is cleared and zeroed.
int radioctl_typeconv_beacon_report_request_params_from_rpc(
    const radioctl_rpc_beacon_request *in, radioctl_beacon_report_rrm_req_params *out) {
    if (!in || !out) {
        sysprt_err(nullptr, "Invalid param.");
        return -EINVAL;
    }
    std::memset(out, 0, sizeof *out);
    out->value = in->value;
    out->opclass = in->opclass;
    out->channel = in->channel;
    out->randomization_interval = in->randomization_interval;
    out->measurement_duration = in->measurement_duration;
    out->measurement_mode = in->measurement_mode;
    std::memcpy(out->bssid, in->bssid.mac, sizeof out->bssid);
    out->ssid.len = in->ssid.len;
    std::memcpy(out->ssid.ssid, in->ssid.str, sizeof out->ssid.ssid);
    std::memcpy(out->bytes, in->bytes, sizeof out->bytes);

    int rc = 0;
    // Each failure after the fixed copy goes through this lambda. It releases what was built and
    // zeroes out, so a caller never keeps a half-built result.
    auto failed = [out](int code) {
        radioctl_types_beacon_report_rrm_req_params_clear(out);
        std::memset(out, 0, sizeof *out);
        return code;
    };
    // The public lengths are bytes: longer element lists cannot be carried.
    if ((in->elements.ids_count && !in->elements.ids) || in->elements.ids_count > UINT8_MAX) {
        // Rejected here are, for example, an ids_count of 300 or a nonzero count with a null
        // pointer.
        sysprt_err(nullptr, "Invalid element IDs.");
        return failed(-EINVAL);
    }
    if (in->elements.ids_count) {
        out->request_element_ids =
            static_cast<uint8_t *>(slab_dmalloc(in->elements.ids_count, kTag, __LINE__));
        if (!out->request_element_ids) {
            sysprt_err(nullptr, "failed to allocate element IDs");
            return failed(-ENOMEM);
        }
        std::memcpy(out->request_element_ids, in->elements.ids, in->elements.ids_count);
        out->request_element_len = static_cast<uint8_t>(in->elements.ids_count);
    }
    // A nonzero count with a null array is refused without a log line.
    if (in->reports_count && !in->reports)
        return failed(-EINVAL);
    if (in->reports_count) {
        // The table init sizes the entry array from reports_count. Each entry's channel list is
        // then sized by its own init before the copy.
        rc = radioctl_types_ap_channel_report_table_init(&out->ap_channel_reports,
                                                         in->reports_count);
        if (rc) {
            sysprt_err(nullptr, "failed to initialise AP channel report array.");
            return failed(rc);
        }
        for (uint32_t i = 0; i < in->reports_count; i++) {
            const radioctl_rpc_ap_channel_report &r = in->reports[i];
            // A report that claims channels but has no pointer aborts the whole conversion, and
            // the reports already built are discarded with it.
            if (r.channels_count && !r.channels)
                return failed(-EINVAL);
            radioctl_ap_channel_report &p = out->ap_channel_reports.entries[i];
            rc = radioctl_types_ap_channel_report_init(&p, r.channels_count);
            if (rc) {
                sysprt_err(nullptr, "failed to allocate channel list");
                return failed(rc);
            }
            p.opclass = r.opclass;
            if (r.channels_count)
                std::memcpy(p.channels, r.channels, r.channels_count);
        }
    }
    if (in->vendor_specific_count && !in->vendor_specific)
        return failed(-EINVAL);
    if (in->vendor_specific_count) {
        // Zeroed, so the clear on a later failure sees null data in the entries not reached yet.
        out->vendor_elements = static_cast<radioctl_beacon_report_vendor_element *>(
            slab_dcalloc(in->vendor_specific_count, sizeof(radioctl_beacon_report_vendor_element),
                         kTag, __LINE__));
        if (!out->vendor_elements) {
            sysprt_err(nullptr, "failed to allocate vendor specific TLV array.");
            return failed(-ENOMEM);
        }
        out->vendor_element_count = in->vendor_specific_count;
        for (uint32_t i = 0; i < in->vendor_specific_count; i++) {
            const radioctl_rpc_tlv &t = in->vendor_specific[i];
            // The public element length is one byte, so data longer than 255 bytes is refused.
            if ((t.data_count && !t.data) || t.data_count > UINT8_MAX)
                return failed(-EINVAL);
            radioctl_beacon_report_vendor_element &e = out->vendor_elements[i];
            e.id = t.id;
            if (t.data_count) {
                e.data = static_cast<uint8_t *>(slab_dmalloc(t.data_count, kTag, __LINE__));
                if (!e.data) {
                    sysprt_err(nullptr, "failed to allocate TLV value");
                    return failed(-ENOMEM);
                }
                std::memcpy(e.data, t.data, t.data_count);
                e.length = static_cast<uint8_t>(t.data_count);
            }
        }
    }
    return 0;
}

} // extern "C"
