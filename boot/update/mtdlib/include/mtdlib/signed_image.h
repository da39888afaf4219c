/* The signed-image layout of the vendor's boot images, as the first stage
 * checks a copy before it starts it: ELF32 ARM, program header 0 a segment
 * over the ELF and program headers, program header 1 the hash segment (a
 * header of SIGNED_IMAGE_HASH_HEADER bytes, then one SHA-256 digest per
 * program header: the headers, an empty slot, each loadable segment), then the
 * loadable segments. The updaters judge a copy with the same check, so that
 * "starts" means the same to them as to the first stage. */
#ifndef MTDLIB_SIGNED_IMAGE_H
#define MTDLIB_SIGNED_IMAGE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIGNED_IMAGE_EHDR_SIZE 52u
#define SIGNED_IMAGE_PHDR_SIZE 32u
#define SIGNED_IMAGE_EM_ARM 40u
#define SIGNED_IMAGE_PT_LOAD 1u
/* Segment flag words: the header and hash segments are marked in the OS bits. */
#define SIGNED_IMAGE_FLAGS_ELF_HEADER_SEG 0x07000000u
#define SIGNED_IMAGE_FLAGS_HASH_SEG 0x02200000u
#define SIGNED_IMAGE_HASH_MAGIC 0x48534547u /* "GESH" */
#define SIGNED_IMAGE_HASH_HEADER 40u
#define SIGNED_IMAGE_DIGEST_SIZE 32u

/* SHA-256 of len bytes into out. */
void signed_image_sha256(const uint8_t *data, size_t len, uint8_t out[32]);

/* True when the bytes hold a signed image whose layout and digests all hold:
 * what the first stage starts. *version (may be NULL) receives the version of
 * the first loadable segment's tag at tag_offset, 0 without one. */
bool signed_image_check(const uint8_t *image, size_t len, uint32_t tag_offset, uint32_t *version);

#ifdef __cplusplus
}
#endif

#endif
