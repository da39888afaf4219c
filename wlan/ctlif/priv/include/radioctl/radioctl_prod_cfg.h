/* Product configuration: which parameter values a product allows, under which
 * conditions, and its device operating modes and special handlings.
 *
 * The daemon fills a radioctl_cfg_prod_cfg and answers value-definition
 * lookups from it; the checks here decide whether a value is allowed. All
 * records are plain structures on the standard allocator (malloc/free).
 * Record operations follow the house pattern: _clear releases owned parts and
 * zeroes, _copy deep-copies into a target it clears first (0, -22, -12),
 * _clone allocates and copies (NULL on failure, nothing left allocated), _free
 * clears and releases (NULL accepted), _compare orders NULL first (-1, 0, 1). */
#ifndef RADIOCTL_PROD_CFG_H
#define RADIOCTL_PROD_CFG_H

#include <stdint.h>

#include <radiodcommon/linked_map.h>
#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_cfg.h>
#include <radioctl/radioctl_rpc_records.h>

RADIOCTL_BEGIN_DECLS

/* ---- Allowed values and value definitions ---------------------------------------- */

typedef struct radioctl_cfg_value_range {
    int32_t min; /* inclusive */
    int32_t max; /* inclusive */
} radioctl_cfg_value_range;

typedef struct radioctl_cfg_value_range_def {
    int32_t *values;
    uint32_t value_count;
    char **strings; /* owned, each string too */
    uint32_t string_count;
    radioctl_cfg_value_range *ranges;
    uint32_t range_count;
} radioctl_cfg_value_range_def;

/* Condition ids. */
#define RADIOCTL_CFG_CONDITION_ROLE_OPMODE 1u
#define RADIOCTL_CFG_CONDITION_RADIO_ID 2u

typedef struct radioctl_cfg_condition_def {
    uint32_t id; /* RADIOCTL_CFG_CONDITION_* */
    radioctl_cfg_value_range_def values; /* values that satisfy it */
} radioctl_cfg_condition_def;

typedef struct radioctl_cfg_value_def_rule {
    radioctl_cfg_condition_def *conditions;
    uint32_t condition_count;
    void *extra; /* owned, carried and freed only */
    uint32_t value; /* carried only */
    radioctl_cfg_value_range_def allowed;
} radioctl_cfg_value_def_rule;

/* Rules in priority order. */
typedef struct radioctl_cfg_value_def {
    uint32_t type; /* carried only */
    radioctl_cfg_value_def_rule *rules;
    uint32_t rule_count;
} radioctl_cfg_value_def;

/* ---- Device operating modes ---------------------------------------------------- */

typedef struct radioctl_cfg_pdo_master_slave {
    int32_t id;
    int32_t *ids;
    uint32_t id_count;
} radioctl_cfg_pdo_master_slave;

typedef struct radioctl_cfg_pdo_rule_master_slave {
    radioctl_cfg_pdo_master_slave *entries;
    uint32_t entry_count;
} radioctl_cfg_pdo_rule_master_slave;

/* Rule types 1, 2 and 3 carry a body; 0 is none. */
typedef struct radioctl_cfg_pdo_rule {
    uint32_t type;
    radioctl_cfg_pdo_rule_master_slave *body;
} radioctl_cfg_pdo_rule;

typedef struct radioctl_cfg_device_opmode {
    uint8_t opmode;
    int32_t *ids;
    uint32_t id_count;
    radioctl_cfg_pdo_rule *rules;
    uint32_t rule_count;
} radioctl_cfg_device_opmode;

typedef struct radioctl_cfg_special_handling {
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
} radioctl_cfg_special_handling;

/* ---- The container ---------------------------------------------------------------- */

/* Four maps with numeric keys ((void *)(uintptr_t)id); their values are owned
 * by the maps and freed by the cleaners set at creation. */
typedef struct radioctl_cfg_prod_cfg {
    uint32_t value; /* zero after create; the caller's to set */
    linked_map value_defs; /* parameter id -> radioctl_cfg_value_def */
    linked_map features; /* -> radioctl_cfg_feature */
    linked_map special_handlings; /* -> radioctl_cfg_special_handling */
    linked_map device_opmodes; /* -> radioctl_cfg_device_opmode */
} radioctl_cfg_prod_cfg;

