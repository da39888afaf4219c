// Fuzz target: the first stage's check of a copy's signed image, over any
// bytes a flash copy may hold (the input, once as a loader copy, once as a
// TrustZone copy). Whatever it says stays inside the input: a verified image
// has a segment whose digest and tag are those of bytes the input holds.
#include <stdint.h>
#include <string.h>

#include "firststage/first_stage.h"
#include "fuzz_check.h"
#include "imagegen/bootimage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    for (uint32_t tag_offset :
         {uint32_t(VERSION_TAG_OFFSET_OLM), uint32_t(VERSION_TAG_OFFSET_TZ)}) {
        const firststage::CopyCheck c = firststage::check_image(data, size, tag_offset);
        CHECK(c.verified == c.problem.empty());
        if (!c.has_segment) {
            CHECK(!c.verified && c.version == 0);
            continue;
        }
        CHECK(c.segment.size() <= size);
        CHECK(c.digest == imagegen::sha256(c.segment.data(), c.segment.size()));
        uint32_t marker = 0, version = 0;
        if (c.segment.size() >= tag_offset + 12) {
            memcpy(&marker, c.segment.data() + tag_offset, 4);
            memcpy(&version, c.segment.data() + tag_offset + 4, 4);
        }
        CHECK(c.version == (marker == VERSION_TAG_MARKER ? version : 0));
    }
    return 0;
}
