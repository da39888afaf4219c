// Connection, request status, wait loop, contexts, role lookup and the
// parameter-list walker.
#include "engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/select.h>

#include <airconf/airconf.h>

#include "le_bytes.h"

namespace airconf {
namespace {

// Connection state: kStateNone until an init is tried, kStateFailed after a failed or unfinished
// init, kStateConnected once the daemon accepted the client.
int g_state = kStateNone;
// "No failed attempt yet" is its own flag: any value of a clock that starts at
// boot would otherwise read as a failure moments ago.
bool g_attempt_failed = false;
uint64_t g_last_attempt_ms = 0; // monotonic, so wall-clock steps do not matter
radioctl_handle *g_handle = nullptr;
// Passed to radioctl_init by address; ensure_connection fills its state callback and client name
// before each attempt.
radioctl_connection_record g_record{};
// kStatusIdle between requests, kStatusWaiting while wait runs, otherwise the value a result
// callback stored through set_status or kStatusLost after the connection dropped.
int g_status = kStatusIdle;
// Number of wlan_airconfutil_init calls not yet matched by a deinit; only the last deinit closes
// the connection.
unsigned g_users = 0;

constexpr char kClientName[] = "airconfutil";

// Returns false and leaves *out untouched when the monotonic clock cannot be read; callers then
// skip the retry back-off or end their wait loop.
bool monotonic_ms(uint64_t *out) {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return false;
    *out = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return true;
}

// Starts the back-off window from now; if the clock fails the time is stored as 0, so the window
// is measured from boot.
void note_attempt() {
    g_attempt_failed = true;
    if (!monotonic_ms(&g_last_attempt_ms))
        g_last_attempt_ms = 0;
}

void forget_attempt() { g_attempt_failed = false; }

// Only a successful state report changes anything; a failure report leaves the current state for
// ensure_connection or wait to judge.
void on_connection_state(radioctl_handle *, radioctl_status_t status) {
    if (status != RADIOCTL_STATUS_SUCCESS)
        return;
    g_state = kStateConnected;
    forget_attempt();
}

// Zeroes only the words and the name, so a state callback stored in the record before this call
// survives it.
void clear_record() {
    std::memset(g_record.words, 0, sizeof g_record.words);
    std::memset(g_record.name, 0, sizeof g_record.name);
}

// A trailing "*" turns the pattern into a prefix test: "ath*" matches "ath0" and "ath", and a bare
// "*" matches every name. Without it only the exact name matches, so an empty pattern matches only
// an empty name. A null pattern or name never matches.
bool matches(const char *pattern, const char *name) {
    if (!pattern || !name)
        return false;
    std::size_t n = std::strlen(pattern);
    if (n && pattern[n - 1] == '*')
        return std::strncmp(name, pattern, n - 1) == 0;
    return std::strcmp(name, pattern) == 0;
}

void on_roles(radioctl_handle *, void *context, radioctl_status_t status,
              const radioctl_role_list *roles) {
    auto *ctx = static_cast<Context *>(context);
    if (status != RADIOCTL_STATUS_SUCCESS) {
        set_status(status);
        return;
    }
    // The first role that passes both the radio filter and the pattern wins; a null list or null
    // role array falls through to kNoRole.
    for (uint32_t i = 0; roles && roles->roles && i < roles->count; ++i) {
        const radioctl_role &r = roles->roles[i];
        // With a filter set, a role whose radio has no name is skipped as well as one whose radio
        // name differs.
        if (ctx->radio_filter && (!r.radio_name || std::strcmp(r.radio_name, ctx->radio_filter)))
            continue;
        if (!matches(ctx->pattern, r.ifname))
            continue;
        // The band stored here is the role list's byte; a later fetch_role_details overwrites it
        // with the RADIOBAND parameter when the reply carries one.
        ctx->role_id = r.id;
        ctx->radio_id = r.radio_id;
        ctx->band = r.band;
        set_status(0);
        return;
    }
    set_status(kNoRole);
}

void on_role_config(radioctl_handle *, void *context, radioctl_status_t status,
                    const radioctl_param_list *list) {
    auto *ctx = static_cast<Context *>(context);
    // An absent list yields -22 whatever status the daemon reported.
    if (!list) {
        set_status(-22);
        return;
    }
    if (status == RADIOCTL_STATUS_SUCCESS) {
        ParamRow rows[] = {
            {RADIOCTL_PARAM_ID_WLAN_MODE, &ctx->wlan_mode, sizeof ctx->wlan_mode, false},
            {RADIOCTL_PARAM_ID_RADIOBAND, &ctx->band, sizeof ctx->band, false},
        };
        walk_param_list(list, rows);
    }
    set_status(status);
}

void on_role_state(radioctl_handle *, void *context, radioctl_status_t status,
                   const radioctl_param_list *list) {
    auto *ctx = static_cast<Context *>(context);
    // Clearing before the status check means a failed or empty reply leaves zeros, not values from
    // an earlier request on the same context.
    ctx->channel_ex = {};
    ctx->channel_info = {};
    std::memset(ctx->mimo, 0, sizeof ctx->mimo);
    ctx->capabilities = 0;
    if (status == RADIOCTL_STATUS_SUCCESS && !list) {
        set_status(-22);
        return;
    }
    if (status == RADIOCTL_STATUS_SUCCESS) {
        ParamRow rows[] = {
            {RADIOCTL_PARAM_ID_CHANNEL_EX, &ctx->channel_ex, sizeof ctx->channel_ex, false},
            {RADIOCTL_PARAM_ID_MIMO_STREAMS, ctx->mimo, sizeof ctx->mimo, false},
            {RADIOCTL_PARAM_ID_CAPABILITIES, &ctx->capabilities, sizeof ctx->capabilities, false},
            {RADIOCTL_PARAM_ID_CHANNEL_INFO, &ctx->channel_info, sizeof ctx->channel_info, false},
        };
        walk_param_list(list, rows);
    }
    set_status(status);
}

// The context's fixed part, rounded so the extra area behind it is aligned.
constexpr std::size_t kContextSpace = (sizeof(Context) + alignof(std::max_align_t) - 1) /
                                      alignof(std::max_align_t) * alignof(std::max_align_t);

} // namespace

radioctl_handle *handle() { return g_handle; }

// Runs from the load-time constructor, so the process starts with no handle, no users and no
// back-off.
void load_state() {
    std::memset(&g_record, 0, sizeof g_record);
    g_state = kStateNone;
    g_handle = nullptr;
    forget_attempt();
    g_last_attempt_ms = 0;
    g_status = kStatusIdle;
    g_users = 0;
}

int connection_state() { return g_state; }

void set_status(int status) { g_status = status; }

// Deinit runs in both the failed and the connected state, because a failed init may still have
// produced a handle. The attempt is always noted, even when nothing was open, so a request within
// kRetryMs of a deinit by the last user is refused with kFailGeneral.
void tear_down() {
    if (g_state != kStateNone) {
        radioctl_deinit(g_handle);
        g_handle = nullptr;
        clear_record();
        g_state = kStateNone;
    }
    note_attempt();
}

// Returns 0 when connected, otherwise kFailGeneral. Example of the back-off: a failed attempt at
// 5000 ms refuses a call at 12000 ms (7000 < 10000) and lets one at 15000 ms through. Without a
// readable clock no back-off applies.
int ensure_connection() {
    if (g_state == kStateConnected)
        return 0;
    uint64_t now = 0;
    if (g_attempt_failed && monotonic_ms(&now) && now - g_last_attempt_ms < kRetryMs)
        return kFailGeneral;
    // tear_down marks this attempt as failed in advance, so every failure path below keeps the
    // back-off armed and only the success paths clear it.
    tear_down();
    g_record.state_cb = on_connection_state;
    clear_record();
    // sizeof kClientName includes the terminating zero, so the name is copied terminated.
    std::memcpy(g_record.name, kClientName, sizeof kClientName);
    g_handle = nullptr;
    int r = radioctl_init(RADIOCTL_CLIENT_VERSION, &g_record, &g_handle);
    if (r == RADIOCTL_STATUS_SUCCESS) {
        if (radioctl_get_client_connect_fd(g_handle) >= 0) {
            g_state = kStateConnected;
            forget_attempt();
            return 0;
        }
        g_state = kStateFailed;
    } else if (r == RADIOCTL_STATUS_PENDING) {
        g_state = kStateFailed;
        // A pending init gets a single poll of up to kConnectPollMs; it counts as connected only
        // if that poll returned 0 and the library reports a connect descriptor.
        if (poll_once(kConnectPollMs) == 0 && radioctl_get_client_connect_fd(g_handle) >= 0) {
            g_state = kStateConnected;
            forget_attempt();
            return 0;
        }
        g_state = kStateFailed;
    } else {
        g_state = kStateFailed;
    }
    return kFailGeneral;
}

// Returns kStatusTimeout when nothing became ready, kFailGeneral when select fails for any reason,
// else the library's result for the ready sets.
int poll_once(int timeout_ms) {
    fd_set r, w, e;
    FD_ZERO(&r);
    FD_ZERO(&w);
    FD_ZERO(&e);
    int highest = -1;
    radioctl_get_fds(g_handle, &r, &w, &e, &highest);
    // Splits milliseconds for select: 1250 becomes 1 second and 250000 microseconds.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    int n = select(highest + 1, &r, &w, &e, &tv);
    if (n == 0) {
        radioctl_handle_timeout(g_handle);
        return kStatusTimeout;
    }
    if (n < 0)
        return kFailGeneral;
    return radioctl_handle_action(g_handle, &r, &w, &e);
}

// A limit of 0 means kWaitDefaultMs. Returns the callback's status, kStatusLost, or kStatusTimeout
// when no result came in time, and always leaves the status idle for the next request.
int wait(int limit_ms) {
    if (limit_ms == 0)
        limit_ms = kWaitDefaultMs;
    int result;
    // A callback that ran during the send has already stored its result, so no polling is needed.
    if (g_status != kStatusIdle) {
        result = g_status;
    } else {
        g_status = kStatusWaiting;
        uint64_t start = 0;
        bool clock = monotonic_ms(&start);
        for (;;) {
            int p = poll_once(kPollMs);
            if (p == kStatusTimeout) {
                radioctl_handle_timeout(g_handle);
            } else if (p != 0) {
                tear_down();
                g_status = kStatusLost;
            }
            uint64_t now = 0;
            // Once the clock fails the loop ends after the current slice rather than running
            // without a limit.
            clock = clock && monotonic_ms(&now);
            if (!clock || now - start >= static_cast<uint64_t>(limit_ms) ||
                g_status != kStatusWaiting)
                break;
        }
        result = g_status == kStatusWaiting ? kStatusTimeout : g_status;
    }
    g_status = kStatusIdle;
    return result;
}

// A send that neither succeeded nor is pending closes the connection, clears the back-off and
// reconnects at once, ignoring that reconnect's result, then returns the send's code unchanged.
int finish_request(int r, uint32_t *request_id) {
    if (r != RADIOCTL_STATUS_SUCCESS && r != RADIOCTL_STATUS_PENDING) {
        tear_down();
        forget_attempt();
        ensure_connection();
        return r;
    }
    int result = wait(0);
    if (result == kStatusTimeout && r == RADIOCTL_STATUS_PENDING) {
        // A timed-out pending request is cancelled by id and the id cleared, so its callback
        // cannot later write into the context.
        if (*request_id) {
            radioctl_request_cancel(g_handle, *request_id);
            *request_id = 0;
        } else {
            // Nothing to cancel by: only closing the connection guarantees the
            // callback never reaches a context that is gone after this call.
            tear_down();
        }
    }
    return result;
}

Context *create_context(const char *pattern, const char *radio_filter, std::size_t extra_size,
                        void (*release)(void *), void **extra) {
    // Context and extra area share one zeroed block; the extra area starts at kContextSpace, the
    // context size rounded up to max_align_t, e.g. a 100-byte context with 16-byte alignment puts
    // it at offset 112.
    void *mem = std::calloc(1, kContextSpace + extra_size);
    if (!mem)
        return nullptr;
    auto *ctx = static_cast<Context *>(mem);
    // With extra_size 0 the context gets no extra pointer, and *extra receives nullptr.
    init_context(*ctx, pattern, radio_filter,
                 extra_size ? static_cast<unsigned char *>(mem) + kContextSpace : nullptr);
    ctx->release = release;
    if (extra)
        *extra = ctx->extra;
    return ctx;
}

void init_context(Context &ctx, const char *pattern, const char *radio_filter, void *extra) {
    std::memset(&ctx, 0, sizeof ctx);
    ctx.pattern = pattern;
    ctx.radio_filter = radio_filter;
    // -1 marks that no role has been found yet.
    ctx.role_id = -1;
    ctx.extra = extra;
}

// The release hook gets the extra pointer, possibly null, before the single block is freed; the
// extra area must not be freed on its own.
void destroy_context(Context *ctx) {
    if (!ctx)
        return;
    if (ctx->release)
        ctx->release(ctx->extra);
    std::free(ctx);
}

// The role id is reset first so a failed or unmatched lookup leaves -1.
int find_role(Context *ctx) {
    ctx->role_id = -1;
    int r = radioctl_cfg_get_roles(g_handle, ctx, on_roles, &ctx->request_id);
    return finish_request(r, &ctx->request_id);
}

// The state request runs only when the configuration request returned 0, and its result is
// dropped; on_role_state's clearing then leaves zeros in the state fields on failure.
int fetch_role_details(Context *ctx) {
    int r =
        radioctl_cfg_get_role_config(g_handle, ctx, ctx->role_id, on_role_config, &ctx->request_id);
    int result = finish_request(r, &ctx->request_id);
    if (result == 0) {
        r = radioctl_cfg_get_role_state(g_handle, ctx, ctx->role_id, on_role_state,
                                        &ctx->request_id);
        finish_request(r, &ctx->request_id);
    }
    return result;
}

// Items are a 32-bit id at offset 0 and a 16-bit value length at offset 4, little-endian, each
// followed by its value; the next item begins right after the value.
void walk_param_list(const radioctl_param_list *list, std::span<ParamRow> rows) {
    if (!list)
        return;
    const uint8_t *data = RADIOCTL_PARAM_LIST_DATA(list);
    const uint32_t total = list->length;
    uint32_t pos = 0;
    while (total - pos >= RADIOCTL_PARAM_HEAD_LEN) {
        uint32_t id = load_le32(data + pos);
        uint16_t len = load_le16(data + pos + 4);
        // Stopping here keeps pos at or below total, so the unsigned difference in the loop test
        // cannot wrap.
        if (RADIOCTL_PARAM_HEAD_LEN + len > total - pos)
            break;
        for (ParamRow &row : rows) {
            // Skipping filled rows lets two rows with the same id take the first and second items
            // of that id in turn; items no row wants are stepped over.
            if (row.id != id || row.filled)
                continue;
            row.filled = true;
            // A value shorter than the row's size leaves the rest of the destination unchanged; a
            // longer one is cut to size.
            std::memcpy(row.dest, data + pos + RADIOCTL_PARAM_HEAD_LEN,
                        std::min<std::size_t>(len, row.size));
            break;
        }
        pos += RADIOCTL_PARAM_HEAD_LEN + len;
    }
}

} // namespace airconf

using namespace airconf;

extern "C" {

// Only counts the user; no connection is opened here.
int wlan_airconfutil_init(void) {
    ++g_users;
    return 0;
}

// Returns -1 with a message when there is no user to drop, else 0.
int wlan_airconfutil_deinit(void) {
    if (g_users == 0) {
        std::printf("wlan_airconfutil_deinit: failed - ref counter is already 0\n");
        return -1;
    }
    if (--g_users == 0)
        tear_down();
    return 0;
}

} // extern "C"

namespace {

__attribute__((constructor)) void on_load() { airconf::load_state(); }

// Closes the connection at unload even if users are still counted.
__attribute__((destructor)) void on_unload() { tear_down(); }

} // namespace
