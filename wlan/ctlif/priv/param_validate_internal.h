// What the validators share: the trace protocol of one validator call, the
// string check and the installed operations.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "radioctl/radioctl_param_validate.h"

namespace radioctl_priv {

#define PV_PRINTF(f, a) __attribute__((format(printf, f, a)))

// One validator call on a context (the scratch context for NULL): begins on
// construction; pass(), fail...() or sub_failed() end it and give the result.
class Check {
public:
    Check(radioctl_param_validate_context *ctx, uint32_t id, const char *name);
    Check(const Check &) = delete;
    Check &operator=(const Check &) = delete;

    // The context the call writes, to hand to nested validators.
    radioctl_param_validate_context *ctx() const { return ctx_; }
    bool skip_device() const { return ctx_->flags & RADIOCTL_PARAM_VALIDATE_FLAG_SKIP_DEVICE; }
    bool primary_freq() const { return ctx_->flags & RADIOCTL_PARAM_VALIDATE_FLAG_PRIMARY_FREQ; }

    // ";" and a text right after the begin text; cut back on success like it.
    void detail(const char *format, ...) PV_PRINTF(2, 3);
    int pass();
    // A failure on the validator's own value: status -34 and the detail.
    int expect(bool ok, const char *format, ...) PV_PRINTF(3, 4);
    // A failure with explicit ids (0: none; no failing id means this
    // validator's own, set silently), a status and a detail.
    int fail(uint32_t fail_id, uint32_t depend_id, int status, const char *format, ...)
        PV_PRINTF(5, 6);
    // The same without a detail.
    int fail_plain(uint32_t fail_id, uint32_t depend_id, int status);
    // A nested validator failed; the second form adds ";" and a text.
    int sub_failed();
    int sub_failed(const char *format, ...) PV_PRINTF(2, 3);

private:
    int vfail(uint32_t fail_id, uint32_t depend_id, int status, const char *format, va_list args);
    bool frozen() const { return ctx_->flags & RADIOCTL_PARAM_VALIDATE_FLAG_MSG_FROZEN; }

    radioctl_param_validate_context *ctx_;
    uint32_t id_;
    uint32_t start_; // message length before the begin text
};

struct StringRule {
    uint32_t capacity;
    bool printable;
    bool hex;
    bool terminated;
};

// The string check inside a validator call; failures name id as param_fail.
bool check_string(Check &c, uint32_t id, const char *text, uint32_t declared, StringRule rule);

// Texts with a length byte.
inline constexpr StringRule kByteLengthText{RADIOCTL_STRING_MAX + 1, true, false, true};

// The installed operations, each falling back to its default.
const radioctl_cfg_value_def *value_def_get_by_param(radioctl_param_id id);
const radioctl_cfg_radio *radio_static_get_by_id(int32_t radio_id);
const radioctl_cfg_role *role_static_get_by_id(int32_t role_id, int32_t radio_id);
int get_channel_info(uint32_t khz, int32_t radio_id);

} // namespace radioctl_priv
