/* Configuration text: schema-driven reading and writing of configuration files.
 * The contract (syntax, results, saving, secrets) is CONFIG-FORMAT.md beside the
 * library's sources. */
#ifndef VEKCSOCK_CONFIG_H
#define VEKCSOCK_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include <vekcsock/api.h>

/* Gives every declaration up to the matching VEKCSOCK_END_DECLS C linkage when the header is
   compiled as C++, so C++ callers link against the C library names. */
VEKCSOCK_BEGIN_DECLS

/* Type codes of a member. */
#define CONFIG_TYPE_LINK 0x01u
#define CONFIG_TYPE_LIST 0x03u
#define CONFIG_TYPE_TIME 0x06u
#define CONFIG_TYPE_BOOL 0x08u
#define CONFIG_TYPE_INT 0x0Bu
#define CONFIG_TYPE_UINT16 0x0Eu
#define CONFIG_TYPE_UINT 0x0Fu
#define CONFIG_TYPE_TEXT 0x16u
#define CONFIG_TYPE_SECRET 0x17u

/* Record kinds. */
#define CONFIG_KIND_ELEMENT 0u
#define CONFIG_KIND_ROOT 2u
#define CONFIG_KIND_END 10u

/* Member storage. */
#define CONFIG_STORE_VALUE 2u
#define CONFIG_STORE_LIST 3u
#define CONFIG_STORE_POINTER 1u /* bit: the field holds a pointer */

/* Load and save codes (the low 16 bits of a result). */
#define CONFIG_OK 0
#define CONFIG_CONVERTED 1
#define CONFIG_EMPTY 2
#define CONFIG_SYNTAX 3
#define CONFIG_ILLEGAL 4
#define CONFIG_OPEN 5
#define CONFIG_EOF 6
#define CONFIG_NOMEM 7
#define CONFIG_VERSION 8
#define CONFIG_FROM_BACKUP 0x10000
#define CONFIG_CODE(result) ((result)&0xFFFF)

/* Save style flags. */
#define CONFIG_BSTYLE_BACKUP 1u
#define CONFIG_BSTYLE_VERSION 2u

/* config_var_diffsave flags. */
#define CONFIG_DIFF_ALL_RECORDS 1

struct config_structdef;

/* Member descriptor: 16 pointer-width words. */
struct config_memberdef {
    const char *name;
    /* Holds one of the CONFIG_TYPE_* codes; find_type() takes the same uintptr_t value. */
    uintptr_t type;
    const char *subname;
    uintptr_t word3;
    uintptr_t offset;
    uintptr_t word5;
    uintptr_t size;
    /* Holds a CONFIG_STORE_* value; CONFIG_STORE_POINTER is tested as a bit, e.g. 3 & 1 = 1 for a
       list member (pointer field) but 2 & 1 = 0 for a plain value. */
    uintptr_t storage;
    uintptr_t word8;
    const void *defval;
    uintptr_t word10;
    uintptr_t word11;
    const struct config_structdef *sub; /* never written: sub-records go by name */
    uintptr_t word13;
    uintptr_t word14;
    uintptr_t word15;
};

/* Record descriptor: 16 pointer-width words. */
struct config_structdef {
    const char *name;
    /* Holds one of the CONFIG_KIND_* values. */
    uintptr_t kind;
    const struct config_memberdef *members;
    const struct config_memberdef *link;
    uintptr_t word4;
    const struct config_memberdef *key;
    uintptr_t size;
    uintptr_t word7;
    uintptr_t rootslot;
    uintptr_t word9;
    uintptr_t word10;
    uintptr_t word11;
    uintptr_t word12;
    uintptr_t word13;
    uintptr_t word14;
    uintptr_t word15;
};

/* Save style of one file. */
struct config_bstyle {
    /* CONFIG_BSTYLE_* bits, which may be combined (3 sets both backup and version). */
    uintptr_t flags;
    uintptr_t reserved1;
    uintptr_t reserved2;
    const char *name;
    const char *path;
    uintptr_t version;
    int (*hook)(void *root);
    int (*fixup)(void *root);
};

#ifdef __cplusplus
/* static_assert for C++ and _Static_assert for C11; both need the message, so every assertion
   below passes one. */
#define VEKCSOCK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VEKCSOCK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
/* Breaks the build unless field starts exactly at word n, counted from 0: on a 64-bit target word
   4 must be byte 32. The message names the field, e.g. "config_memberdef.offset is word 4". */
