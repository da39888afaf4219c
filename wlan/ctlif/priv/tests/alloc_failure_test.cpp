// Allocation failures walked through every conversion and creator: the Nth
// malloc, calloc or strdup of the library's objects fails (they are linked from
// the static archive with those calls wrapped, as are the client stand-in's), for N = 1, 2, ... until the call
// gets through. Each failure must leave empty outputs and nothing allocated.
#include <radioctl/radioctl_priv.h>
#include <radioctl/radioctl_typeconv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>

extern "C" {
// Each __real_ name reaches the unwrapped allocator function, so the wrappers below can pass a
// call through after counting it.
void *__real_malloc(size_t size);
void *__real_calloc(size_t n, size_t size);
void *__real_realloc(void *p, size_t size);
char *__real_strdup(const char *s);
void __real_free(void *p);
}

namespace {

// Counts allocation calls since the last reset, but only while a failure is armed; free is never
// counted.
long g_calls = 0;
// The 1-based number of the allocation call that fails in the current run.
long g_fail_at = 0; // 0: never
// Set once the armed failure has actually fired, so a caller can tell whether the run reached the
// Nth allocation at all.
bool g_failed = false;

// The set of blocks currently allocated through the wrappers; its size before and after a run
// shows what the run leaked or released. As a function-local static it is constructed on first
// use, so it exists whenever a wrapper first runs, whatever the static initialisation order.
std::unordered_set<void *> &live() {
    static std::unordered_set<void *> s;
    return s;
}

// Returns true for exactly one call per armed run: with g_fail_at = 3, calls 1 and 2 go through,
// call 3 fails, and calls 4 and later go through again because g_calls no longer equals 3. Code
// under test can therefore allocate again after the failure, and those blocks count against it
// too.
bool inject() {
    if (g_fail_at && ++g_calls == g_fail_at) {
        g_failed = true;
        return true;
    }
    return false;
}

// Only non-null results are recorded, so a real allocation failure adds nothing to the live set.
void *track(void *p) {
    if (p)
        live().insert(p);
    return p;
}

} // namespace

// Visible: the linker checks the shared libraries' references against them too.
#define WRAP __attribute__((visibility("default")))
extern "C" {
// An injected failure returns null without calling the real allocator, so a failed call owns
// nothing that would need freeing.
WRAP void *__wrap_malloc(size_t size) { return inject() ? nullptr : track(__real_malloc(size)); }
WRAP void *__wrap_calloc(size_t n, size_t size) {
    return inject() ? nullptr : track(__real_calloc(n, size));
}
// On an injected failure the old block is left allocated and still tracked, which matches
// realloc's rule that the original block survives a failure.
WRAP void *__wrap_realloc(void *p, size_t size) {
    if (inject())
        return nullptr;
    void *q = __real_realloc(p, size);
    // The old pointer is erased before the new one is recorded; when realloc returns the same
    // address, the reverse order would erase the block just recorded and lose it from the count.
    if (q) {
        live().erase(p);
        track(q);
    }
    return q;
}
// strdup counts as one allocation, just like malloc and calloc.
WRAP char *__wrap_strdup(const char *s) {
    return inject() ? nullptr : static_cast<char *>(track(__real_strdup(s)));
}
// Erasing an untracked or null pointer leaves the set unchanged, and the real free accepts null.
WRAP void __wrap_free(void *p) {
    live().erase(p);
    __real_free(p);
}
}

