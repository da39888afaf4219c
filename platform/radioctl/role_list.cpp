// Role lists and the connect-finished clean-up.
#include <cstdlib>
#include <cstring>

#include "radioctl/radioctl_client.h"

extern "C" {

// Both blocks are calloc'd, so every role's name pointers start null and release can free them
// without checks. A count of 0 leaves roles null and count 0.
radioctl_role_list *radioctl_role_list_create(uint32_t count) {
    auto *list = static_cast<radioctl_role_list *>(std::calloc(1, sizeof(radioctl_role_list)));
    if (!list)
        return nullptr;
    if (count) {
        list->roles = static_cast<radioctl_role *>(std::calloc(count, sizeof(radioctl_role)));
        // The head is freed with the failed array, so the caller gets either a whole list or null.
        if (!list->roles) {
            std::free(list);
            return nullptr;
        }
        list->count = count;
    }
    return list;
}

void radioctl_role_list_release(radioctl_role_list *list) {
    if (!list)
        return;
    // The roles check lets a list whose count is set but whose array is null be released without
    // indexing it.
    for (uint32_t i = 0; list->roles && i < list->count; i++) {
        std::free(list->roles[i].ifname);
        std::free(list->roles[i].radio_name);
    }
    std::free(list->roles);
    std::free(list);
}

void radioctl_connect_finished_cleanup(radioctl_connect_finished *finished) {
    if (!finished)
        return;
    std::free(finished->credentials);
    // Zeroing after the free leaves credentials null, so a second cleanup frees nothing twice.
    std::memset(finished, 0, sizeof *finished);
}

} // extern "C"
