// Parameter lists: one growing block of packed {id, length, value} items.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "radioctl/radioctl_client.h"

namespace {

// Items start right after the 8-byte head, so item offsets count from there.
constexpr size_t kHead = sizeof(radioctl_param_list);

uint8_t *data_of(radioctl_param_list *list) { return reinterpret_cast<uint8_t *>(list) + kHead; }

// Writes little-endian one byte at a time, so items need no alignment: 0x01020304 is stored as 04
// 03 02 01.
void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

uint16_t get_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Grows the list by extra bytes at its end; the list is left as it was on failure.
int grow(radioctl_param_list **list, uint32_t extra, uint8_t **at) {
    radioctl_param_list *l = *list;
    // The first test keeps the new length within 32 bits without wrapping; the second keeps the
    // allocation size within size_t.
    if (l->length > UINT32_MAX - extra || kHead + l->length + extra > SIZE_MAX)
        return -EOVERFLOW;
    // On failure realloc leaves the old block untouched and *list is not updated, so the caller's
    // list stays valid.
    auto *n = static_cast<radioctl_param_list *>(std::realloc(l, kHead + l->length + extra));
    if (!n)
        return -ENOMEM;
    *at = data_of(n) + n->length;
    n->length += extra;
    *list = n;
    return 0;
}

// Offset of the last item, found by walking: the list keeps no index.
bool last_item(const radioctl_param_list *list, uint32_t *offset) {
    radioctl_param_iterator it{};
    radioctl_param_iterator_init(&it, list);
    bool found = false;
    // `before` holds the start of the item `next` is about to yield. With items of 8 and 6 bytes,
    // the yields happen at offsets 0 and 8, so *offset ends as 8.
    for (uint32_t before = 0; radioctl_param_iterator_next(&it); before = it.offset) {
        *offset = before;
        found = true;
    }
    return found;
}

} // namespace

extern "C" {

radioctl_param_list *radioctl_param_list_create(void) {
    // calloc zeroes both `word` and `length`, giving an empty list.
    return static_cast<radioctl_param_list *>(std::calloc(1, kHead));
}

void radioctl_param_list_destroy(radioctl_param_list *list) { std::free(list); }

int radioctl_param_list_push(radioctl_param_list **list, radioctl_param_id id, uint16_t length,
                             const void *value) {
    if (!list || !*list || (length && !value))
        return -EINVAL;
    uint8_t *at = nullptr;
    // Each push adds the 6-byte item head plus the value, so a 3-byte value adds 9 bytes.
    int rc = grow(list, RADIOCTL_PARAM_HEAD_LEN + length, &at);
    if (rc)
        return rc;
    put_u32(at, static_cast<uint32_t>(id));
    put_u16(at + 4, length);
    if (length)
        std::memcpy(at + RADIOCTL_PARAM_HEAD_LEN, value, length);
    (*list)->word++;
    return 0;
}

int radioctl_param_list_add_value(radioctl_param_list **list, uint16_t length, const void *value) {
    if (!list || !*list || (length && !value))
        return -EINVAL;
    uint32_t last = 0;
    // An empty list has no last item to extend.
    if (!last_item(*list, &last))
        return -EINVAL;
    uint16_t old = get_u16(data_of(*list) + last + 4);
    // For example, 65000 stored bytes plus 600 new ones exceed 65535, so the call returns -75.
    if (static_cast<uint32_t>(old) + length > UINT16_MAX)
        return -EOVERFLOW;
    // Only the last item may grow: its value ends where the list's items end.
    if (last + RADIOCTL_PARAM_HEAD_LEN + old != (*list)->length)
        return -EINVAL;
    uint8_t *at = nullptr;
    int rc = grow(list, length, &at);
    if (rc)
        return rc;
    if (length)
        std::memcpy(at, value, length);
    // The list is re-read through *list because grow may have moved it.
    put_u16(data_of(*list) + last + 4, static_cast<uint16_t>(old + length));
    return 0;
}

int radioctl_param_iterator_init(radioctl_param_iterator *it, const radioctl_param_list *list) {
    if (!it || !list)
        return -EINVAL;
    it->list = list;
    it->offset = 0;
    return 0;
}

const radioctl_param *radioctl_param_iterator_next(radioctl_param_iterator *it) {
    if (!it || !it->list)
        return nullptr;
    const uint32_t total = it->list->length;
    // The offset-versus-total test comes first so the subtraction cannot wrap.
    if (it->offset > total || total - it->offset < RADIOCTL_PARAM_HEAD_LEN)
        return nullptr;
    const uint8_t *item = RADIOCTL_PARAM_LIST_DATA(it->list) + it->offset;
    uint32_t len = get_u16(item + 4);
    // With a total of 10, an offset of 0 and a stored length of 5, only 4 value bytes remain, so
    // the walk stops.
    if (len > total - it->offset - RADIOCTL_PARAM_HEAD_LEN)
        return nullptr;
    it->offset += RADIOCTL_PARAM_HEAD_LEN + len;
    return reinterpret_cast<const radioctl_param *>(item);
}

} // extern "C"
