/*
 * Backs the parameter validators with in-memory data instead of a running daemon. Value
 * definitions live in the product configuration's value_defs map, keyed by parameter id; radios
 * and roles live in std::maps; usable frequencies live in a set per radio. A test fills these
 * through the header's setters and then calls install(), which hands kOps and this object to
 * radioctl_param_validate_init. Each static callback casts user back to the FakeDaemon and bumps
 * calls_ before answering. The destructor deinitializes validation before it destroys the
 * configuration that the definitions belong to.
 */
#include "fake_daemon.h"

#include <cstdlib>
#include <cstring>

namespace priv_test {

namespace {

// The id itself, widened to uintptr_t and cast to a pointer, serves as the map key, so keys need
// no storage of their own.
void *key(radioctl_param_id id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }

template <class T>
T *array_of(std::initializer_list<T> items) {
    // At least one element is allocated, so an empty list still yields a non-null, zeroed block
    // while its count stays 0.
    auto *p = static_cast<T *>(std::calloc(items.size() ? items.size() : 1, sizeof(T)));
    std::copy(items.begin(), items.end(), p);
    return p;
}

radioctl_cfg_value_range_def set_of(std::initializer_list<int32_t> values) {
    radioctl_cfg_value_range_def s{};
    s.values = array_of(values);
    s.value_count = static_cast<uint32_t>(values.size());
    return s;
}

void add_rule(radioctl_cfg_value_def *def, std::initializer_list<radioctl_cfg_condition_def> conds,
              std::initializer_list<int32_t> allowed) {
    // Grows the rule array by one per call, so rules keep the order they were added in. The new
    // slot is zeroed before it is filled.
    def->rules = static_cast<radioctl_cfg_value_def_rule *>(
        std::realloc(def->rules, sizeof(radioctl_cfg_value_def_rule) * (def->rule_count + 1)));
    radioctl_cfg_value_def_rule &r = def->rules[def->rule_count++];
    r = radioctl_cfg_value_def_rule{};
    r.conditions = array_of(conds);
    r.condition_count = static_cast<uint32_t>(conds.size());
    r.allowed = set_of(allowed);
}

} // namespace

const radioctl_param_ops FakeDaemon::kOps = {value_def, radio, role, channel};

FakeDaemon::FakeDaemon() : cfg_(radioctl_cfg_prod_cfg_create()) {}

FakeDaemon::~FakeDaemon() {
    radioctl_param_validate_deinit();
    radioctl_cfg_prod_cfg_destroy(cfg_);
}

radioctl_cfg_value_def *FakeDaemon::definition_for(radioctl_param_id id) {
    // Looks the definition up first, so repeated allow_* calls for one id add rules to a single
    // definition; only a missing one is created zeroed and stored.
    auto *def = static_cast<radioctl_cfg_value_def *>(linked_map_get(&cfg_->value_defs, key(id)));
    if (!def) {
        def = static_cast<radioctl_cfg_value_def *>(std::calloc(1, sizeof(radioctl_cfg_value_def)));
        linked_map_put(&cfg_->value_defs, key(id), def);
    }
    return def;
}

void FakeDaemon::allow_per_radio(
    radioctl_param_id id,
    std::initializer_list<std::pair<int32_t, std::initializer_list<int32_t>>> radios) {
    radioctl_cfg_value_def *def = definition_for(id);
    for (const auto &[radio_id, values] : radios)
        add_rule(def, {{RADIOCTL_CFG_CONDITION_RADIO_ID, set_of({radio_id})}}, values);
}

void FakeDaemon::allow_for(radioctl_param_id id, std::initializer_list<int32_t> opmodes,
                           std::initializer_list<int32_t> radios,
                           std::initializer_list<int32_t> values) {
    add_rule(definition_for(id),
             {{RADIOCTL_CFG_CONDITION_ROLE_OPMODE, set_of(opmodes)},
              {RADIOCTL_CFG_CONDITION_RADIO_ID, set_of(radios)}},
             values);
}

void FakeDaemon::usable(int32_t radio, std::initializer_list<uint32_t> khz) {
    usable_[radio].insert(khz.begin(), khz.end());
}

const radioctl_cfg_value_def *FakeDaemon::value_def(radioctl_param_id id, void *user) {
    auto *d = static_cast<FakeDaemon *>(user);
    ++d->calls_;
    return static_cast<const radioctl_cfg_value_def *>(
        linked_map_get(&d->cfg_->value_defs, key(id)));
}

const radioctl_cfg_radio *FakeDaemon::radio(int32_t id, void *user) {
    auto *d = static_cast<FakeDaemon *>(user);
    ++d->calls_;
    auto it = d->radios_.find(id);
    return it == d->radios_.end() ? nullptr : &it->second;
}

// Answers null both for an unknown role and for a known role that belongs to a different radio
// than the one asked about.
const radioctl_cfg_role *FakeDaemon::role(int32_t role_id, void *user, int32_t radio_id) {
    auto *d = static_cast<FakeDaemon *>(user);
    ++d->calls_;
    auto it = d->roles_.find(role_id);
    return it == d->roles_.end() || it->second.radio_id != radio_id ? nullptr : &it->second;
}

int FakeDaemon::channel(uint32_t khz, int32_t radio_id, void *, void *, void *user) {
    auto *d = static_cast<FakeDaemon *>(user);
    ++d->calls_;
    auto it = d->usable_.find(radio_id);
    // Returns 0 only when the frequency was listed for that radio through usable(); an unlisted
    // frequency or a radio with no entry gets -22.
    return it != d->usable_.end() && it->second.count(khz) ? 0 : -22;
}

} // namespace priv_test
