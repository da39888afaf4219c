// A radio's channel list as a peer reports it: the first 12 input bytes are an
// operating channel (primary, centre, width, puncture map), the rest are list
// entries. Runs the list check, the channel checks over it and the channel
// texts; the check must fail exactly when it names an error.
#include <radioctl/radioctl_channel.h>
#include <radioctl/radioctl_str.h>
#include <radioctl/radioctl_tables.h>
#include <radioctl/radioctl_validation.h>

#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    radioctl_channel_info ci{};
    if (size < sizeof ci)
        return 0;
    std::memcpy(&ci, data, sizeof ci);
    data += sizeof ci;
    size -= sizeof ci;
    const uint32_t n = uint32_t(size / sizeof(radioctl_channel_entry));
    if (n > 256)
        return 0;
    radioctl_channel_list *list = radioctl_types_channel_list_create(n);
    if (!list)
        return 0;
    if (n)
        std::memcpy(list->entries, data, n * sizeof(radioctl_channel_entry));

    radioctl_string_table *names = radioctl_types_string_table_create(0);
    const int ok = radioctl_validate_channel_list(list, names);
    if (names && (ok == 1) != (names->count == 0))
        __builtin_trap();
    radioctl_types_string_table_free(names);

    (void)radioctl_str_channel_info(&ci);
    (void)radioctl_str_wifi_freq(ci.primary);
    (void)radioctl_str_channel_width(ci.width);
    (void)radioctl_channel_info_is_valid(&ci);
    (void)radioctl_puncture_map_is_valid(ci.puncture_map, &ci);
    int clear = 0;
    (void)radioctl_channel_is_clear(list, &ci, ci.puncture_map, &clear);
    uint32_t count = 0;
    (void)radioctl_channel_info_check_range(
        list, &ci, [](const radioctl_channel_entry *, void *u) { ++*static_cast<uint32_t *>(u); },
        &count);
    if (count > n)
        __builtin_trap();
    radioctl_channel_info widest{};
    (void)radioctl_get_max_clear_channel_info(list, ci.primary, ci.puncture_map, ci.width & 1,
                                              radioctl_channel_width(ci.width >> 8), &widest);
    for (uint32_t i = 0; i < n; i++) {
        (void)radioctl_str_channel_state(list->entries[i].state);
        (void)radioctl_str_channel_capabilities(list->entries[i].capabilities);
        (void)radioctl_str_channel_user_flags(list->entries[i].user_flags);
        (void)radioctl_str_param_id(radioctl_param_id(list->entries[i].frequency));
    }
    radioctl_types_channel_list_free(list);
    return 0;
}
