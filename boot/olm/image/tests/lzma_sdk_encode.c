/* lzma_sdk_encode LC LP PB END_MARK < IN > OUT: the LZMA SDK's encoder (Debian's
 * lzma-dev), for test streams the loader must take or refuse: raw LZMA1, no
 * header, with any lc (0-8), lp (0-4) and pb (0-4). */
#include <stdio.h>
#include <stdlib.h>

#include "LzmaEnc.h"

static void *alloc(void *p, size_t size) {
    (void)p;
    return malloc(size);
}
static void release(void *p, void *address) {
    (void)p;
    free(address);
}
static ISzAlloc allocator = {alloc, release};

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: lzma_sdk_encode LC LP PB END_MARK < IN > OUT\n");
        return 2;
    }
    size_t cap = 1 << 20, n = 0;
    unsigned char *in = malloc(cap);
    for (size_t got; in && (got = fread(in + n, 1, cap - n, stdin)) > 0;) {
        n += got;
        if (n == cap)
            in = realloc(in, cap *= 2);
    }
    if (!in)
        return 1;
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.lc = atoi(argv[1]);
    props.lp = atoi(argv[2]);
    props.pb = atoi(argv[3]);
    props.dictSize = 1 << 20;
    props.numThreads = 1;
    SizeT out_size = n + n / 2 + 4096;
    unsigned char *out = malloc(out_size);
    unsigned char header[LZMA_PROPS_SIZE];
    SizeT header_size = LZMA_PROPS_SIZE;
    SRes r = LzmaEncode(out, &out_size, in, n, &props, header, &header_size, atoi(argv[4]), NULL,
                        &allocator, &allocator);
    if (r == SZ_OK)
        fwrite(out, 1, out_size, stdout);
    else
        fprintf(stderr, "lzma_sdk_encode: encoder error %d\n", r);
    free(in);
    free(out);
    return r == SZ_OK ? 0 : 1;
}