namespace {

// One conversion under test: run performs it once, empty reports whether its outputs show nothing
// was produced, and release frees whatever run left. release is also called after failed runs, so
// it must accept empty outputs.
struct Step {
    std::function<void()> run;
    std::function<bool()> empty;
    std::function<void()> release;
};

// Fails the 1st, 2nd, ... allocation of run until it gets through; returns the
// number of allocations the successful run made.
long walk(const char *name, const Step &s) {
    // The name labels every expectation raised inside this walk.
    SCOPED_TRACE(name);
    // Attempts are capped at 999; a run that still fails after that is reported below.
    for (long n = 1; n < 1000; n++) {
        // The baseline includes any inputs the test built beforehand, so only blocks made by run
        // itself change the count.
        const size_t before = live().size();
        g_calls = 0;
        g_failed = false;
        g_fail_at = n;
        s.run();
        // Disarmed before the checks and release, so neither of them is ever hit by an injected
        // failure.
        g_fail_at = 0;
        // If the failure never fired, run made fewer than n allocations and all of them succeeded.
        // Example: a run that allocates four times fails at n = 1 through 4, and at n = 5 g_calls
        // stops at 4, so walk returns 4.
        if (!g_failed) {
            s.release();
            EXPECT_EQ(live().size(), before) << "release after success";
            return n - 1;
        }
        // A run whose armed allocation failed must leave its outputs in the empty state and give
        // back everything it allocated before the failure.
        EXPECT_TRUE(s.empty()) << "allocation " << n << " failed: outputs must be empty";
        EXPECT_EQ(live().size(), before) << "allocation " << n << " failed: nothing may be left";
        s.release(); // releases of empty outputs are no-ops
    }
    // Reached only when all 999 attempts hit their injected failure.
    ADD_FAILURE() << "never got through";
    return 0;
}

// Builds a five-entry parameter list in which ids 3 and 20 each occur twice.
radioctl_param_list *mixed_list() {
    radioctl_param_list *l = radioctl_param_list_create();
    // The push call receives the address of l, so the lambda captures l by reference and any
    // pointer the push stores there is the one returned.
    auto push = [&l](uint32_t id, std::initializer_list<uint8_t> v) {
        std::vector<uint8_t> b(v);
        radioctl_param_list_push(&l, static_cast<radioctl_param_id>(id),
                                 static_cast<uint16_t>(b.size()), b.data());
    };
    push(3, {1, 0, 0, 0, 2, 0, 0, 0});
    push(5, {1});
    push(20, {1, 1, 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    push(3, {9, 0, 0, 0});
    push(20, {1, 1, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6});
    return l;
}

TEST(AllocationFailure, EveryDaemonSideConversionLeavesEmptyOutputs) {
    // The input table is created unarmed, before the walk, so its blocks belong to the baseline
    // and are freed only after the walk.
    radioctl_scan_table *scan = radioctl_types_scan_table_create(2);
    radioctl_rpc_env_scan_table rscan;
    // rscan starts uninitialised, so the empty check only holds if the conversion writes a zero
    // count and a null pointer when it fails.
    EXPECT_EQ(walk("scan", {[&] { radioctl_typeconv_get_scan(scan, &rscan); },
                            [&] { return rscan.entries_count == 0 && !rscan.entries; },
                            [&] { std::free(rscan.entries); }}),
              1);
    radioctl_types_scan_table_free(scan);

    // One count and one untyped entry pointer are shared by every table conversion below; each
    // call casts &entries to its own entry type, and each successful release frees the array
    // before the next walk overwrites it.
    uint32_t count = 0;
    void *entries = nullptr;
    auto empty = [&] { return count == 0 && !entries; };
    auto free_entries = [&] { std::free(entries); };
    auto station = radioctl_types_station_table_create(3);
    walk("stations",
         {[&] {
              radioctl_typeconv_stations(station, &count,
                                         reinterpret_cast<radioctl_rpc_station_entry **>(&entries));
          },
          empty, free_entries});
    radioctl_types_station_table_free(station);
    auto nf = radioctl_types_noisefloor_table_create(2);
    walk("noise floor", {[&] {
                             radioctl_typeconv_get_nf_scan(
                                 nf, &count,
                                 reinterpret_cast<radioctl_rpc_env_nf_entry **>(&entries));
                         },
                         empty, free_entries});
    radioctl_types_noisefloor_table_free(nf);
    auto radar = radioctl_types_radar_event_table_create(2);
    walk("radar", {[&] {
                       radioctl_typeconv_radar_events(
                           radar, &count,
                           reinterpret_cast<radioctl_rpc_env_radar_event_entry **>(&entries));
                   },
                   empty, free_entries});
    radioctl_types_radar_event_table_free(radar);
    auto load = radioctl_types_radio_load_table_create(2);
    walk("radio load", {[&] {
                            radioctl_typeconv_radio_load_table(
                                load, &count,
                                reinterpret_cast<radioctl_rpc_env_radio_load_entry **>(&entries));
                        },
                        empty, free_entries});
    radioctl_types_radio_load_table_free(load);
    auto air = radioctl_types_radio_airtime_table_create(2);
    walk("airtime", {[&] {
                         radioctl_typeconv_radio_airtime_table(
                             air, &count,
                             reinterpret_cast<radioctl_rpc_env_airtime_entry **>(&entries));
                     },
                     empty, free_entries});
    radioctl_types_radio_airtime_table_free(air);
    auto chans = radioctl_types_channel_list_create(2);
    walk("channel list", {[&] {
                              radioctl_typeconv_channel_list(
                                  chans, &count,
                                  reinterpret_cast<radioctl_rpc_env_channel_entry **>(&entries));
                          },
                          empty, free_entries});
    radioctl_types_channel_list_free(chans);
    auto macs = radioctl_types_mac_table_create(2);
    walk("disconnected",
         {[&] {
              radioctl_typeconv_disconnected_stations(
                  macs, &count,
                  reinterpret_cast<radioctl_rpc_disconnected_station_entry **>(&entries));
          },
          empty, free_entries});
    radioctl_types_mac_table_free(macs);
    auto cands = radioctl_types_btm_candidate_table_create(2);
    walk("candidates", {[&] {
                            radioctl_typeconv_radioctl_btm_candidate_table_to_rpc(
                                cands, reinterpret_cast<radioctl_rpc_btm_candidate **>(&entries),
                                &count);
                        },
                        empty, free_entries});
    radioctl_types_btm_candidate_table_free(cands);
    auto reports = radioctl_types_beacon_report_table_create(2);
    walk("beacon reports",
         {[&] {
              radioctl_typeconv_radioctl_beacon_report_table_to_rpc(
                  reports, reinterpret_cast<radioctl_rpc_beacon_report **>(&entries), &count);
          },
          empty, free_entries});
    radioctl_types_beacon_report_table_free(reports);

    // The history points at two zero-initialised entries held on the stack.
    radioctl_priv_station_history_entry he[2] = {};
    radioctl_priv_station_history hist{{1, 2, 3}, 4, 2, he};
    radioctl_rpc_station_history rhist;
    walk("station history", {[&] { radioctl_typeconv_station_history(&hist, &rhist); },
                             [&] { return rhist.entries_count == 0 && !rhist.entries; },
                             [&] { radioctl_typeconv_sta_hist_table_release(&rhist); }});
}

TEST(AllocationFailure, RemoteRecordsLeaveEmptyOutputs) {
    radioctl_remote_client_entry ce;
    // Zeroing the whole record leaves every pointer field null apart from the name set next.
    std::memset(&ce, 0, sizeof ce);
    char name[] = "remote";
    ce.name = name;
    radioctl_remote_client_priv *cp = nullptr;
    // After a failed attempt cp is null, so the release below is then given a null record.
    walk("client to private",
         {[&] { cp = radioctl_conv_remote_client_to_priv(&ce); }, [&] { return cp == nullptr; },
          [&] { radioctl_free_remote_client_priv(cp); }});
    radioctl_remote_ap_entry ae;
    std::memset(&ae, 0, sizeof ae);
    ae.name = name;
    radioctl_remote_ap_priv *ap = nullptr;
    walk("ap to private",
         {[&] { ap = radioctl_conv_remote_ap_to_priv(&ae); }, [&] { return ap == nullptr; },
          [&] { radioctl_free_remote_ap_priv(ap); }});

    // The three inputs are made unarmed, outside any walk, so they sit in the baseline and are
    // freed after it.
    radioctl_remote_client_priv *clients[3] = {radioctl_conv_remote_client_to_priv(&ce),
                                               radioctl_conv_remote_client_to_priv(&ce),
                                               radioctl_conv_remote_client_to_priv(&ce)};
    radioctl_rpc_remote_client_entry *rc = nullptr;
    uint32_t rc_count = 0;
    EXPECT_EQ(walk("remote clients",
                   {[&] { radioctl_typeconv_remote_clients(clients, 3, &rc, &rc_count); },
                    [&] { return rc == nullptr && rc_count == 0; },
                    [&] { radioctl_typeconv_remote_clients_release(rc, rc_count); }}),
              4);
    for (auto *c : clients)
        radioctl_free_remote_client_priv(c);
    radioctl_remote_ap_priv *aps[2] = {radioctl_conv_remote_ap_to_priv(&ae),
                                       radioctl_conv_remote_ap_to_priv(&ae)};
    radioctl_rpc_remote_ap_entry *ra = nullptr;
    uint32_t ra_count = 0;
    walk("remote aps", {[&] { radioctl_typeconv_remote_aps(aps, 2, &ra, &ra_count); },
                        [&] { return ra == nullptr && ra_count == 0; },
                        [&] { radioctl_typeconv_remote_aps_release(ra, ra_count); }});
    for (auto *a : aps)
        radioctl_free_remote_ap_priv(a);

    radioctl_remote_client_table *t = nullptr;
    walk("client table",
         {[&] { t = radioctl_alloc_remote_client_table(4); }, [&] { return t == nullptr; },
          [&] { std::free(t ? t->entries : nullptr), std::free(t); }});
    radioctl_remote_ap_table *at = nullptr;
    walk("ap table",
         {[&] { at = radioctl_alloc_remote_ap_table(4); }, [&] { return at == nullptr; },
          [&] { std::free(at ? at->entries : nullptr), std::free(at); }});
}

TEST(AllocationFailure, ConcatenationThatFailsStillFreesBothInputsAndTheirNames) {
    // A hand-written walk, because the concatenation frees its inputs, so fresh inputs must be
    // built before every attempt; the loop ends only by break or by a failed ASSERT.
    for (long n = 1;; n++) {
        auto *a = radioctl_alloc_remote_client_table(1);
        auto *b = radioctl_alloc_remote_client_table(1);
        std::memset(a->entries, 0, sizeof *a->entries);
        std::memset(b->entries, 0, sizeof *b->entries);
        a->entries[0].name = strdup("a");
        b->entries[0].name = strdup("b");
        // Taken after the inputs and their names exist, so it includes the six blocks the call is
        // expected to free.
        const size_t before = live().size();
        g_calls = 0;
        g_failed = false;
        g_fail_at = n;
        radioctl_remote_client_table *t = radioctl_concat_client_tables_and_free(a, b);
        g_fail_at = 0;
        if (!g_failed) {
            ASSERT_NE(t, nullptr);
            radioctl_free_remote_client_table(t);
            // Six fewer blocks than before: two tables, two entry arrays and two names, with the
            // result itself also freed again.
            EXPECT_EQ(live().size(), before - 6);
            break;
        }
        // A failed concatenation returns null, and its inputs must be gone anyway.
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(live().size(), before - 6) << "inputs, arrays and names all freed";
    }
}

TEST(AllocationFailure, ParameterListsRolesAndValuesLeaveEmptyOutputs) {
    radioctl_param_list *list = mixed_list();
    uint32_t count = 0;
    radioctl_rpc_param *params = nullptr;
    // Five allocations for the five entries of mixed_list; the exact count is checked so that a
    // change in allocations is noticed.
    EXPECT_EQ(walk("parameter list", {[&] { radioctl_typeconv_paramlist(list, &count, &params); },
                                      [&] { return count == 0 && !params; },
                                      [&] { radioctl_typeconv_paramlist_release(count, params); }}),
              5);
    radioctl_param_list_destroy(list);

    const int32_t ids[3] = {1, 2, 3};
    radioctl_param_rpc_role_list rl;
    // The role ids are passed as their byte size, twelve here, not as an element count.
    walk("role ids", {[&] { radioctl_typeconv_role_list(ids, sizeof ids, &rl); },
                      [&] { return rl.ids_count == 0 && !rl.ids; }, [&] { std::free(rl.ids); }});
    const uint8_t acl[] = {1, 1, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6};
    radioctl_param_rpc_mac_access_list ml;
    walk("mac list", {[&] { radioctl_typeconv_mac_acl(acl, sizeof acl, &ml); },
                      [&] { return ml.macs_count == 0 && !ml.macs; },
                      [&] { radioctl_typeconv_release_mac_acl(&ml); }});

    // Zero-initialised apart from ifname, so every other pointer in the role is null.
    radioctl_role role{};
    char ifname[] = "wlan0";
    role.ifname = ifname;
    radioctl_rpc_role rr;
    walk("role to rpc", {[&] { radioctl_typeconv_radioctl_role(&role, &rr); },
                         [&] { return !rr.name1 && !rr.name2; },
                         [&] { radioctl_typeconv_radioctl_role_release(&rr); }});

    char n1[] = "wlan1", n2[] = "wifi1";
    radioctl_rpc_role wire[2];
    // Both wire roles share the same two name strings; the copies must be allocated by the
    // conversion, since the sources are stack arrays.
    std::memset(wire, 0, sizeof wire);
    wire[0].name1 = wire[1].name1 = n1;
    wire[0].name2 = wire[1].name2 = n2;
    radioctl_role copy;
    walk("deep copy role", {[&] { radioctl_typeconv_sync_result_deep_copy_role(&wire[0], &copy); },
                            [&] { return !copy.ifname && !copy.radio_name; },
                            [&] { radioctl_typeconv_deep_copy_role_release(&copy); }});
    radioctl_role_list *roles = nullptr;
    EXPECT_EQ(walk("roles",
                   {[&] { roles = radioctl_typeconv_sync_result_get_roles(wire, 2); },
                    [&] { return roles == nullptr; }, [&] { radioctl_role_list_release(roles); }}),
              6)
        << "the list, its roles, two names each";
}

// Zeroed first, so every field not set below is null or zero.
TEST(AllocationFailure, BeaconRequestEventsAndConnectRecordsLeaveEmptyOutputs) {
    radioctl_beacon_report_rrm_req_params req;
    std::memset(&req, 0, sizeof req);
    uint8_t ids[] = {1, 2}, ch[] = {36, 40}, data[] = {7};
    radioctl_ap_channel_report reps[2] = {{3, 115, ch}, {1, 81, nullptr}};
    radioctl_beacon_report_vendor_element vend[1] = {{221, 1, data}};
    req.request_element_len = 2;
    req.request_element_ids = ids;
    req.ap_channel_reports = {2, reps};
    req.vendor_element_count = 1;
    req.vendor_elements = vend;
    radioctl_rpc_beacon_request r;
    auto r_empty = [&] {
        return !r.elements.ids && !r.reports && !r.vendor_specific && r.reports_count == 0 &&
               r.vendor_specific_count == 0;
    };
    EXPECT_EQ(walk("beacon request",
                   {[&] { radioctl_typeconv_beacon_report_request_params_to_rpc(&req, &r); },
                    r_empty, [&] { radioctl_typeconv_cleanup_radioctl_rpc_beacon_request(&r); }}),
              5);

    // Allocated with room for two reports after the event header, and zeroed by calloc.
    auto *bev = static_cast<radioctl_ev_beacon_report_resp *>(std::calloc(
        1, sizeof(radioctl_ev_beacon_report_resp) + 2 * sizeof(radioctl_beacon_report)));
    bev->count = 2;
    radioctl_rpc_ev_beacon_report_resp rbev;
    walk("beacon event to rpc",
         {[&] { radioctl_typeconv_ev_to_rpc_beacon_report_resp(bev, &rbev); },
          [&] { return !rbev.reports && rbev.reports_count == 0; },
          [&] { radioctl_typeconv_ev_to_rpc_beacon_report_resp_release(&rbev); }});
    radioctl_ev_beacon_report_resp *bback = nullptr;
    // Starts nonzero, so the empty check shows that a failed conversion really reset the size to
    // 0.
    size_t size = 1;
    // The last successful walk released rbev, so it is rebuilt unarmed to serve as input for the
    // reverse conversion.
    radioctl_typeconv_ev_to_rpc_beacon_report_resp(bev, &rbev);
    walk("beacon event from rpc",
         {[&] { bback = radioctl_typeconv_rpc_to_ev_beacon_report_resp(&rbev, &size); },
          [&] { return !bback && size == 0; }, [&] { std::free(bback); }});
    radioctl_typeconv_ev_to_rpc_beacon_report_resp_release(&rbev);
    std::free(bev);

    auto *tev = static_cast<radioctl_ev_btm_resp *>(
        std::calloc(1, sizeof(radioctl_ev_btm_resp) + 2 * sizeof(radioctl_btm_candidate)));
    tev->count = 2;
    radioctl_rpc_ev_btm_resp rtev;
    walk("btm event to rpc", {[&] { radioctl_typeconv_ev_to_rpc_btm_response(tev, &rtev); },
                              [&] { return !rtev.candidates && rtev.candidates_count == 0; },
                              [&] { radioctl_typeconv_ev_to_rpc_btm_response_release(&rtev); }});
    radioctl_ev_btm_resp *tback = nullptr;
    // Rebuilt for the same reason, since the walk's final release emptied rtev.
    radioctl_typeconv_ev_to_rpc_btm_response(tev, &rtev);
    walk("btm event from rpc",
         {[&] { tback = radioctl_typeconv_rpc_to_ev_btm_response(&rtev, &size); },
          [&] { return !tback && size == 0; }, [&] { std::free(tback); }});
    radioctl_typeconv_ev_to_rpc_btm_response_release(&rtev);
    std::free(tev);

    radioctl_credentials cred{};
    // The input status is 1, so a zero status in the output proves that a failed conversion
    // cleared it.
    radioctl_connect_finished fin{1, {}, &cred};
    radioctl_rpc_connect_finished rfin;
    walk("connect finished to rpc",
         {[&] { radioctl_typeconv_radioctl_connect_finished_to_rpc(&fin, &rfin); },
          [&] { return !rfin.credentials && rfin.status == 0; },
          [&] { radioctl_typeconv_cleanup_radioctl_rpc_connect_finished(&rfin); }});
    radioctl_rpc_credentials rcred{};
    radioctl_rpc_connect_finished wire_fin{1, {}, &rcred};
    radioctl_connect_finished back;
    walk("connect finished from rpc",
         {[&] { radioctl_typeconv_radioctl_connect_finished_from_rpc(&wire_fin, &back); },
          [&] { return !back.credentials && back.status == 0; },
          [&] { radioctl_connect_finished_cleanup(&back); }});

    radioctl_rpc_priv_acs_channel_weight w[2] = {{1, 100}, {6, 50}};
    radioctl_channel_weight_list *wl = nullptr;
    walk("weights from rpc",
         {[&] { wl = radioctl_typeconv_get_acs_channel_weight_list(w, 2); },
          [&] { return wl == nullptr; }, [&] { radioctl_priv_free_channel_weight_list(wl); }});
    radioctl_rpc_priv_acs_channel_weight *rw = nullptr;
    uint32_t rw_count = 0;
    // The earlier walk released its list, so a fresh one is made unarmed as input.
    wl = radioctl_typeconv_get_acs_channel_weight_list(w, 2);
    walk("weights to rpc", {[&] { radioctl_typeconv_acs_channel_weight(wl, &rw, &rw_count); },
                            [&] { return !rw && rw_count == 0; },
                            [&] { radioctl_typeconv_acs_channel_weight_release(rw); }});
    radioctl_priv_free_channel_weight_list(wl);
}

TEST(AllocationFailure, CreatorsOfThePrivateHelpersLeaveNothing) {
    // One untyped result slot shared by every creator below; each release casts it back to the
    // creator's type.
    void *p = nullptr;
    auto null = [&] { return p == nullptr; };
    walk("hal configuration",
         {[&] { p = radioctl_hal_configuration_create(2); }, null,
          [&] { radioctl_hal_configuration_free(static_cast<radioctl_hal_configuration *>(p)); }});
    walk("hal radio info",
         {[&] { p = radioctl_hal_radio_info_create(2); }, null,
          [&] { radioctl_hal_radio_info_free(static_cast<radioctl_hal_radio_info *>(p)); }});
    walk("hal role info",
         {[&] { p = radioctl_hal_role_info_create(2); }, null,
          [&] { radioctl_hal_role_info_free(static_cast<radioctl_hal_role_info *>(p)); }});
    walk("mcs tables",
         {[&] { p = radioctl_create_mcs_count_tables(2, 3); }, null,
          [&] { radioctl_free_mcs_count_tables(static_cast<radioctl_mcs_count_tables *>(p)); }});
    walk("hw infos", {[&] { p = radioctl_create_hw_infos(1, 2, 3, 4, 5, 6, 7); }, null,
                      [&] { radioctl_free_hw_infos(static_cast<radioctl_hw_infos *>(p)); }});
    radioctl_channel_list *f = radioctl_types_channel_list_create(2);
    walk("prepared weights", {[&] { p = radioctl_priv_get_prepared_channel_weight_list(f); }, null,
                              [&] {
                                  radioctl_priv_free_channel_weight_list(
                                      static_cast<radioctl_channel_weight_list *>(p));
                              }});
    radioctl_types_channel_list_free(f);
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    radioctl_rm_req_params *rm = nullptr;
    // Creators that report through an out-pointer must leave it null on failure; the same address
    // is passed for both MAC arguments.
    walk("rm request",
         {[&] { radioctl_create_frame_report_rm_req_params(&rm, mac, 1, 2, mac); },
          [&] { return rm == nullptr; }, [&] { radioctl_free_frame_report_req_param(rm); }});
    radioctl_bss_transition_mgmt_req_params *bss = nullptr;
    radioctl_btm_candidate_table *cands = radioctl_types_btm_candidate_table_create(1);
    walk("bss transition",
         {[&] { radioctl_create_bss_transition_mgmt_req_params(&bss, mac, 1, 2, 3, 4, cands); },
          [&] { return bss == nullptr; },
          [&] { radioctl_free_bss_transition_mgmt_req_params(bss); }});
    radioctl_types_btm_candidate_table_free(cands);
    radioctl_ip_addr ip{4, {127, 0, 0, 1}};
    char *text = nullptr;
    // A failed conversion to text returns null, so free is then given null.
    walk("address text", {[&] { text = radioctl_addr_to_str(&ip); },
                          [&] { return text == nullptr; }, [&] { std::free(text); }});
}

} // namespace
