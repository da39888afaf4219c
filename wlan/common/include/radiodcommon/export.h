#ifndef RADIODCOMMON_EXPORT_H
#define RADIODCOMMON_EXPORT_H

// Symbols are hidden by default; this marks the library's C interface.
#define RDC_API __attribute__((visibility("default")))

#ifdef __cplusplus
#define RDC_BEGIN_DECLS extern "C" {
#define RDC_END_DECLS }
#else
#define RDC_BEGIN_DECLS
#define RDC_END_DECLS
#endif

// Result codes shared by the library's functions besides 0 and -errno.
#define RDC_ERR_BUFFER_TOO_SMALL (-7)
#define RDC_FAIL_GENERAL ((int)0x80000001u)

#endif
