// The simulated daemon's scenario: radios, roles and per-request faults, read
// from a JSON file (format in ../README.md).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <radioctl/radioctl_client.h>
#include <radioctl/radioctl_tables.h>

namespace radiod_sim {

struct Radio {
    int32_t id = 0;
    std::string name;
    uint8_t band = 0;
    std::vector<radioctl_channel_entry> channels;
    std::vector<radioctl_noisefloor_entry> noise_floor;
    std::vector<radioctl_radar_event_entry> radar;
    int32_t scan_value = 0;
    uint64_t scan_time = 0;
    std::vector<radioctl_scan_entry> scan;
    std::vector<radioctl_radio_load_entry> load;
};

struct ChannelEx {
    uint32_t lowest = 0;
    uint32_t highest = 0;
    uint32_t primary = 0;
};

struct Role {
    radioctl_role role{}; // names point into the two strings below
    std::string ifname;
    std::string radio_name;
    // Configuration parameters (absent ones are not sent).
    std::optional<uint32_t> wlan_mode;
    std::optional<uint8_t> radioband;
    // State and its parameters.
    uint16_t role_state = 11;
    std::optional<ChannelEx> channel_ex;
    std::optional<radioctl_channel_info> channel_info;
    std::optional<std::vector<uint8_t>> mimo;
    std::optional<uint32_t> capabilities;
    std::vector<radioctl_station_entry> stations;
    radioctl_statistics stats{};
};

// What happens to a request of one name.
struct Fault {
    unsigned delay_ms = 0; // the answer comes this much later
    bool has_status = false; // status replaces the status word
    int32_t status = 0;
    bool no_answer = false; // nothing is answered
    bool late = false; // answered just before the next request is served
    bool drop = false; // the connection it came over is dropped, unanswered
    int exit_status = -1; // the daemon ends at once with this status, unanswered
    int count = -1; // how many requests it applies to; -1 for all
};

struct Scenario {
    std::vector<Radio> radios;
    std::vector<Role> roles;
    std::map<std::string, Fault> faults;

    const Radio *radio(int32_t id) const;
    const Role *role(int32_t id) const;
};

// Reads the file; on failure false with a line of explanation in *error.
bool load_scenario(const std::string &path, Scenario *out, std::string *error);

} // namespace radiod_sim
