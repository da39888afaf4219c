/* Group description files "/var/tmp/bookgrpd_groupdesc<owner>.xml": the
 * groups of an owner's phone book, written in the phone book file frame, and
 * the group ids read back with the default group first. */
#ifndef TQPBOOK_TQPB_GROUP_H
#define TQPBOOK_TQPB_GROUP_H

#include <stdio.h>

#include <tqpbook/tqpbook.h>
#include <vekcsock/stringlist.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A list of groups; every element and text comes from the slab allocator of
 * libvekcsock and is released by tqpb_group_free. */
typedef struct tqpb_group {
    char *name;
    char *id;
    struct tqpb_group *next;
} tqpb_group;

/* The owner's file path, in a static buffer that the next call overwrites. */
TQPBOOK_API const char *tqpb_group_file_get_name(int owner);
/* Creates the owner's file and writes the header; 0 and the open stream in
 * *out; -1 for a NULL out or an owner of 0 or less; -2 when the file cannot be
 * created; -3 when the header cannot be built; -4 when it cannot be written
 * completely. On -3 and -4 the file is closed and removed. */
TQPBOOK_API int tqpb_group_file_start(int owner, FILE **out);
/* Writes one group element with its id and name. 0; -1 for NULL arguments; -2
 * when the element cannot be built (also for a text that is not valid UTF-8)
 * or saved; -3 when it cannot be written completely. */
TQPBOOK_API int tqpb_group_write_single(FILE *stream, const tqpb_group *group);
/* Writes the groups in list order, stopping at the first failure: 0, or 1. */
TQPBOOK_API int tqpb_group_write_list(FILE *stream, const tqpb_group *first);
/* Writes the footer, closes the stream and clears *stream. 0; -1 for a NULL
 * pointer or stream; -2 when the footer cannot be written or the file not be
 * completed (the stream is closed all the same). */
TQPBOOK_API int tqpb_group_file_end(FILE **stream);
/* Closes and clears *stream when given, then removes the owner's file; the
 * result of remove(). */
TQPBOOK_API int tqpb_group_file_remove(int owner, FILE **stream);
/* Releases every group of the list; *first becomes NULL. */
TQPBOOK_API void tqpb_group_free(tqpb_group **first);
/* The group ids of the owner's phone book in the file at path, the default
 * group's first; *ids is NULL when there are none or on error. 0; -1 for an
 * owner of 0 or less, an empty path or a NULL ids; -2 when the file cannot be
 * read; -3 when it cannot be parsed (or memory runs out); -4 when it holds no
 * phone book of the owner. */
TQPBOOK_API int tqpb_group_read_import_ids(int owner, const char *path, stringlist **ids);

#ifdef __cplusplus
}
#endif

#endif
