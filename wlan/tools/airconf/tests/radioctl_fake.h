// A scripted client library with the engine calls of libradioctl, in-process:
// init results 0, 2 or failure, callbacks inside the send or at a later
// radioctl_handle_action, requests that are never answered, a connection that
// goes away, and counts of every call. Its descriptor is fake::kFd; a test
// that wraps select() asks fake::ready() whether to report it readable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <radioctl/radioctl_client.h>

namespace fake {

inline constexpr int kFd = 1000;

enum class Answer {
    inside, // the callback runs inside the send, which returns 0
    later, // the send returns 2; the callback runs at the next radioctl_handle_action
    never, // the send returns 2; nothing follows
    send_fails, // the send returns RADIOCTL_STATUS_FAIL_GENERAL, no callback
};

struct Rule {
    Answer answer = Answer::inside;
    radioctl_status_t status = RADIOCTL_STATUS_SUCCESS;
    bool result = true; // false: the callback gets no result record
    bool drop = false; // the connection goes away when the answer is due
};

struct RoleRow {
    int32_t id;
    uint8_t band;
    std::string ifname;
    std::string radio_name;
    int32_t radio_id;
};

using Params = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

struct Script {
    std::vector<int> init_results; // one per radioctl_init call; 0 once they run out
    bool confirm_pending = true; // after init 2, the state callback gets 0 at the next action
    int connect_fd = 7;
    bool set_request_ids = true;
    std::map<std::string, Rule> rules; // by request name, e.g. "get_stations"

    std::vector<RoleRow> roles;
    Params role_config;
    Params role_state;
    std::vector<radioctl_station_entry> stations;
    std::map<int32_t, std::vector<radioctl_channel_entry>> channels; // by radio id
    std::vector<radioctl_radio_load_entry> load;
    uint64_t scan_time = 0;
    std::vector<radioctl_scan_entry> scan;
    std::vector<radioctl_noisefloor_entry> noise_floor;
    std::vector<radioctl_radar_event_entry> radar;
    radioctl_statistics stats{};
};

// One request as the fake received it.
struct Request {
    std::string name;
    int32_t id = 0; // role or radio id
    int32_t words[3] = {};
    uint8_t mac[RADIOCTL_MAC_ADDR_LEN] = {};
    uint8_t state = 0;
    uint32_t request_id = 0;
};

struct Counts {
    int init = 0;
    int deinit = 0;
    int get_fds = 0;
    int handle_action = 0;
    int handle_timeout = 0;
    std::vector<uint32_t> cancelled;
};

// Everything back to its start: script, counts, requests, queued callbacks.
void reset();
Script &script();
const Counts &counts();
const std::vector<Request> &requests();
// Queued callbacks (answers due and the pending confirmation), or a drop due.
bool ready();
std::size_t queued();

} // namespace fake
