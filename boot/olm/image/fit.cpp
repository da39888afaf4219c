#include "image/fit.h"

#include "board/board.h"
#include "core/crc32.h"
#include "core/queue.h"
#include "core/rt.h"
#include "image/fdt_blob.h"
#include "store/config.h"
#include "store/failsafe.h"
#include "store/flash.h"

namespace olm {

fit_image fit_images[MAX_FIT_IMAGES];
uint32_t fit_image_count;
uint32_t fit_upload_kind;

namespace {

uint32_t received; // bytes of the upload, stored or not (saturating)
uint32_t stored; // bytes of it in the collect area
bool checked; // the table holds the collected image, checked good

uint8_t *collect_area() { return static_cast<uint8_t *>(phys_to_virt(FIT_COLLECT_AREA)); }

uint32_t address_of(const void *p) { return p ? virt_to_phys(p) : 0; }

// A text property: its bytes with their NUL inside; null otherwise.
const char *text_of(const FdtBlobProp &p) {
    const char *s = reinterpret_cast<const char *>(p.data);
    return p.len && strnlen(s, p.len) < p.len ? s : nullptr;
}

bool cell_of(const FdtBlobProp &p, uint32_t *v) {
    if (p.len < 4)
        return false;
    *v = fdt_be32(p.data);
    return true;
}

// Where the image walk stands: the row being filled and what its "hash@1"
// node gave so far.
struct ImageWalk {
    fit_image *row;
    bool has_data, has_load, has_value;
    bool in_hash; // the node being read one level below the image is "hash@1"
    bool complete; // the image's "hash@1" has ended
};

// Reads the properties at *pos into the row: the image's own at depth 2,
// "algo" and "value" in its first "hash@1"; everything else is skipped.
bool read_props(const FdtBlob &b, uint32_t *pos, uint32_t depth, ImageWalk *w) {
    uint32_t token;
    while (fdt_blob_token(b, *pos, &token) && token == FDT_PROP) {
        FdtBlobProp p;
        if (!fdt_blob_prop(b, pos, &p))
            return false;
        fit_image &row = *w->row;
        if (depth == 3 && w->in_hash && !w->complete) {
            if (stricmp(p.name, "algo") == 0)
                row.algo = text_of(p);
            else if (stricmp(p.name, "value") == 0)
                w->has_value = cell_of(p, &row.value);
            continue;
        }
        if (depth != 2)
            continue;
        if (stricmp(p.name, "data") == 0) {
            row.data = p.data;
            row.datalen = p.len;
            w->has_data = true;
        } else if (stricmp(p.name, "load") == 0) {
            w->has_load = cell_of(p, &row.load);
        } else if (stricmp(p.name, "description") == 0) {
            row.description = text_of(p);
        } else if (stricmp(p.name, "type") == 0) {
            row.type = text_of(p);
        } else if (stricmp(p.name, "flashtype") == 0) {
            row.flashtype = text_of(p);
        } else if (stricmp(p.name, "arch") == 0) {
            row.arch = text_of(p);
        } else if (stricmp(p.name, "compression") == 0) {
            row.compression = text_of(p);
        }
    }
    return true;
}

struct FlashTypeName {
    const char *name;
    uint32_t type;
};
constexpr FlashTypeName flash_type_names[] = {
    {"nor", FLASH_TYPE_NOR},
    {"nand", FLASH_TYPE_NAND},
    {"spi", FLASH_TYPE_SPI},
    {"emmc", 3},
};

// The image's device by its flash type; only a written image needs its data,
// its load offset and a place inside partition row 2, which the update erases.
bool select_device(const ImageWalk &w, uint32_t index) {
    fit_image &row = *w.row;
    if (!row.flashtype) {
        printf("Image %i has no Flashtype\n", index);
        return false;
    }
    if (stricmp(row.flashtype, "none") == 0)
        return true;
    const FlashTypeName *known = nullptr;
    for (const FlashTypeName &t : flash_type_names)
        if (stricmp(row.flashtype, t.name) == 0)
            known = &t;
    row.device = known ? get_flash_device(known->type) : nullptr;
    if (!row.device) {
        printf("Flashtype %s not available\n", row.flashtype);
        return false;
    }
    row.flash_type = known->type;
    flash_current_device = row.device;
    if (!w.has_data || !w.has_load) {
        printf("Image %i has no %s\n", index, w.has_data ? "load" : "data");
        return false;
    }
    const PartitionRow &area = loader_state.rows[2];
    if (row.load < area.start ||
        uint64_t(row.load) + row.datalen > uint64_t(area.start) + area.size) {
        printf("Image %i at 0x%08x len %i leaves 0x%08x-0x%08x\n", index, row.load, row.datalen,
               area.start, uint32_t(uint64_t(area.start) + area.size));
        return false;
    }
    return true;
}

// The image's "hash@1" has ended: its line, its CRC and its device.
bool complete_image(const ImageWalk &w, uint32_t index) {
    const fit_image &row = *w.row;
    printf("Name %s\n Data 0x%08x Datalen %i Type %s Arch %s Compression %s Algo %s Value %x Load "
           "0x%08x Flashtype %s\n",
           row.name, address_of(row.data), row.datalen, row.type, row.arch, row.compression,
           row.algo, row.value, row.load, row.flashtype);
    if (!row.algo || !w.has_value || stricmp(row.algo, "crc32") != 0) {
        printf("Unsupported Hash Algo, Currently only crc32 is supported\n");
        return false;
    }
    const uint32_t crc = crc32_range(row.data, row.data + row.datalen);
    if (crc != row.value) {
        printf("CRC for Image %i doesn't match! 0x%08x (calculated) != 0x%08x (Checksum within "
               "FIT)\n",
               index, crc, row.value);
        return false;
    }
    return select_device(w, index);
}

// From the first child of "images" to its end: every image complete and
// good gives 1.
int walk_images(const FdtBlob &b, uint32_t pos) {
    uint32_t depth = 1;
    ImageWalk w{};
    for (;;) {
        uint32_t token;
        if (!fdt_blob_token(b, pos, &token))
            return 0;
        const uint32_t at = pos;
        if (token == FDT_BEGIN_NODE) {
            if (fit_image_count == MAX_FIT_IMAGES) {
                printf("Maximum configured fit images reached, please increase MAX_FIT_IMAGES to "
                       "the needed size\n");
                return 0;
            }
            pos += 4;
            const char *name = fdt_blob_name(b, &pos);
            if (!name)
                return 0;
            depth++;
            if (depth == 2) {
                w = ImageWalk{&fit_images[fit_image_count], false, false, false, false, false};
                *w.row = fit_image{};
                w.row->name = name;
            } else if (depth == 3) {
                w.in_hash = stricmp(name, "hash@1") == 0;
            }
            if (!read_props(b, &pos, depth, &w))
                return 0;
        } else if (token == FDT_END_NODE) {
            pos += 4;
            depth--;
            if (depth == 2 && w.in_hash && !w.complete) {
                w.complete = true;
                if (!complete_image(w, fit_image_count))
                    return 0;
                fit_image_count++;
            }
            if (depth == 2)
                w.in_hash = false;
            if (depth == 1 && !w.complete) {
                // Without its "hash@1" the image would go unwritten.
                printf("Unsupported Hash Algo, Currently only crc32 is supported\n");
                return 0;
            }
            if (depth == 0)
                return 1;
        } else {
            printf("Unexpected Format %x @ %x\n", token, address_of(b.structure + at));
            return 0;
        }
    }
}

// Walks down from the root to the node named "images": true with *pos at
// its first child, false after its message.
bool find_images(const FdtBlob &b, uint32_t *pos) {
    uint32_t level = 0;
    for (;;) {
        uint32_t token;
        if (!fdt_blob_token(b, *pos, &token))
            return false;
        if (token != FDT_BEGIN_NODE) {
            printf("Unexpected Format %x \n", token);
            return false;
        }
        *pos += 4;
        const char *name = fdt_blob_name(b, pos);
        if (!name)
            return false;
        while (fdt_blob_token(b, *pos, &token) && token == FDT_PROP) {
            FdtBlobProp p;
            if (!fdt_blob_prop(b, pos, &p))
                return false;
        }
        if (!fdt_blob_token(b, *pos, &token))
            return false;
        if (token == FDT_BEGIN_NODE) {
            if (stricmp(name, "images") == 0)
                return true;
            level++;
        } else if (token == FDT_END_NODE) {
            if (level == 1) {
                printf("Unexpected End Node %x \n", address_of(b.structure + *pos));
                return false;
            }
            *pos += 4;
        } else {
            printf("Unexpected Format %x @ %x\n", token, address_of(b.structure + *pos));
            return false;
        }
    }
}

// An image that puts bytes on flash.
bool writes(const fit_image &img) { return img.device && img.datalen; }

// Where the image's first byte lands, its window moved as the boot
// partition writer moves it; false when its bytes do not fit there.
bool image_target(const fit_image &img, uint32_t *at) {
    uint32_t current = img.load, end = img.load + img.datalen - 1;
    if (img.flash_type == FLASH_TYPE_NAND)
        kestrin_window_target(&current, &end);
    *at = current;
    return uint64_t(current) + img.datalen - 1 <= end;
}

// No block of [start, end) is bad.
bool blocks_good(const FlashDeviceOps *dev, uint32_t start, uint32_t end) {
    const uint32_t size = dev->erase_size();
    for (uint64_t b = start; b < end; b += size) {
        if (dev->block_state(uint32_t(b)) != 0) {
            printf("Bad Block 0x%x inside Kestrin, update refused\n", uint32_t(b));
            return false;
        }
    }
    return true;
}

// What the update will erase and write, looked at before anything is: each
// written image's place and blocks, then whether any of those blocks, or of
// the other copy the failsafe step erases, is bad.
bool plan_update() {
    uint32_t written = 0;
    for (uint32_t i = 0; i < fit_image_count; i++) {
        fit_image &row = fit_images[i];
        row.erase_start = row.erase_end = 0;
        if (!writes(row))
            continue;
        written++;
        uint32_t at;
        const uint32_t size = row.device->erase_size();
        if (!image_target(row, &at) || size == 0) {
            printf("ERROR: <len exceed flashend>\n");
            return false;
        }
        const uint64_t end = uint64_t(at) + row.datalen;
        row.erase_start = at & ~(size - 1);
        row.erase_end = uint32_t((end + size - 1) & ~uint64_t(size - 1));
        // A loader copy is written whole: nothing of the old one stays
        // behind a shorter image.
        if (row.flash_type == FLASH_TYPE_NAND && (at == OLM_COPY0_BASE || at == OLM_COPY1_BASE) &&
            row.erase_end < at + OLM_COPY_SIZE)
            row.erase_end = at + OLM_COPY_SIZE;
        for (uint32_t j = 0; j < i; j++) {
            uint32_t other;
            if (writes(fit_images[j]) && image_target(fit_images[j], &other) && other < end &&
                at < uint64_t(other) + fit_images[j].datalen) {
                printf("Image %i overlaps Image %i\n", i, j);
                return false;
            }
        }
        if (row.flash_type == FLASH_TYPE_NAND && !update_guard(at, uint32_t(end)))
            return false;
        if (!blocks_good(row.device, row.erase_start, row.erase_end))
            return false;
    }
    if (written == 0) {
        printf("Update image writes nothing, Kestrin left as it is\n");
        return false;
    }
    const FlashRange copy = update_failsafe_range();
    const FlashDeviceOps *nand = get_flash_device(FLASH_TYPE_NAND);
    return single_copy_flag || copy.start == copy.end || !nand ||
           blocks_good(nand, copy.start, copy.end);
}

// Erases the image's blocks that no image before it has had erased.
bool erase_for(uint32_t index) {
    const fit_image &img = fit_images[index];
    const uint32_t size = img.device->erase_size();
    for (uint64_t b = img.erase_start; b < img.erase_end; b += size) {
        bool done = false;
        for (uint32_t j = 0; j < index && !done; j++)
            done = writes(fit_images[j]) && fit_images[j].erase_start <= b &&
                   b < fit_images[j].erase_end;
        if (!done && update_erase(uint32_t(b), uint32_t(b + size)) != 0)
            return false;
    }
    return true;
}

} // namespace

void fit_collect_reset() {
    received = 0;
    stored = 0;
    checked = false;
}

void fit_collect() {
    if (fit_upload_kind != FTP_UPDATE_UPLOAD)
        return;
    while (msg_buffer *m = Dequeue(&fit_Queue)) {
        const uint32_t n = m->data ? m->data_length : 0;
        // Once a piece does not fit, the upload is refused whole by the check.
        if (stored == received && n <= FIT_COLLECT_AREA_SIZE - stored) {
            memcpy(collect_area() + stored, m->data, n);
            stored += n;
        }
        received = received + n < received ? UINT32_MAX : received + n;
        checked = false;
        Enqueue(&free_Queue, m);
    }
}

uint32_t fit_collected() { return received; }

int fit_check_image() {
    fit_image_count = 0;
    checked = false;
    update_begin();
    if (received == 0)
        return 0;
    if (received > FIT_COLLECT_AREA_SIZE) {
        printf("Update image larger than 0x%x bytes\n", FIT_COLLECT_AREA_SIZE);
        return 0;
    }
    if (received < sizeof(FdtHeader)) {
        printf("Update image of %i bytes is too short\n", received);
        return 0;
    }
    const uint8_t *blob = collect_area();
    uint32_t size = received;
    uint32_t magic = fdt_be32(blob);
    if (magic != FDT_MAGIC) {
        printf("FIT Header Magic doesn't match, %x != %x, checking for Jexo Header \n", magic,
               FDT_MAGIC);
        if (size < 2 * FIT_WRAP_BYTES + sizeof(FdtHeader)) {
            printf("Update image of %i bytes is too short\n", received);
            return 0;
        }
        size -= 2 * FIT_WRAP_BYTES;
        blob += FIT_WRAP_BYTES;
        magic = fdt_be32(blob);
        if (magic != FDT_MAGIC) {
            printf("Header Magic doesn't match %x != %x \n", magic, FDT_MAGIC);
            return 0;
        }
    }
    const uint32_t totalsize = fdt_be32(blob + offsetof(FdtHeader, totalsize));
    if (totalsize != size) {
        printf("Written bytes %i != size stored within fdt %i\n", size, totalsize);
        return 0;
    }
    FdtBlob b;
    uint32_t pos = 0;
    if (!fdt_blob_blocks(blob, size, &b)) {
        printf("Update image blocks outside its 0x%x bytes\n", size);
        return 0;
    }
    if (!find_images(b, &pos) || !walk_images(b, pos) || !plan_update()) {
        fit_image_count = 0;
        return 0;
    }
    checked = true;
    return 1;
}

int fit_write_images() {
    if (received == 0 || !checked)
        return 0;
    // An update that will erase the running copy's area starts only when
    // the other copy holds it: nothing is erased otherwise.
    for (uint32_t i = 0; i < fit_image_count; i++) {
        const fit_image &img = fit_images[i];
        if (writes(img) && img.flash_type == FLASH_TYPE_NAND &&
            !update_area_mirrored(img.erase_start, img.erase_end))
            return 0;
    }
    uint32_t written = 0;
    for (uint32_t i = 0; i < fit_image_count; i++) {
        const fit_image &img = fit_images[i];
        flash_window_set(img.load, img.load + img.datalen - 1);
        if (!writes(img))
            continue;
        flash_current_device = img.device;
        // A failed erase ends the update as a failed image does.
        if (!erase_for(i))
            return 0;
        const int r = img.flash_type == FLASH_TYPE_NAND
                          ? kestrin_nand_flashStore(img.data, img.datalen)
                          : flash_window_store(img.data, img.datalen);
        // A failed image ends the update: nothing after it, no failsafe copy.
        if (r != 1)
            return 0;
        written++;
    }
    if (written == 0 || single_copy_flag)
        return 1;
    return update_failsafe_copy();
}

} // namespace olm
