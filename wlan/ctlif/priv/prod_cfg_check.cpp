// Whether a product's value definitions allow a value. Every failure answers
// 0, so a missing definition never allows anything.
#include <cstdint>
#include <cstring>

#include <radiodcommon/sysprt.h>

#include "radioctl/radioctl_prod_cfg.h"

namespace {

// Exact values are checked before inclusive ranges, and a set with neither answers 0. With values
// {1,6,11} and range [36,64], 40 passes by the range and 2 fails both.
int _radioctl_cfg_value_ranges_check_int32(const radioctl_cfg_value_range_def &set, int32_t v) {
    if (set.values)
        for (uint32_t i = 0; i < set.value_count; ++i)
            if (set.values[i] == v)
                return 1;
    if (set.ranges)
        for (uint32_t i = 0; i < set.range_count; ++i)
            if (set.ranges[i].min <= v && v <= set.ranges[i].max)
                return 1;
    return 0;
}

// A negative entry cannot describe an unsigned value: the definition does not
// fit the parameter.
int _radioctl_cfg_value_ranges_check_uint32(const radioctl_cfg_value_range_def &set, uint32_t v) {
    if (set.values)
        for (uint32_t i = 0; i < set.value_count; ++i) {
            // The order of entries matters: with values {-1,5}, checking 5 answers 0 on the -1,
            // while {5,-1} answers 1 before reaching it.
            if (set.values[i] < 0) {
                sysprt_err(nullptr, "Signed type mismatch.");
                return 0;
            }
            if (static_cast<uint32_t>(set.values[i]) == v)
                return 1;
        }
    if (set.ranges)
        for (uint32_t i = 0; i < set.range_count; ++i) {
            const radioctl_cfg_value_range &r = set.ranges[i];
            if (r.min < 0 || r.max < 0) {
                sysprt_err(nullptr, "Signed type mismatch.");
                return 0;
            }
            // Both range bounds are inclusive, compared after they are known to be non-negative.
            if (static_cast<uint32_t>(r.min) <= v && v <= static_cast<uint32_t>(r.max))
                return 1;
        }
    return 0;
}

int _radioctl_cfg_value_ranges_check_string(const radioctl_cfg_value_range_def &set,
                                            const char *s) {
    // A NULL string or a set without strings answers 0. NULL entries inside the list are skipped.
    if (!s || !set.strings)
        return 0;
    for (uint32_t i = 0; i < set.string_count; ++i)
        if (set.strings[i] && std::strcmp(set.strings[i], s) == 0)
            return 1;
    return 0;
}

int _radioctl_cfg_value_ranges_check(const radioctl_cfg_value_range_def &set, uint32_t type,
                                     const radioctl_cfg_param_value &value) {
    // The type chooses which member of the value union is read: s32, u32 or str.
    switch (type) {
    case RADIOCTL_CFG_VALUE_TYPE_INT32:
        return _radioctl_cfg_value_ranges_check_int32(set, value.s32);
    case RADIOCTL_CFG_VALUE_TYPE_UINT32:
        return _radioctl_cfg_value_ranges_check_uint32(set, value.u32);
    case RADIOCTL_CFG_VALUE_TYPE_STRING:
        return _radioctl_cfg_value_ranges_check_string(set, value.str);
    default: sysprt_err(nullptr, "Invalid type (%d).", static_cast<int>(type)); return 0;
    }
}

const radioctl_cfg_param_dependency *find_dependency(const radioctl_cfg_param_dependency *list,
                                                     uint32_t id) {
    // The list ends at the first entry whose id is 0, so a dependency with id 0 is never found; a
    // NULL list finds nothing.
    for (; list && list->id != 0; ++list)
        if (list->id == id)
            return list;
    return nullptr;
}

bool rule_matches(const radioctl_cfg_value_def_rule &rule,
                  const radioctl_cfg_param_dependency *deps) {
    // A rule without a conditions array, or with condition_count 0, applies to every context.
    if (!rule.conditions)
        return true;
    for (uint32_t i = 0; i < rule.condition_count; ++i) {
        const radioctl_cfg_condition_def &c = rule.conditions[i];
        const radioctl_cfg_param_dependency *d = find_dependency(deps, c.id);
        // All conditions must hold. A condition whose dependency is missing fails the rule, and
        // the dependency's own type decides how its values are checked.
        if (!d || !_radioctl_cfg_value_ranges_check(c.values, d->type, d->value))
            return false;
    }
    return true;
}

} // namespace

