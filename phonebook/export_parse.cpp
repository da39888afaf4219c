#include "export_parse.h"

#include <cstdio>
#include <cstring>

#include "xmldoc.h"

namespace tqpbook {

namespace {

bool attr_is_one(mxml_node_t *node, const char *name) {
    const char *v = mxmlElementGetAttr(node, name);
    return v && std::strcmp(v, "1") == 0;
}

int change_of(mxml_node_t *contact, const char *id) {
    int change = attr_is_one(contact, "modified") ? TQPB_CONTACT_MODIFIED : TQPB_CONTACT_UNCHANGED;
    if (attr_is_one(contact, "deleted"))
        change = TQPB_CONTACT_DELETED;
    // A contact the program has no id for yet is new, unless it is gone again.
    if (!id)
        change = change == TQPB_CONTACT_DELETED ? TQPB_CONTACT_UNCHANGED : TQPB_CONTACT_CREATED;
    return change;
}

} // namespace

const char *child_text(mxml_node_t *node, const char *element) {
    mxml_node_t *child = mxmlFindElement(node, node, element, nullptr, nullptr, MXML_DESCEND_FIRST);
    if (!child)
        return nullptr;
    return mxmlGetOpaque(mxmlGetFirstChild(child));
}

int parse_export(int fd, int owner, const char *id_element, tqpbook_contact_cb contact_cb,
                 void *context, ExportCounts &counts) {
    counts = {};
    Tree tree = load_document(fd);
    if (!tree)
        return TQPBOOK_STATUS_INTERNAL_ERROR;

    char owner_text[16];
    std::snprintf(owner_text, sizeof owner_text, "%d", owner);
    mxml_node_t *top = tree.get();
    mxml_node_t *book = mxmlFindElement(top, top, "phonebook", "owner", owner_text, MXML_DESCEND);
    if (!book)
        return TQPBOOK_STATUS_OK;

    for (mxml_node_t *c = mxmlFindElement(book, book, "contact", nullptr, nullptr, MXML_DESCEND); c;
         c = mxmlFindElement(c, book, "contact", nullptr, nullptr, MXML_DESCEND)) {
        const char *id = child_text(c, "id");
        const char *secondary = child_text(c, id_element);
        int change = change_of(c, id);
        if (contact_cb(c, id, secondary, change, context) != 0) {
            ++counts.failed;
            continue;
        }
        switch (change) {
        case TQPB_CONTACT_CREATED: ++counts.created; break;
        case TQPB_CONTACT_MODIFIED: ++counts.modified; break;
        case TQPB_CONTACT_DELETED: ++counts.deleted; break;
        default: break;
        }
    }
    return TQPBOOK_STATUS_OK;
}

} // namespace tqpbook
