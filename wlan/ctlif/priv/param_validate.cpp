// The validation module: installed operations with their defaults, the
// context and its trace protocol, and the string check.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <radiodcommon/sysprt.h>

#include "param_validate_internal.h"

namespace {

// Fallbacks for an uninitialised module or an ops table with a NULL entry: each logs an error and
// returns NULL or a failure status, so callers see a missing record.
const radioctl_cfg_value_def *default_value_def_get_by_param(radioctl_param_id, void *) {
    sysprt_err(nullptr, "Module not init");
    return nullptr;
}
const radioctl_cfg_radio *default_radio_static_get_by_id(int32_t, void *) {
    sysprt_err(nullptr, "Module not implemented");
    return nullptr;
}
const radioctl_cfg_role *default_role_static_get_by_id(int32_t, void *, int32_t) {
    sysprt_err(nullptr, "Module not implemented");
    return nullptr;
}
int default_get_channel_info(uint32_t, int32_t, void *, void *, void *) {
    sysprt_err(nullptr, "Module not implemented");
    return RADIOCTL_STATUS_FAIL_GENERAL;
}

constexpr radioctl_param_ops kDefaults = {default_value_def_get_by_param,
                                          default_radio_static_get_by_id,
                                          default_role_static_get_by_id, default_get_channel_info};

// installed makes a second init fail with -16 until deinit restores these initial values.
struct Module {
    const radioctl_param_ops *ops = &kDefaults;
    void *user = nullptr;
    bool installed = false;
};
Module g;

// Written by validators called without a context.
radioctl_param_validate_context g_scratch;

// Bounded by the buffer, so a message with no terminator measures its full size instead of reading
// past it.
uint32_t message_length(const radioctl_param_validate_context &c) {
    return static_cast<uint32_t>(strnlen(c.message, sizeof c.message));
}

// Appends within the message's room; what does not fit is cut.
void vappend(radioctl_param_validate_context &c, const char *format, va_list args) {
    // A full buffer gets a terminator forced into its last byte and the new text is dropped;
    // otherwise vsnprintf writes at most the remaining room including its terminator, so a long
    // text is cut.
    uint32_t len = message_length(c);
    if (len + 1 >= sizeof c.message) {
        c.message[sizeof c.message - 1] = '\0';
        return;
    }
    std::vsnprintf(c.message + len, sizeof c.message - len, format, args);
}

// The format attribute sits on a separate declaration because GCC does not accept attributes after
// the declarator of a function definition.
void append(radioctl_param_validate_context &c, const char *format, ...) PV_PRINTF(2, 3);
void append(radioctl_param_validate_context &c, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vappend(c, format, args);
    va_end(args);
}

// With a signed char, bytes from 0x80 are negative and fail the lower bound, so only space through
// tilde pass.
bool is_printable(char ch) { return ch >= 0x20 && ch <= 0x7e; }
bool is_hex(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

// No part of a secret may reach a trace that is logged.
bool is_secret(uint32_t id) {
    return id == RADIOCTL_PARAM_ID_KEY_VAL || id == RADIOCTL_PARAM_ID_RADIUS_SECRET;
}

} // namespace

namespace radioctl_priv {

// A NULL context sends every write to g_scratch. The last byte is forced to a terminator before
// measuring, start_ marks where this call's text begins, and status is preset to -34 so a call
// that never reaches pass keeps a failure.
Check::Check(radioctl_param_validate_context *ctx, uint32_t id, const char *name)
    : ctx_(ctx ? ctx : &g_scratch), id_(id) {
    ctx_->message[sizeof ctx_->message - 1] = '\0';
    start_ = message_length(*ctx_);
    ctx_->status = -34;
    append(*ctx_, "%s%s:param_id=%d", start_ ? ";" : "", name, static_cast<int>(id));
}

void Check::detail(const char *format, ...) {
    append(*ctx_, ";");
    va_list args;
    va_start(args, format);
    vappend(*ctx_, format, args);
    va_end(args);
}

// Success cuts the message back to start_, dropping this call's begin text and details, and clears
// status and param_fail; a frozen context is left untouched but still gets 1.
int Check::pass() {
    if (!frozen()) {
        ctx_->status = 0;
        ctx_->param_fail = 0;
        ctx_->message[start_] = '\0';
    }
    return 1;
}

// A frozen context is not written. An explicit fail_id replaces any earlier one and is traced;
// otherwise this validator's id is stored only when no nested validator set one, so the innermost
// failure stays named. Status changes only for negative values.
int Check::vfail(uint32_t fail_id, uint32_t depend_id, int status, const char *format,
                 va_list args) {
    if (frozen())
        return 0;
    radioctl_param_validate_context &c = *ctx_;
    if (fail_id) {
        c.param_fail = fail_id;
        append(c, ",param_fail=%d", static_cast<int>(fail_id));
    } else if (c.param_fail == 0) {
        c.param_fail = id_;
    }
    if (depend_id) {
        c.param_depend = depend_id;
        append(c, ",param_depend=%d", static_cast<int>(depend_id));
    }
    if (status < 0) {
        c.status = status;
        append(c, ",status=0x%08x", static_cast<unsigned>(status));
    }
    if (format) {
        append(c, ";");
        vappend(c, format, args);
    }
    return 0;
}

int Check::expect(bool ok, const char *format, ...) {
    if (ok)
        return pass();
    va_list args;
    va_start(args, format);
    vfail(0, 0, -34, format, args);
    va_end(args);
    return 0;
}

int Check::fail(uint32_t fail_id, uint32_t depend_id, int status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vfail(fail_id, depend_id, status, format, args);
    va_end(args);
    return 0;
}

// format is NULL, so vfail never reads the empty va_list.
int Check::fail_plain(uint32_t fail_id, uint32_t depend_id, int status) {
    va_list none{};
    return vfail(fail_id, depend_id, status, nullptr, none);
}

// Keeps the nested validator's status, ids and message, including this call's begin text, so the
// trace shows the path from outer to inner call.
int Check::sub_failed() {
    if (!frozen() && ctx_->param_fail == 0)
        ctx_->param_fail = id_;
    return 0;
}

int Check::sub_failed(const char *format, ...) {
    if (!frozen()) {
        append(*ctx_, ";");
        va_list args;
        va_start(args, format);
        vappend(*ctx_, format, args);
        va_end(args);
    }
    return sub_failed();
}

// Checks in order: NULL, declared length plus terminator against capacity, each character's class
// up to capacity or the first NUL, scanned length against declared, then the terminator. E.g.
// capacity 33 with terminated set takes declared 32 but rejects 33 with max. len(34).
bool check_string(Check &c, uint32_t id, const char *text, uint32_t declared, StringRule rule) {
    if (!text)
        return c.fail(id, 0, -34, "string(NULL)");
    uint32_t room = declared + (rule.terminated ? 1 : 0);
    if (rule.capacity < room)
        return c.fail(id, 0, -22, "string: max. len(%d) exceeded", static_cast<int>(room));
    uint32_t n = 0;
    for (; n < rule.capacity && text[n] != '\0'; ++n) {
        // For secret ids a rejected character is traced as '*'.
        char ch = is_secret(id) ? '*' : text[n];
        if (rule.hex && !is_hex(text[n]))
            return c.fail(id, 0, -34, "string: non-HEXASCII character '%c'", ch);
        if (rule.printable && !is_printable(text[n]))
            return c.fail(id, 0, -34, "string: non-ASCII character '%c'", ch);
    }
    if (n != declared)
        return c.fail(id, 0, -22, "string: len(%d) too short", static_cast<int>(n));
    if (rule.terminated && text[declared] != '\0')
        return c.fail(id, 0, -34, "string: no term");
    return true;
}

// Each entry falls back on its own, so an installed table may leave some functions NULL.
const radioctl_cfg_value_def *value_def_get_by_param(radioctl_param_id id) {
    auto fn = g.ops->value_def_get_by_param ? g.ops->value_def_get_by_param
                                            : kDefaults.value_def_get_by_param;
    return fn(id, g.user);
}

const radioctl_cfg_radio *radio_static_get_by_id(int32_t radio_id) {
    auto fn = g.ops->radio_static_get_by_id ? g.ops->radio_static_get_by_id
                                            : kDefaults.radio_static_get_by_id;
    return fn(radio_id, g.user);
}

const radioctl_cfg_role *role_static_get_by_id(int32_t role_id, int32_t radio_id) {
    auto fn = g.ops->role_static_get_by_id ? g.ops->role_static_get_by_id
                                           : kDefaults.role_static_get_by_id;
    return fn(role_id, g.user, radio_id);
}

int get_channel_info(uint32_t khz, int32_t radio_id) {
    auto fn = g.ops->get_channel_info ? g.ops->get_channel_info : kDefaults.get_channel_info;
    return fn(khz, radio_id, nullptr, nullptr, g.user);
}

} // namespace radioctl_priv

extern "C" {

// A NULL ops installs the defaults yet still counts as installed.
int radioctl_param_validate_init(const radioctl_param_ops *ops, void *user) {
    if (g.installed)
        return -16;
    g.ops = ops ? ops : &kDefaults;
    g.user = user;
    g.installed = true;
    return 0;
}

void radioctl_param_validate_deinit(void) {
    if (!g.installed)
        return;
    g = Module{};
}

// Clears results, ids and message and only the frozen flag bit, keeping the other flag bits; a
// NULL context is returned as is.
radioctl_param_validate_context *
radioctl_param_validate_context_reset(radioctl_param_validate_context *ctx) {
    if (!ctx)
        return ctx;
    ctx->status = 0;
    ctx->param_fail = 0;
    ctx->param_depend = 0;
    ctx->role_id = 0;
    ctx->radio_id = 0;
    std::memset(ctx->message, 0, sizeof ctx->message);
    ctx->flags &= static_cast<uint8_t>(~RADIOCTL_PARAM_VALIDATE_FLAG_MSG_FROZEN);
    return ctx;
}

} // extern "C"
