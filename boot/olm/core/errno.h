// Error numbers of the loader's results, with Linux's names and values:
// store and driver operations give 0 or a count for success and the negated
// number for failure (-EINVAL). Macros, as the C library's are, so that a
// host build that also sees <errno.h> gets the very same definitions (the
// compiler rejects any that differ).
#ifndef OLM_CORE_ERRNO_H
#define OLM_CORE_ERRNO_H

#define ENOENT 2
#define EIO 5
#define ENOMEM 12
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENOSPC 28
#define ENOSYS 38
#define EBADMSG 74
#define EOPNOTSUPP 95
#define ETIMEDOUT 110

#endif
