/* Shared-memory blocks of the DSL subsystem: System V shared memory with a
 * reader/writer try-lock on a System V semaphore, and the crash-log write. */
#ifndef LINESHM_H
#define LINESHM_H

#include <stddef.h>

#if defined(__GNUC__)
#define LINESHM_API __attribute__((visibility("default")))
#else
#define LINESHM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct dsl_shm_if;

/* Attaches the block of key with size bytes, creating it (and its lock) when
 * no process has yet; created blocks are zeroed, mode 0660. 0 and *handle, or a
 * negative errno value (-EINVAL for a zero key or size, or a block of that key
 * that is smaller than size). */
LINESHM_API int dsl_shared_memory_interface_register(unsigned key, size_t size,
                                                     struct dsl_shm_if **handle);
/* Detaches (the block itself stays for the other processes). NULL is accepted. */
LINESHM_API void dsl_shared_memory_interface_unregister(struct dsl_shm_if *handle);
/* The block's first byte, or NULL for a NULL handle. */
LINESHM_API void *dsl_shared_memory_interface_address(struct dsl_shm_if *handle);
LINESHM_API size_t dsl_shared_memory_interface_size(struct dsl_shm_if *handle);

/* Try-locks: 0 when taken, -EBUSY when another holder excludes it, else a
 * negative errno value. Any number of readers, or one writer. A holder that
 * dies releases what it held. tag names the holder in diagnostics. Unlock:
 * 0, or -EPERM when this handle does not hold that lock. */
LINESHM_API int dsl_shared_memory_interface_reader_try_lock(struct dsl_shm_if *handle,
                                                            const char *tag);
LINESHM_API int dsl_shared_memory_interface_reader_unlock(struct dsl_shm_if *handle,
                                                          const char *tag);
LINESHM_API int dsl_shared_memory_interface_writer_try_lock(struct dsl_shm_if *handle,
                                                            const char *tag);
LINESHM_API int dsl_shared_memory_interface_writer_unlock(struct dsl_shm_if *handle,
                                                          const char *tag);

/* Appends one crash entry for the block ("lineshm crash key <key> kind <kind>
 * signal <signal> pid <pid>") to the crash log "/var/log/lineshm_crash.log".
 * Safe to call from a signal handler. 0 or a negative errno value. */
LINESHM_API int dsl_shared_memory_interface_write_crashlog(struct dsl_shm_if *handle, int kind,
                                                           int signal);

#ifdef __cplusplus
}
#endif

#endif