extern "C" {

int radioctl_cfg_value_ranges_check_int32(const radioctl_cfg_value_range_def *set, int32_t value) {
    if (!set) {
        sysprt_err(nullptr, "No value definition given.");
        return 0;
    }
    return _radioctl_cfg_value_ranges_check_int32(*set, value);
}

int radioctl_cfg_value_def_check_value(const radioctl_cfg_value_def *def,
                                       const radioctl_cfg_param_check_ctx *ctx) {
    if (!ctx) {
        sysprt_err(nullptr, "Parameter check context is NULL");
        return 0;
    }
    if (!def) {
        sysprt_err(nullptr, "Value def. is NULL");
        return 0;
    }
    if (!def->rules)
        return 0;
    // The first rule whose conditions hold decides alone. If its allowed set rejects the value,
    // later rules are not tried and the answer is 0.
    for (uint32_t i = 0; i < def->rule_count; ++i)
        if (rule_matches(def->rules[i], ctx->dependencies))
            return _radioctl_cfg_value_ranges_check(def->rules[i].allowed, ctx->type, ctx->value);
    return 0;
}

int radioctl_cfg_value_def_contains_value_int32(const radioctl_cfg_value_def *def,
                                                uint32_t condition_id, int32_t condition_value,
                                                int32_t value) {
    if (!def) {
        sysprt_err(nullptr, "No value definition given.");
        return 0;
    }
    if (!def->rules)
        return 0;
    for (uint32_t i = 0; i < def->rule_count; ++i) {
        const radioctl_cfg_value_def_rule &rule = def->rules[i];
        // A condition_id of 0 skips the conditions and tries each rule's allowed set in turn.
        if (condition_id != 0) {
            uint32_t n = rule.conditions ? rule.condition_count : 0;
            // In this mode every rule must have exactly one condition. A rule with none or with
            // several ends the whole search with 0, not just that rule.
            if (n == 0) {
                sysprt_err(nullptr, "Invalid empty condition(type=%d).",
                           static_cast<int>(condition_id));
                return 0;
            }
            if (n > 1) {
                sysprt_err(nullptr, "Too many conditions(type=%d).",
                           static_cast<int>(condition_id));
                return 0;
            }
            const radioctl_cfg_condition_def &c = rule.conditions[0];
            // A rule keyed to another id, or whose condition rejects condition_value, is skipped
            // and the next rule is tried.
            if (c.id != condition_id ||
                !_radioctl_cfg_value_ranges_check_int32(c.values, condition_value))
                continue;
        }
        if (_radioctl_cfg_value_ranges_check_int32(rule.allowed, value))
            return 1;
    }
    return 0;
}

int radioctl_cfg_transaction_id_cmp(const radioctl_rpc_transaction_id *a,
                                    const radioctl_rpc_transaction_id *b) {
    // A NULL side sorts first, and two NULLs compare equal.
    if (!a || !b)
        return (a != nullptr) - (b != nullptr);
    // high forms the upper 32 bits, so it decides first: {high 1, low 0} is greater than {high 0,
    // low 0xFFFFFFFF}.
    uint64_t x = (static_cast<uint64_t>(a->high) << 32) | a->low;
    uint64_t y = (static_cast<uint64_t>(b->high) << 32) | b->low;
    return x < y ? -1 : (x > y ? 1 : 0);
}

} // extern "C"
