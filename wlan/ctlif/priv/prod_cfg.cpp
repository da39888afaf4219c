// Records of the product configuration and their container.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <radiodcommon/sysprt.h>
#include <radioctl/radioctl_cfg.h>

#include "radioctl/radioctl_prod_cfg.h"

namespace {

// Reports an error at error level, tagged with the function name passed in. The line number is
// that of the expansion inside the helper that uses the macro, not the caller's line.
#define PRIV_ERR_IN(fn, fmt, ...)                                                                  \
    _sysprt_print_i(nullptr, SYSPRT_LEVEL_ERROR, "%s:%d: " fmt, fn, __LINE__, ##__VA_ARGS__)

// Three-way compare that returns -1, 0 or 1. For bools false sorts before true, so compare_arrays
// can pass in non-null tests and the side without an array comes first.
template <class T>
int order(T a, T b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// NULL sorts first; *decided tells whether that already settled it.
int null_first(const void *a, const void *b, bool *decided) {
    *decided = !a || !b;
    // a NULL and b set gives -1, both NULL gives 0, and a set with b NULL gives 1; decided is true
    // in all three cases. Only when both are set is it 0 with decided false, so the caller goes on
    // to the fields.
    if (!a)
        return b ? -1 : 0;
    return b ? 0 : 1;
}

// Counts are compared before the arrays, so both arrays hold n elements (a
// count without an array compares as the emptier side).
template <class T, class Cmp>
int compare_arrays(const T *a, const T *b, uint32_t n, Cmp cmp) {
    // Both counts are already known to be equal to n here. So a record with count 2 but no ids
    // array compares as -1 against one with count 2 and real ids.
    if (!a || !b)
        return order(a != nullptr, b != nullptr);
    // Lexicographic: the first unequal element decides, so [1,2] against [1,3] gives -1 at index
    // 1.
    for (uint32_t i = 0; i < n; ++i)
        if (int c = cmp(a[i], b[i]))
            return c;
    return 0;
}

// A copy of n elements in *out (none for n = 0 or no source array); false
// when the allocation fails.
template <class T>
bool dup_array(const T *src, uint32_t n, T **out, uint32_t *count) {
    *out = nullptr;
    *count = 0;
    // A count that comes without an array becomes count 0 in the copy, the same as an empty
    // source.
    if (n == 0 || !src)
        return true;
    auto *p = static_cast<T *>(std::malloc(sizeof(T) * n));
    if (!p)
        return false;
    // A bytewise copy, so it only suits element types that own no pointers; here it copies the
    // int32 id arrays.
    std::memcpy(p, src, sizeof(T) * n);
    *out = p;
    *count = n;
    return true;
}

// Allocates a zeroed record and copies into it; nothing stays allocated on failure.
template <class T>
T *clone_with(const char *fn, const T *src, int (*copy)(const T *, T *)) {
    if (!src) {
        PRIV_ERR_IN(fn, "Invalid NULL pointer.");
        return nullptr;
    }
    // Zeroed, because each copy function first clears its target; with calloc that clear meets
    // only NULL pointers and zero counts and frees nothing.
    auto *r = static_cast<T *>(std::calloc(1, sizeof(T)));
    if (!r) {
        PRIV_ERR_IN(fn, "Insufficient memory");
        return nullptr;
    }
    if (copy(src, r) != 0) {
        PRIV_ERR_IN(fn, "Clone error");
        std::free(r); // the failed copy left it cleared
        return nullptr;
    }
    // A copy that returns 0 without filling the record still yields a record here. The rule copy
    // does this for a type outside 1..3, so the clone is then a zeroed rule.
    return r;
}

// The checks every copy starts with. Returns 1 to go on, else the result.
template <class T>
int copy_prologue(const char *fn, const T *src, T *dst, int *result) {
    if (!src || !dst) {
        PRIV_ERR_IN(fn, "Invalid NULL pointer");
        *result = -22;
        // A NULL on either side makes the caller return -22 without touching anything.
        return 0;
    }
    // Clearing the target first would free the source's own parts.
    if (src == dst) {
        *result = 0;
        return 0;
    }
    // 1 means both records are distinct and non-NULL. The caller then clears dst, so dst must hold
    // a valid or zeroed record, never uninitialised memory.
    return 1;
}

// Only rule types 1, 2 and 3 carry a master/slave body that is compared and cloned. Type 0 or 4
// carries none.
bool rule_type_has_body(uint32_t type) { return type >= 1 && type <= 3; }

// void* adapters that prod_cfg_create hands to the linked maps, one per stored record type. Each
// forwards to that type's free function, which releases the record and everything it owns.
void value_def_cleaner(void *p) {
    radioctl_cfg_value_def_free(static_cast<radioctl_cfg_value_def *>(p));
}
void feature_cleaner(void *p) { radioctl_cfg_feature_free(static_cast<radioctl_cfg_feature *>(p)); }
void special_handling_cleaner(void *p) {
    radioctl_cfg_special_handling_free(static_cast<radioctl_cfg_special_handling *>(p));
}
void device_opmode_cleaner(void *p) {
    radioctl_cfg_device_opmode_free(static_cast<radioctl_cfg_device_opmode *>(p));
}

} // namespace

extern "C" {

// ---- Value definitions -------------------------------------------------------------

radioctl_cfg_value_range_def *radioctl_cfg_value_range_def_clear(radioctl_cfg_value_range_def *r) {
    // Clears return their argument, NULL included, so each free function can be written as
    // free(clear(r)) and stays a no-op for NULL.
    if (!r)
        return r;
    // Each of the string_count strings is freed before the array that holds them; values and
    // ranges are flat arrays and need a single free each.
    if (r->strings)
        for (uint32_t i = 0; i < r->string_count; ++i)
            std::free(r->strings[i]);
    std::free(r->strings);
    std::free(r->values);
    std::free(r->ranges);
    *r = radioctl_cfg_value_range_def{};
    return r;
}

// values is embedded in the condition, so it is cleared in place rather than freed.
radioctl_cfg_condition_def *radioctl_cfg_condition_def_clear(radioctl_cfg_condition_def *r) {
    if (!r)
        return r;
    radioctl_cfg_value_range_def_clear(&r->values);
    *r = radioctl_cfg_condition_def{};
    return r;
}

// Each condition is cleared in depth before the array goes. extra is freed as one block, and the
// embedded allowed set is cleared in place.
radioctl_cfg_value_def_rule *radioctl_cfg_value_def_rule_clear(radioctl_cfg_value_def_rule *r) {
    if (!r)
        return r;
    if (r->conditions)
        for (uint32_t i = 0; i < r->condition_count; ++i)
            radioctl_cfg_condition_def_clear(&r->conditions[i]);
    std::free(r->conditions);
    std::free(r->extra);
    radioctl_cfg_value_range_def_clear(&r->allowed);
    *r = radioctl_cfg_value_def_rule{};
    return r;
}

// Clears every rule, and through them every condition and value set, then frees the rule array.
radioctl_cfg_value_def *radioctl_cfg_value_def_clear(radioctl_cfg_value_def *r) {
    if (!r)
        return r;
    if (r->rules)
        for (uint32_t i = 0; i < r->rule_count; ++i)
            radioctl_cfg_value_def_rule_clear(&r->rules[i]);
    std::free(r->rules);
    *r = radioctl_cfg_value_def{};
    return r;
}

// Only for records on the heap, since the record itself is passed to free after it is emptied.
void radioctl_cfg_value_def_free(radioctl_cfg_value_def *r) {
    std::free(radioctl_cfg_value_def_clear(r));
}

// ---- Master/slave entries ----------------------------------------------------------------

int radioctl_cfg_pdo_master_slave_compare(const radioctl_cfg_pdo_master_slave *a,
                                          const radioctl_cfg_pdo_master_slave *b) {
    bool decided;
    int c = null_first(a, b, &decided);
    if (decided)
        return c;
    // Order: id, then id_count, then the ids themselves. {id 5, ids [1,2]} against {id 5, ids
    // [1,3]} ties on id and count, then gives -1 on the second id.
    if ((c = order(a->id, b->id)) || (c = order(a->id_count, b->id_count)))
        return c;
    return compare_arrays(a->ids, b->ids, a->id_count, order<int32_t>);
}

radioctl_cfg_pdo_master_slave *
radioctl_cfg_pdo_master_slave_clear(radioctl_cfg_pdo_master_slave *r) {
    if (!r)
        return r;
    std::free(r->ids);
    *r = radioctl_cfg_pdo_master_slave{};
    return r;
}

int radioctl_cfg_pdo_master_slave_copy(const radioctl_cfg_pdo_master_slave *src,
                                       radioctl_cfg_pdo_master_slave *dst) {
    int rc;
    if (!copy_prologue(__func__, src, dst, &rc))
        return rc;
    // The prologue has ruled out src == dst, so freeing dst's old ids here cannot touch the
    // source.
    radioctl_cfg_pdo_master_slave_clear(dst);
    dst->id = src->id;
    // dup_array copies the count together with the array. On failure dst is left cleared and -12
    // is returned.
    if (!dup_array(src->ids, src->id_count, &dst->ids, &dst->id_count)) {
        sysprt_err(nullptr, "Insufficient memory");
        radioctl_cfg_pdo_master_slave_clear(dst);
        return -12;
    }
    return 0;
}

void radioctl_cfg_pdo_master_slave_free(radioctl_cfg_pdo_master_slave *r) {
    std::free(radioctl_cfg_pdo_master_slave_clear(r));
}

radioctl_cfg_pdo_master_slave *
radioctl_cfg_pdo_master_slave_clone(const radioctl_cfg_pdo_master_slave *src) {
    return clone_with(__func__, src, radioctl_cfg_pdo_master_slave_copy);
}

// ---- Master/slave bodies -----------------------------------------------------------------

int radioctl_cfg_pdo_rule_master_slave_compare(const radioctl_cfg_pdo_rule_master_slave *a,
                                               const radioctl_cfg_pdo_rule_master_slave *b) {
    bool decided;
    int c = null_first(a, b, &decided);
    if (decided)
        return c;
    // Entry counts are compared before the entries, so the element loop never reads past either
    // array.
    if ((c = order(a->entry_count, b->entry_count)))
        return c;
    return compare_arrays(
        a->entries, b->entries, a->entry_count,
        [](const radioctl_cfg_pdo_master_slave &x, const radioctl_cfg_pdo_master_slave &y) {
            return radioctl_cfg_pdo_master_slave_compare(&x, &y);
        });
}

radioctl_cfg_pdo_rule_master_slave *
radioctl_cfg_pdo_rule_master_slave_clear(radioctl_cfg_pdo_rule_master_slave *r) {
    if (!r)
        return r;
    // Each entry's own ids array goes before the entry array itself.
    if (r->entries)
        for (uint32_t i = 0; i < r->entry_count; ++i)
            radioctl_cfg_pdo_master_slave_clear(&r->entries[i]);
    std::free(r->entries);
    *r = radioctl_cfg_pdo_rule_master_slave{};
    return r;
}

int radioctl_cfg_pdo_rule_master_slave_copy(const radioctl_cfg_pdo_rule_master_slave *src,
                                            radioctl_cfg_pdo_rule_master_slave *dst) {
    int rc;
    if (!copy_prologue(__func__, src, dst, &rc))
        return rc;
    radioctl_cfg_pdo_rule_master_slave_clear(dst);
    // An empty or array-less source leaves dst cleared and counts as success.
    if (src->entry_count == 0 || !src->entries)
        return 0;
    // Zeroed entries let each entry copy's initial clear run harmlessly.
    dst->entries = static_cast<radioctl_cfg_pdo_master_slave *>(
        std::calloc(src->entry_count, sizeof(radioctl_cfg_pdo_master_slave)));
    if (dst->entries) {
        // entry_count is set before any entry is copied, so the cleanup below walks every slot.
        // Slots not yet reached are still zeroed and clear to nothing.
        dst->entry_count = src->entry_count;
        uint32_t i = 0;
        // Stops at the first failing entry. Source and target entries are distinct and non-NULL,
        // so an entry copy can only fail with -12.
        while (i < src->entry_count &&
               radioctl_cfg_pdo_master_slave_copy(&src->entries[i], &dst->entries[i]) == 0)
            ++i;
        if (i == src->entry_count)
            return 0;
    }
    // Both a failed array allocation and a failed entry copy end here, leaving dst empty and
    // returning -12.
    sysprt_err(nullptr, "Insufficient memory");
    radioctl_cfg_pdo_rule_master_slave_clear(dst);
    return -12;
}

void radioctl_cfg_pdo_rule_master_slave_free(radioctl_cfg_pdo_rule_master_slave *r) {
    std::free(radioctl_cfg_pdo_rule_master_slave_clear(r));
}

radioctl_cfg_pdo_rule_master_slave *
radioctl_cfg_pdo_rule_master_slave_clone(const radioctl_cfg_pdo_rule_master_slave *src) {
    return clone_with(__func__, src, radioctl_cfg_pdo_rule_master_slave_copy);
}

// ---- Rules ------------------------------------------------------------------------------------

int radioctl_cfg_pdo_rule_compare(const radioctl_cfg_pdo_rule *a, const radioctl_cfg_pdo_rule *b) {
    bool decided;
    int c = null_first(a, b, &decided);
    if (decided)
        return c;
    // Rules of different types are ordered by type alone. The same type with a body compares the
    // bodies, where a NULL body sorts first; other equal types are equal.
    if ((c = order(a->type, b->type)))
        return c;
    if (rule_type_has_body(a->type))
        return radioctl_cfg_pdo_rule_master_slave_compare(a->body, b->body);
    return 0;
}

radioctl_cfg_pdo_rule *radioctl_cfg_pdo_rule_clear(radioctl_cfg_pdo_rule *r) {
    if (!r)
        return r;
    // A NULL body is fine here, since the body free passes it through clear and free, both of
    // which accept NULL.
    if (r->type <= 3)
        radioctl_cfg_pdo_rule_master_slave_free(r->body);
    else
        sysprt_err(nullptr, "Invalid rule type '%d'.", static_cast<int>(r->type));
    *r = radioctl_cfg_pdo_rule{};
    return r;
}

int radioctl_cfg_pdo_rule_copy(const radioctl_cfg_pdo_rule *src, radioctl_cfg_pdo_rule *dst) {
    int rc;
    if (!copy_prologue(__func__, src, dst, &rc))
        return rc;
    radioctl_cfg_pdo_rule_clear(dst);
    // The source's type is outside 1..3, so dst stays a zeroed type-0 rule and 0 is returned.
    if (!rule_type_has_body(src->type)) {
        sysprt_err(nullptr, "Invalid rule type '%d'.", static_cast<int>(src->type));
        return 0;
    }
    dst->type = src->type;
    // The body is cloned into its own allocation, so dst owns a body independent of src. A type
    // 1..3 rule whose body is NULL also fails here, because clone_with rejects NULL, and the copy
    // returns -12.
    dst->body = radioctl_cfg_pdo_rule_master_slave_clone(src->body);
    if (!dst->body) {
        sysprt_err(nullptr, "Insufficient memory");
        radioctl_cfg_pdo_rule_clear(dst);
        return -12;
    }
    return 0;
}

void radioctl_cfg_pdo_rule_free(radioctl_cfg_pdo_rule *r) {
    std::free(radioctl_cfg_pdo_rule_clear(r));
}

radioctl_cfg_pdo_rule *radioctl_cfg_pdo_rule_clone(const radioctl_cfg_pdo_rule *src) {
    return clone_with(__func__, src, radioctl_cfg_pdo_rule_copy);
}

// ---- Device operating modes --------------------------------------------------------------

int radioctl_cfg_device_opmode_compare(const radioctl_cfg_device_opmode *a,
                                       const radioctl_cfg_device_opmode *b) {
    bool decided;
    int c = null_first(a, b, &decided);
    if (decided)
        return c;
    // Order: opmode, both counts, the ids, then the rules. Both counts come before either array,
    // so compare_arrays always sees equal lengths.
    if ((c = order(a->opmode, b->opmode)) || (c = order(a->id_count, b->id_count)) ||
        (c = order(a->rule_count, b->rule_count)) ||
        (c = compare_arrays(a->ids, b->ids, a->id_count, order<int32_t>)))
        return c;
    return compare_arrays(a->rules, b->rules, a->rule_count,
                          [](const radioctl_cfg_pdo_rule &x, const radioctl_cfg_pdo_rule &y) {
                              return radioctl_cfg_pdo_rule_compare(&x, &y);
                          });
}

radioctl_cfg_device_opmode *radioctl_cfg_device_opmode_clear(radioctl_cfg_device_opmode *r) {
    if (!r)
        return r;
    // Every rule is cleared, which frees its body, before the rule array and the id array go.
    if (r->rules)
        for (uint32_t i = 0; i < r->rule_count; ++i)
            radioctl_cfg_pdo_rule_clear(&r->rules[i]);
    std::free(r->rules);
    std::free(r->ids);
    *r = radioctl_cfg_device_opmode{};
    return r;
}

int radioctl_cfg_device_opmode_copy(const radioctl_cfg_device_opmode *src,
                                    radioctl_cfg_device_opmode *dst) {
    int rc;
    if (!copy_prologue(__func__, src, dst, &rc))
        return rc;
    radioctl_cfg_device_opmode_clear(dst);
    dst->opmode = src->opmode;
    bool ok = dup_array(src->ids, src->id_count, &dst->ids, &dst->id_count);
    // A source with no rules, or a count without an array, leaves dst->rules NULL and rule_count
    // 0, so the loop below does nothing.
    if (ok && src->rule_count > 0 && src->rules) {
        dst->rules = static_cast<radioctl_cfg_pdo_rule *>(
            std::calloc(src->rule_count, sizeof(radioctl_cfg_pdo_rule)));
        ok = dst->rules != nullptr;
        // rule_count is set only once the zeroed array exists, so the cleanup on failure never
        // walks a NULL array.
        if (ok)
            dst->rule_count = src->rule_count;
    }
    if (!ok) {
        sysprt_err(nullptr, "Insufficient memory");
        radioctl_cfg_device_opmode_clear(dst);
        return -12;
    }
    // On the first failing rule everything copied so far is cleared, and the rule copy's own code
    // (-12) is returned.
    for (uint32_t i = 0; i < dst->rule_count; ++i) {
        if ((rc = radioctl_cfg_pdo_rule_copy(&src->rules[i], &dst->rules[i])) != 0) {
            sysprt_err(nullptr, "Copy error");
            radioctl_cfg_device_opmode_clear(dst);
            return rc;
        }
    }
    return 0;
}

void radioctl_cfg_device_opmode_free(radioctl_cfg_device_opmode *r) {
    std::free(radioctl_cfg_device_opmode_clear(r));
}

radioctl_cfg_device_opmode *
radioctl_cfg_device_opmode_clone(const radioctl_cfg_device_opmode *src) {
    return clone_with(__func__, src, radioctl_cfg_device_opmode_copy);
}

// ---- Special handlings ----------------------------------------------------------------------

int radioctl_cfg_special_handling_compare(const radioctl_cfg_special_handling *a,
                                          const radioctl_cfg_special_handling *b) {
    bool decided;
    int c = null_first(a, b, &decided);
    if (decided)
        return c;
    // Plain field order: value1, then value2, then value3.
    if ((c = order(a->value1, b->value1)) || (c = order(a->value2, b->value2)))
        return c;
    return order(a->value3, b->value3);
}

radioctl_cfg_special_handling *
radioctl_cfg_special_handling_clear(radioctl_cfg_special_handling *r) {
    // Clearing only zeroes the record, and freeing below is a bare free.
    if (r)
        *r = radioctl_cfg_special_handling{};
    return r;
}

int radioctl_cfg_special_handling_copy(const radioctl_cfg_special_handling *src,
                                       radioctl_cfg_special_handling *dst) {
    int rc;
    if (!copy_prologue(__func__, src, dst, &rc))
        return rc;
    *dst = *src;
    return 0;
}

void radioctl_cfg_special_handling_free(radioctl_cfg_special_handling *r) { std::free(r); }

radioctl_cfg_special_handling *
radioctl_cfg_special_handling_clone(const radioctl_cfg_special_handling *src) {
    return clone_with(__func__, src, radioctl_cfg_special_handling_copy);
}

// ---- The container ---------------------------------------------------------------------------

radioctl_cfg_prod_cfg *radioctl_cfg_prod_cfg_create(void) {
    // Zeroed, so the four maps start out as zero bytes before each is initialised.
    auto *cfg = static_cast<radioctl_cfg_prod_cfg *>(std::calloc(1, sizeof(radioctl_cfg_prod_cfg)));
    if (!cfg) {
        sysprt_err(nullptr, "Insufficient memory");
        return nullptr;
    }
    // Each map gets the cleaner for the record type it holds; a map given the wrong cleaner would
    // release its values through the wrong free function.
    linked_map_init_num_val(&cfg->value_defs, value_def_cleaner);
    linked_map_init_num_val(&cfg->features, feature_cleaner);
    linked_map_init_num_val(&cfg->special_handlings, special_handling_cleaner);
    linked_map_init_num_val(&cfg->device_opmodes, device_opmode_cleaner);
    return cfg;
}

void radioctl_cfg_prod_cfg_destroy(radioctl_cfg_prod_cfg *cfg) {
    if (!cfg)
        return;
    // The maps are embedded in cfg, so they are emptied before cfg itself is freed.
    linked_map_clear(&cfg->value_defs);
    linked_map_clear(&cfg->features);
    linked_map_clear(&cfg->special_handlings);
    linked_map_clear(&cfg->device_opmodes);
    std::free(cfg);
}

} // extern "C"
