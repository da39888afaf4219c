// Plays the daemon for the parameter validators: value definitions kept in a
// product configuration container, static radio and role records, and the
// frequencies each radio can use. Install() puts its operations table in place.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <utility>

#include "radioctl/radioctl_param_validate.h"
#include "radioctl/radioctl_prod_cfg.h"

namespace priv_test {

class FakeDaemon {
public:
    FakeDaemon();
    ~FakeDaemon();
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    // Parameter id allows values per radio: one rule per radio, conditioned on
    // the radio id.
    void allow_per_radio(
        radioctl_param_id id,
        std::initializer_list<std::pair<int32_t, std::initializer_list<int32_t>>> radios);
    // Parameter id allows values for the role operating modes on the radios.
    void allow_for(radioctl_param_id id, std::initializer_list<int32_t> opmodes,
                   std::initializer_list<int32_t> radios, std::initializer_list<int32_t> values);
    void add_radio(const radioctl_cfg_radio &r) { radios_[r.id] = r; }
    void add_role(const radioctl_cfg_role &r) { roles_[r.role_id] = r; }
    void usable(int32_t radio, std::initializer_list<uint32_t> khz);

    // 0, or what radioctl_param_validate_init answers.
    int install() { return radioctl_param_validate_init(&kOps, this); }
    int calls() const { return calls_; }
    radioctl_cfg_prod_cfg *prod_cfg() const { return cfg_; }

    static const radioctl_param_ops kOps;

private:
    static const radioctl_cfg_value_def *value_def(radioctl_param_id id, void *user);
    static const radioctl_cfg_radio *radio(int32_t id, void *user);
    static const radioctl_cfg_role *role(int32_t role_id, void *user, int32_t radio_id);
    static int channel(uint32_t khz, int32_t radio_id, void *, void *, void *user);

    radioctl_cfg_value_def *definition_for(radioctl_param_id id);

    radioctl_cfg_prod_cfg *cfg_;
    std::map<int32_t, radioctl_cfg_radio> radios_;
    std::map<int32_t, radioctl_cfg_role> roles_; // shallow: the validators only read them
    std::map<int32_t, std::set<uint32_t>> usable_;
    int calls_ = 0;
};

} // namespace priv_test
