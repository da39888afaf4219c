// The engine under every call of libairconf: one connection per process that
// opens on demand and backs off after failures, the request status that result
// callbacks fill, the wait that drives the connection until a result has come,
// per-call request contexts, the role lookup and the parameter-list walker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <radioctl/radioctl_client.h>

namespace airconf {

// Request status words of the engine (besides what callbacks deliver).
inline constexpr int kStatusLost = 97;
inline constexpr int kStatusIdle = 98;
inline constexpr int kStatusWaiting = 99;
inline constexpr int kStatusTimeout = 5;
inline constexpr int kFailGeneral = static_cast<int>(0x80000001u);
inline constexpr int kFailNotSupported = static_cast<int>(0x80000002u);
inline constexpr int kNoRole = -14;

// Connection states.
inline constexpr int kStateNone = 0;
inline constexpr int kStateFailed = 1;
inline constexpr int kStateConnected = 3;

// After a failed attempt the next one waits this long.
inline constexpr uint64_t kRetryMs = 10000;
inline constexpr int kWaitDefaultMs = 2000;
inline constexpr int kPollMs = 250;
inline constexpr int kConnectPollMs = 1000;

struct ChannelEx {
    uint32_t lowest;
    uint32_t highest;
    uint32_t primary;
};

struct Context {
    const char *pattern;
    const char *radio_filter; // or nullptr
    int32_t role_id;
    int32_t radio_id;
    uint8_t band; // the role list's band byte, then RADIOBAND
    uint32_t wlan_mode;
    ChannelEx channel_ex;
    radioctl_channel_info channel_info;
    uint8_t mimo[2];
    uint32_t capabilities;
    uint32_t request_id; // set by the client library while a request is pending
    void *extra;
    void (*release)(void *extra);
};

int ensure_connection();
void tear_down();
radioctl_handle *handle();
int poll_once(int timeout_ms);
int wait(int limit_ms);
// r is the send's result; request_id the field the send filled.
int finish_request(int r, uint32_t *request_id);
// Every result callback ends with this.
void set_status(int status);

// nullptr when memory is short; *extra receives the zeroed extra area (or nullptr).
Context *create_context(const char *pattern, const char *radio_filter, std::size_t extra_size,
                        void (*release)(void *), void **extra);
void destroy_context(Context *ctx);
// A context for the caller's own storage (the stack): zeroed, no role yet.
void init_context(Context &ctx, const char *pattern, const char *radio_filter, void *extra);

// 0 when a role matched, kNoRole when none did, else the request's result.
int find_role(Context *ctx);
// The result of the role-configuration request.
int fetch_role_details(Context *ctx);

struct ParamRow {
    uint32_t id;
    void *dest;
    std::size_t size;
    bool filled;
};
// Copies the value of the first item of each row's id into its destination, at
// most size bytes; a walk stops at an item that reaches past the list.
void walk_param_list(const radioctl_param_list *list, std::span<ParamRow> rows);

// The state of a freshly loaded library: no connection, no failed attempt.
void load_state();
// Test view of the process-wide state.
int connection_state();

} // namespace airconf
