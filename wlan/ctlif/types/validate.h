// The checks behind radioctl_validate_channel_list, with what they found.
#ifndef RADIOCTL_TYPES_VALIDATE_H
#define RADIOCTL_TYPES_VALIDATE_H

#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_types.h>

#include <cstdint>

namespace radioctl {

struct ChannelListFindings {
    uint16_t errors = 0; // RADIOCTL_CHANNEL_LIST_* bits
    // The operating channel the list describes, or {0, 0, 0, 0xffff} when
    // none could be derived.
    radioctl_channel_info derived = {0, 0, 0, 0xffff};
};

ChannelListFindings check_channel_list(const radioctl_channel_list *list);

} // namespace radioctl

#endif
