// Group description files.
#include <tqpbook/tqpb_group.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>

#include "export_parse.h"
#include "xmldoc.h"
#include "xmlframe.h"

namespace {

using namespace tqpbook;

// Shared by every tqpb_group_file_get_name call; a later call replaces the path an earlier caller
// still holds.
char g_path[64];

// A child element with the text (no text child for NULL).
bool add_text_element(mxml_node_t *parent, const char *name, const char *text) {
    mxml_node_t *element = mxmlNewElement(parent, name);
    if (!element)
        return false;
    // A null text leaves an empty element, such as <id/>.
    return !text || mxmlNewText(element, 0, text);
}

} // namespace

extern "C" {

const char *tqpb_group_file_get_name(int owner) {
    // Owner 3 gives "/var/tmp/bookgrpd_groupdesc3.xml".
    std::snprintf(g_path, sizeof g_path, "/var/tmp/bookgrpd_groupdesc%d.xml", owner);
    return g_path;
}

int tqpb_group_file_start(int owner, FILE **out) {
    if (!out || owner <= 0)
        return -1;
    const char *path = tqpb_group_file_get_name(owner);
    FILE *f = create_exchange_file(path);
    if (!f)
        return -2;
    char *header = build_header(owner, "groups");
    if (!header) {
        std::fclose(f);
        std::remove(path);
        return -3;
    }
    // Flushed at once, so a file that cannot take even its header fails here.
    bool written = write_all(f, header) && std::fflush(f) == 0;
    // The header comes from the slab allocator and is released whether or not the write succeeded.
    slab_cbcontext_free(header);
    if (!written) {
        std::fclose(f);
        std::remove(path);
        return -4;
    }
    *out = f;
    return 0;
}

int tqpb_group_write_single(FILE *stream, const tqpb_group *group) {
    if (!stream || !group)
        return -1;
    // The file is a UTF-8 document: one bad text would make the whole file
    // unreadable for its reader.
    if ((group->id && !is_utf8_string(group->id)) || (group->name && !is_utf8_string(group->name)))
        return -2;
    // Built with no parent and owned by Tree, so it is released on every return path.
    Tree element(mxmlNewElement(MXML_NO_PARENT, "group"));
    if (!element || !add_text_element(element.get(), "id", group->id) ||
        !add_text_element(element.get(), "name", group->name))
        return -2;
    // mxmlSaveAllocString allocates with malloc, so std::free releases it rather than the slab
    // allocator.
    char *text = mxmlSaveAllocString(element.get(), MXML_NO_CALLBACK);
    if (!text)
        return -2;
    bool written = write_all(stream, text);
    std::free(text);
    return written ? 0 : -3;
}

int tqpb_group_write_list(FILE *stream, const tqpb_group *first) {
    // Groups before the failing one are already in the stream, and the result does not say how
    // many.
    for (const tqpb_group *g = first; g; g = g->next)
        if (tqpb_group_write_single(stream, g) != 0)
            return 1;
    return 0;
}

int tqpb_group_file_end(FILE **stream) {
    if (!stream || !*stream)
        return -1;
    bool written = write_all(*stream, kGroupFooter);
    // fflush and fclose stand left of written, so they run even after a failed write. The stream
    // is closed in every case.
    written = std::fflush(*stream) == 0 && written;
    written = std::fclose(*stream) == 0 && written;
    *stream = nullptr;
    return written ? 0 : -2;
}

int tqpb_group_file_remove(int owner, FILE **stream) {
    // The stream is closed before removal. The result is remove's, which is -1 when the file is
    // absent.
    if (stream && *stream) {
        std::fclose(*stream);
        *stream = nullptr;
    }
    return std::remove(tqpb_group_file_get_name(owner));
}

void tqpb_group_free(tqpb_group **first) {
    if (!first)
        return;
    for (tqpb_group *g = *first; g;) {
        // next is read before its element is released.
        tqpb_group *next = g->next;
        slab_cbcontext_free(g->name);
        slab_cbcontext_free(g->id);
        slab_cbcontext_free(g);
        g = next;
    }
    *first = nullptr;
}

int tqpb_group_read_import_ids(int owner, const char *path, stringlist **ids) {
    if (owner <= 0 || !cstr_is_set(path) || !ids)
        return -1;
    *ids = nullptr;
    // The "e" flag opens the file close-on-exec, as glibc reads it.
    FILE *f = std::fopen(path, "re");
    if (!f)
        return -2;
    Tree tree = load_document(f);
    std::fclose(f);
    if (!tree)
        return -3;

    char owner_text[16];
    std::snprintf(owner_text, sizeof owner_text, "%d", owner);
    mxml_node_t *top = tree.get();
    mxml_node_t *book = mxmlFindElement(top, top, "phonebook", "owner", owner_text, MXML_DESCEND);
    if (!book)
        return -4;

    stringlist *list = nullptr;
    // Only the first group is searched for at any depth under the phonebook. The ones after it are
    // taken only from its siblings.
    for (mxml_node_t *g = mxmlFindElement(book, book, "group", nullptr, nullptr, MXML_DESCEND); g;
         g = mxmlGetNextSibling(g)) {
        // Text nodes and other elements among the siblings are passed over. Groups without an id
        // child are skipped below.
        if (mxmlGetType(g) != MXML_ELEMENT || std::strcmp(mxmlGetElement(g), "group") != 0)
            continue;
        const char *id = child_text(g, "id");
        if (!id)
            continue;
        const char *def = mxmlElementGetAttr(g, "def_group");
        bool is_default = def && std::strcmp(def, "true") == 0;
        // A default group goes to the front. A, B (default), C gives B, A, C, and a later default
        // lands ahead of an earlier one.
        int rc =
            is_default ? stringlist_prepend_string(&list, id) : stringlist_append_string(&list, id);
        if (rc != 0) {
            // A list with ids missing would be taken for the whole truth.
            stringlist_free(&list);
            return -3;
        }
    }
    *ids = list;
    return 0;
}

} // extern "C"
