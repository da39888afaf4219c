/* Consistency check of a radio's channel list and of the operating channel its
 * ACTIVE, PRI_CHAN and PUNCTURED entries describe. */
#ifndef RADIOCTL_VALIDATION_H
#define RADIOCTL_VALIDATION_H

#include <radioctl/radioctl_api.h>
#include <radioctl/radioctl_tables.h>

RADIOCTL_BEGIN_DECLS

/* Error bits; names is filled with their names in this order. */
#define RADIOCTL_CHANNEL_LIST_INVALID_PTR (1u << 0)
#define RADIOCTL_CHANNEL_LIST_INVALID_FREQ (1u << 1)
#define RADIOCTL_CHANNEL_LIST_RADIO_MISMATCH (1u << 2)
#define RADIOCTL_CHANNEL_LIST_DOUBLE_FREQUENCY (1u << 3)
#define RADIOCTL_CHANNEL_LIST_INVALID_ORDER (1u << 4)
#define RADIOCTL_CHANNEL_LIST_INVALID_POWER (1u << 5)
#define RADIOCTL_CHANNEL_LIST_INVALID_DFS (1u << 6)
#define RADIOCTL_CHANNEL_LIST_NO_HT20 (1u << 7)
#define RADIOCTL_CHANNEL_LIST_STATE_FLAG_MISMATCH (1u << 8)
#define RADIOCTL_CHANNEL_LIST_NO_PRIMARY_FLAG (1u << 9)
#define RADIOCTL_CHANNEL_LIST_ACTIVE_ON_NOT_CLEARED (1u << 10)
#define RADIOCTL_CHANNEL_LIST_PRIMARY_WITHOUT_ACTIVE (1u << 11)
#define RADIOCTL_CHANNEL_LIST_ACTIVE_GAP (1u << 12)
#define RADIOCTL_CHANNEL_LIST_MANY_PRIMARY_FLAGS (1u << 13)
#define RADIOCTL_CHANNEL_LIST_INVALID_ACTIVE (1u << 14)
#define RADIOCTL_CHANNEL_LIST_INVALID_CHANNEL_INFO (1u << 15)

/* 1 when the list is consistent (an empty list is), else 0. Every finding is
 * logged; when names is given it is cleared and receives the name of every
 * error bit found, lowest bit first. */
RADIOCTL_API int radioctl_validate_channel_list(const radioctl_channel_list *list,
                                                radioctl_string_table *names);

RADIOCTL_END_DECLS

#endif