/* ---- Value checks --------------------------------------------------------------------- */

/* Value types of a check. */
#define RADIOCTL_CFG_VALUE_TYPE_INT32 1u
#define RADIOCTL_CFG_VALUE_TYPE_UINT32 2u
#define RADIOCTL_CFG_VALUE_TYPE_STRING 3u

typedef union radioctl_cfg_param_value {
    int32_t s32;
    uint32_t u32;
    const char *str; /* NUL-terminated */
} radioctl_cfg_param_value;

/* A dependency list ends with an entry whose id is 0. */
typedef struct radioctl_cfg_param_dependency {
    uint32_t id; /* condition id */
    uint32_t type; /* RADIOCTL_CFG_VALUE_TYPE_* */
    radioctl_cfg_param_value value;
} radioctl_cfg_param_dependency;

typedef struct radioctl_cfg_param_check_ctx {
    uint32_t type; /* RADIOCTL_CFG_VALUE_TYPE_* */
    radioctl_cfg_param_value value;
    const radioctl_cfg_param_dependency *dependencies; /* NULL: none */
} radioctl_cfg_param_check_ctx;

/* ---- Operations -------------------------------------------------------------------------- */

RADIOCTL_API radioctl_cfg_value_range_def *
radioctl_cfg_value_range_def_clear(radioctl_cfg_value_range_def *r);
RADIOCTL_API radioctl_cfg_condition_def *
radioctl_cfg_condition_def_clear(radioctl_cfg_condition_def *r);
RADIOCTL_API radioctl_cfg_value_def_rule *
radioctl_cfg_value_def_rule_clear(radioctl_cfg_value_def_rule *r);
RADIOCTL_API radioctl_cfg_value_def *radioctl_cfg_value_def_clear(radioctl_cfg_value_def *r);
RADIOCTL_API void radioctl_cfg_value_def_free(radioctl_cfg_value_def *r);

/* The five record operations, named and shaped as those of the configuration records. */
RADIOCTL_CFG_OPS(pdo_master_slave)
RADIOCTL_CFG_OPS(pdo_rule_master_slave)
RADIOCTL_CFG_OPS(pdo_rule)
RADIOCTL_CFG_OPS(device_opmode)
RADIOCTL_CFG_OPS(special_handling)

/* NULL on allocation failure. */
RADIOCTL_API radioctl_cfg_prod_cfg *radioctl_cfg_prod_cfg_create(void);
/* Frees every map value through its cleaner, then the container; NULL accepted. */
RADIOCTL_API void radioctl_cfg_prod_cfg_destroy(radioctl_cfg_prod_cfg *cfg);

/* 1 when value is one of the set's values or inside one of its ranges
 * (signed), else 0 (also for a NULL set). */
RADIOCTL_API int radioctl_cfg_value_ranges_check_int32(const radioctl_cfg_value_range_def *set,
                                                       int32_t value);
/* 1 when a rule allows value (signed). With a non-zero condition id only rules
 * whose single condition has that id and holds condition_value count; a rule
 * with no or several conditions then fails the whole check. */
RADIOCTL_API int radioctl_cfg_value_def_contains_value_int32(const radioctl_cfg_value_def *def,
                                                             uint32_t condition_id,
                                                             int32_t condition_value,
                                                             int32_t value);
/* The first rule whose conditions all hold for the context's dependencies
 * decides whether the context's value is allowed: 1 or 0; 0 when no rule
 * matches. */
RADIOCTL_API int radioctl_cfg_value_def_check_value(const radioctl_cfg_value_def *def,
                                                    const radioctl_cfg_param_check_ctx *ctx);

/* Orders transaction ids as unsigned 64-bit numbers, NULL first: -1, 0, 1. */
RADIOCTL_API int radioctl_cfg_transaction_id_cmp(const radioctl_rpc_transaction_id *a,
                                                 const radioctl_rpc_transaction_id *b);

RADIOCTL_END_DECLS

#endif