#define VEKCSOCK_CONFIG_WORD(type, field, n)                                                       \
    VEKCSOCK_STATIC_ASSERT(offsetof(struct type, field) == (n) * sizeof(uintptr_t),                \
                           #type "." #field " is word " #n)
VEKCSOCK_STATIC_ASSERT(sizeof(struct config_memberdef) == 16 * sizeof(uintptr_t),
                       "a member descriptor is 16 words");
VEKCSOCK_STATIC_ASSERT(sizeof(struct config_structdef) == 16 * sizeof(uintptr_t),
                       "a record descriptor is 16 words");
/* A pointer field and a uintptr_t field must be the same width, or a pointer field would not count
   as exactly one word in the layout checks. */
VEKCSOCK_STATIC_ASSERT(sizeof(uintptr_t) == sizeof(void *), "a word holds a pointer");
/* The named fields are pinned here; the wordN fillers between them keep these positions and the
   16-word sizes checked above. */
VEKCSOCK_CONFIG_WORD(config_memberdef, type, 1);
VEKCSOCK_CONFIG_WORD(config_memberdef, subname, 2);
VEKCSOCK_CONFIG_WORD(config_memberdef, offset, 4);
VEKCSOCK_CONFIG_WORD(config_memberdef, size, 6);
VEKCSOCK_CONFIG_WORD(config_memberdef, storage, 7);
VEKCSOCK_CONFIG_WORD(config_memberdef, defval, 9);
VEKCSOCK_CONFIG_WORD(config_memberdef, sub, 12);
VEKCSOCK_CONFIG_WORD(config_structdef, kind, 1);
VEKCSOCK_CONFIG_WORD(config_structdef, members, 2);
VEKCSOCK_CONFIG_WORD(config_structdef, link, 3);
VEKCSOCK_CONFIG_WORD(config_structdef, key, 5);
VEKCSOCK_CONFIG_WORD(config_structdef, size, 6);
VEKCSOCK_CONFIG_WORD(config_structdef, rootslot, 8);
/* config_bstyle has no size assertion; only these three fields are pinned, with name at word 3
   after flags and the two reserved words. */
VEKCSOCK_CONFIG_WORD(config_bstyle, name, 3);
VEKCSOCK_CONFIG_WORD(config_bstyle, version, 5);
VEKCSOCK_CONFIG_WORD(config_bstyle, fixup, 7);

/* Incomplete types: callers hold only pointers to them and never see their layout. */
struct outstream;
struct parsefile;
struct config_type;

/* Encode or decode one secret into out (size bytes): out, or NULL. */
typedef char *(*config_pwfunc)(const char *in, char *out, size_t size);

/* Files. Results: see CONFIG-FORMAT.md. */
VEKCSOCK_API int config_varload(const struct config_structdef *schema, const char *path,
                                void *root);
/* As with config_varload, a result carries a CONFIG_* code in its low 16 bits and may add
   CONFIG_FROM_BACKUP: 0x10001 gives CONFIG_CODE 1 (CONFIG_CONVERTED) with the backup bit set. */
VEKCSOCK_API int config_varload_merge(const struct config_structdef *schema, const char *path,
                                      void *root);
VEKCSOCK_API int config_varload_overwrite(const struct config_structdef *schema, const char *path,
                                          void *root);
VEKCSOCK_API int config_varsave(const struct config_structdef *schema, const char *path,
                                const void *root);
/* Writes to a stream instead of a path; with outstream_mem() the written length comes from
   outstream_size() before outstream_close(). */
VEKCSOCK_API int config_varsave_ostream(const struct config_structdef *schema, struct outstream *os,
                                        const void *root);
/* flags takes CONFIG_DIFF_ALL_RECORDS. */
VEKCSOCK_API int config_var_diffsave(const struct config_structdef *schema, const char *path,
                                     const void *root, const void *reference, int flags,
                                     int reserved);
VEKCSOCK_API int config_varfree(const struct config_structdef *schema, void *root);
VEKCSOCK_API int config_varinit(const struct config_structdef *schema, void *root);
VEKCSOCK_API void config_setbstyle(const struct config_bstyle *style);
/* Both callbacks have the config_pwfunc shape: they fill out with at most size bytes and return
   out, or NULL. */
VEKCSOCK_API void config_set_pwfuncs(config_pwfunc encode, config_pwfunc decode);
/* Takes a full load result, as returned by the load calls above. */
VEKCSOCK_API const char *config_loaderr2str(int result);

/* Records. */
VEKCSOCK_API void *config_allocstruct(const struct config_structdef *def);
/* Counterpart of config_allocstruct() for a record made from the same descriptor. */
VEKCSOCK_API int config_freestruct(const struct config_structdef *def, void *arg);

/* Lookups and single values. */
VEKCSOCK_API const struct config_structdef *find_struct(const struct config_structdef *schema,
                                                        const char *name);
VEKCSOCK_API const struct config_memberdef *find_member(const struct config_structdef *def,
                                                        const char *name);
VEKCSOCK_API const struct config_type *find_type(uintptr_t type);
VEKCSOCK_API int config_getvalue(const struct config_memberdef *member, const void *record,
                                 char *buf, size_t size);
VEKCSOCK_API int config_parse_type(struct parsefile *pf, const struct config_memberdef *member,
                                   void *record);
VEKCSOCK_API int config_memberequal(const struct config_memberdef *member, const void *a,
                                    const void *b);
/* The parsefile made here is the input config_parse_type() reads; release it with
   close_parsefile(). */
VEKCSOCK_API struct parsefile *open_parsemem(const char *text, size_t length);
VEKCSOCK_API void close_parsefile(struct parsefile *pf);
VEKCSOCK_API void parse_setdebug(int on);

/* Output streams. */
VEKCSOCK_API struct outstream *outstream_mem(void *buf, size_t size);
VEKCSOCK_API size_t outstream_size(const struct outstream *os);
VEKCSOCK_API int outstream_close(struct outstream *os);

/* Closes the C-linkage block opened by VEKCSOCK_BEGIN_DECLS. */
VEKCSOCK_END_DECLS

#endif
