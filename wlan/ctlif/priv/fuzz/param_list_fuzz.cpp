// Arbitrary parameter-list bytes (the items after the list's head) through the
// conversion to RPC form, back, and through the dump. Nothing may be read
// outside a value, and a failed conversion leaves nothing allocated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <radiodcommon/sysprt.h>
#include <radioctl/radioctl_priv.h>
#include <radioctl/radioctl_typeconv.h>

namespace {

void sink(const char *, size_t) {}

radioctl_param_list *list_of(const uint8_t *data, size_t size) {
    auto *l = static_cast<radioctl_param_list *>(std::malloc(sizeof(radioctl_param_list) + size));
    if (!l)
        return nullptr;
    l->word = 0;
    l->length = static_cast<uint32_t>(size);
    if (size)
        std::memcpy(l + 1, data, size);
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = [] {
        sysprt_init(sink);
        return true;
    }();
    (void)ready;
    if (size > 1u << 20)
        return 0;
    radioctl_param_list *list = list_of(data, size);
    if (!list)
        return 0;
    dump_radioctl_param_list(list);

    uint32_t count = 0;
    radioctl_rpc_param *params = nullptr;
    radioctl_typeconv_paramlist(list, &count, &params);
    if (count && !params)
        std::abort();
    radioctl_param_list *again = radioctl_typeconv_sync_result_get_param_list(count, params);
    dump_radioctl_param_list(again);
    // What was rebuilt converts to as many parameters again.
    uint32_t count2 = 0;
    radioctl_rpc_param *params2 = nullptr;
    radioctl_typeconv_paramlist(again, &count2, &params2);
    if (count2 != count)
        std::abort();
    radioctl_typeconv_paramlist_release(count2, params2);
    radioctl_param_list_destroy(again);
    radioctl_typeconv_paramlist_release(count, params);
    radioctl_param_list_destroy(list);
    return 0;
}
