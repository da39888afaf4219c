/* Client of the configuration manager: a connection and transactions. */
#ifndef CFGCLIENT_H
#define CFGCLIENT_H

#if defined(__GNUC__)
#define CFGCLIENT_API __attribute__((visibility("default")))
#else
#define CFGCLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Message types. */
#define CM_MSG_TRANS_GROUP_BEGIN 1
#define CM_MSG_TRANS_SET 2
#define CM_MSG_TRANS_GROUP_END 3
#define CM_MSG_TRANS_ANSWER 10
/* Transaction type of the answer to a group end. */
#define CM_TRANS_GROUP_COMMIT 2

typedef struct cm_msg cm_msg;

/* Opens this process's endpoint under name (letters, digits, '_', '-', '.';
 * at most 31 characters); the manager need not be running. 0, or -1. */
CFGCLIENT_API int cm_comminit(const char *name);
/* Closes the endpoint. */
CFGCLIENT_API void cm_commexit(void);
/* Accepted for compatibility; the stand-in keeps no cache. 0. */
CFGCLIENT_API int cm_querycachecontrol(int enable);
/* The endpoint's name, or NULL before cm_comminit. */
CFGCLIENT_API const char *cm_commgetname(void);

/* Transaction messages; a group begin starts a new transaction text that the
 * set and end messages after it carry. NULL for NULL arguments, texts with a
 * line end, or no memory. */
CFGCLIENT_API cm_msg *msgr_makeTransGroupBegin(const char *from, const char *to, const char *group);
CFGCLIENT_API cm_msg *msgr_makeTransSet(const char *from, const char *module, const char *group,
                                        const char *key, const char *value);
CFGCLIENT_API cm_msg *msgr_makeTransGroupEnd(const char *from, const char *to, const char *group);

/* Sends to the manager. 0, or -1 (no endpoint, no manager). Every send starts
 * the time-out (2 s) within which the answer must come. */
CFGCLIENT_API int msg_send(cm_msg *msg);
/* The next message from the manager, or NULL once the time-out since the last
 * send has passed (or on failure). Messages from anyone else are dropped. */
CFGCLIENT_API cm_msg *cm_commrecv(void);

CFGCLIENT_API int msg_getType(const cm_msg *msg);
CFGCLIENT_API int msg_getTransType(const cm_msg *msg);
CFGCLIENT_API int msg_getStatus(const cm_msg *msg);
/* The transaction text ("" when none). */
CFGCLIENT_API const char *msg_getTransaction(const cm_msg *msg);
CFGCLIENT_API void msg_free(cm_msg *msg);

/* The stand-in's own: message text (key=value lines) and its parser, shared
 * by the client, the manager simulator and the fuzz target. */
CFGCLIENT_API int msg_getField(const cm_msg *msg, const char *key, char *buf, unsigned size);
CFGCLIENT_API cm_msg *cm_msg_parse(const char *data, unsigned len);
CFGCLIENT_API unsigned cm_msg_format(const cm_msg *msg, char *buf, unsigned size);
CFGCLIENT_API cm_msg *cm_msg_make_answer(const char *trans, int trans_type, int status);
/* Test hook: the transaction time-out in ms (0: back to 2000). */
CFGCLIENT_API void cm_test_set_timeout_ms(unsigned ms);

#define CM_MANAGER_PATH "/var/run/cfgmgr/manager"
#define CM_ENDPOINT_DIR "/var/run/cfgmgr"

#ifdef __cplusplus
}
#endif

#endif
