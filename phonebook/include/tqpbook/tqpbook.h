/* libtqpbook: reading and writing phone books through the phone book program.
 *
 * Reading runs "contactd --exportbook <owner>" and parses the file it leaves;
 * writing builds "/var/tmp/pbook.xml" step by step and then runs
 * "contactd --import /var/tmp/pbook.xml". Both end asynchronously: the outcome
 * arrives through the caller's select loop of libvekcsock (csock_select). One
 * operation runs at a time per process. */
#ifndef TQPBOOK_TQPBOOK_H
#define TQPBOOK_TQPBOOK_H

#include <stdint.h>

#include <mxml.h>

#if defined(__GNUC__)
#define TQPBOOK_API __attribute__((visibility("default")))
#define TQPBOOK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TQPBOOK_API
#define TQPBOOK_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Change codes of a contact. */
enum {
    TQPB_CONTACT_UNCHANGED = 0,
    TQPB_CONTACT_CREATED = 1,
    TQPB_CONTACT_MODIFIED = 2,
    TQPB_CONTACT_DELETED = 3,
};

/* Status codes of an operation. */
enum {
    TQPBOOK_STATUS_OK = 0,
    TQPBOOK_STATUS_PHONEBOOK_NOT_FOUND = 1,
    TQPBOOK_STATUS_CONTACTD_PROCESS_ERROR = 2,
    TQPBOOK_STATUS_INTERNAL_ERROR = 3,
};

/* One contact of the export: its element, the id text and the secondary id
 * text (NULL when missing) and its change code. 0 when the caller accepted the
 * contact, non-zero when it failed. The element and texts live only during the
 * call. */
typedef int (*tqpbook_contact_cb)(mxml_node_t *contact, const char *id, const char *secondary_id,
                                  int change, void *context);
/* End of a read: status and the counts of contacts accepted as created,
 * modified and deleted, and of those the contact callback failed. */
typedef void (*tqpbook_read_done_cb)(int status, int created, int modified, int deleted, int failed,
                                     void *context);
/* End of an import: 0 when the import run ended successfully, 2 otherwise. */
typedef void (*tqpbook_write_done_cb)(int status, void *context);

/* One operation at a time, across all processes: a read from tqpbook_read, or
 * a write from tqpbook_write_start, holds the lock file "/var/tmp/tqpbook.lock"
 * (beside the exchange files) until its done callback is called or the write
 * is abandoned. Another operation meanwhile, in this process or any other, is
 * refused at once with the codes below for "another read or write runs"; the
 * exchange files are created, read and removed only under the lock. */

/* Starts exporting the owner's phone book. id_element names the element that
 * carries a contact's secondary id (NULL: "uid"). 0 when the export run was
 * started; -1 for a negative owner or a missing callback; -2 while another
 * read or write runs (here or in another process); -3 when the run cannot be
 * started. */
TQPBOOK_API int tqpbook_read(int owner, const char *id_element, tqpbook_contact_cb contact_cb,
                             void *context, tqpbook_read_done_cb done_cb, void *done_context);

/* Creates the import file with its header. 0; -1 while another write or read
 * runs (here or in another process), for a negative owner or an empty name or one that is not valid UTF-8; -2 when the file cannot be
 * created; -3 when the header cannot be built; -4 when it cannot be written.
 * On -3 and -4 the file is closed and removed. */
TQPBOOK_API int tqpbook_write_start(int owner, const char *name);
/* Appends one contact's XML text unchanged. 0; -1 without an open write; -2
 * when the text is not valid UTF-8; -3 when it cannot be written. */
TQPBOOK_API int tqpbook_write_contact(const char *contact_xml);
/* Ends the file and starts the import run. 0 when it was started; -1 without
 * an open write or without callback; -2 when the footer cannot be written; -3
 * while another run is going or when the import run cannot be started. On -2
 * and -3 the file is closed and removed and the write is over. */
TQPBOOK_API int tqpbook_write_finish(tqpbook_write_done_cb done_cb, void *context);

TQPBOOK_API const char *tqpbook_status2str(int status);
TQPBOOK_API const char *tqpb_contact_change2str(int change);

/* Counters kept for the caller; tqpbook_write_contact counts every call as
 * retrieved and every written contact as imported, the online counters are
 * the caller's. */
typedef struct tqpbook_statistic {
    uint32_t retrieved_entries;
    uint32_t imported_entries;
    uint32_t updated_onlineentries;
    uint32_t created_onlineentries;
    uint32_t deleted_onlineentries;
} tqpbook_statistic;

/* Copies the counters into *out and returns out (NULL for NULL). */
TQPBOOK_API tqpbook_statistic *tqpbook_statistic_get(tqpbook_statistic *out);
TQPBOOK_API void tqpbook_statistic_reset(void);
TQPBOOK_API void tqpbook_statistic_inc_retrieved_entries(void);
TQPBOOK_API void tqpbook_statistic_inc_imported_entries(void);
TQPBOOK_API void tqpbook_statistic_inc_updated_onlineentries(void);
TQPBOOK_API void tqpbook_statistic_inc_created_onlineentries(void);
TQPBOOK_API void tqpbook_statistic_inc_deleted_onlineentries(void);

/* Logger into a shared ring buffer of libvekcsock. init with a name remembers
 * pb_id and opens the ring buffer (4096 bytes) unless one is open already; a
 * NULL name does nothing. Messages are dropped while no ring buffer is open. */
TQPBOOK_API void tqpbook_logger_init(const char *ringbuf_name, int pb_id);
TQPBOOK_API void tqpbook_logger_exit(void);
TQPBOOK_API int get_pb_id(void);
TQPBOOK_API void pb_infomsg_(const char *format, ...) TQPBOOK_PRINTF(1, 2);
TQPBOOK_API void pb_errmsg_(const char *format, ...) TQPBOOK_PRINTF(1, 2);

#ifdef __cplusplus
}
#endif

#endif
