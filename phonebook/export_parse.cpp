/*
 * Reads the whole export from the descriptor into memory, then scans its raw tags for too many
 * attributes before handing the text to the XML parser. In the parsed tree it takes the phonebook
 * element whose owner attribute equals the owner number and visits every contact element below it
 * in document order. Each contact's change kind comes from its modified and deleted attributes and
 * from whether it has an id child. The callback receives each contact, and what it returns decides
 * which counter is raised.
 */
#include "export_parse.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "xmldoc.h"

namespace tqpbook {

namespace {

// Only the exact text "1" counts; "true" or "01" do not.
bool attr_is_one(mxml_node_t *node, const char *name) {
    const char *v = mxmlElementGetAttr(node, name);
    return v && std::strcmp(v, "1") == 0;
}

int change_of(mxml_node_t *contact, const char *id) {
    // deleted overrides modified. Without an id, deleted="1" gives UNCHANGED, and anything else,
    // such as modified="1" or no attributes, gives CREATED.
    int change = attr_is_one(contact, "modified") ? TQPB_CONTACT_MODIFIED : TQPB_CONTACT_UNCHANGED;
    if (attr_is_one(contact, "deleted"))
        change = TQPB_CONTACT_DELETED;
    // A contact the program has no id for yet is new, unless it is gone again.
    if (!id)
        change = change == TQPB_CONTACT_DELETED ? TQPB_CONTACT_UNCHANGED : TQPB_CONTACT_CREATED;
    return change;
}

// The whole export, at most kMaxExportBytes, as one text; false when it is
// longer or cannot be read.
bool read_bounded(int fd, std::string &text) {
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        // Reads interrupted by a signal are retried. The text is appended to, so the caller passes
        // it empty.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // A read that would push the total past the bound fails. An export of exactly
        // kMaxExportBytes is accepted.
        if (text.size() + static_cast<std::size_t>(n) > kMaxExportBytes)
            return false;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

// Whether no tag holds more than kMaxAttributesPerElement attributes (counted
// as the '=' signs outside quoted values), so the parser, whose cost grows
// with the square of one element's attributes, never meets such an element.
// Comments, CDATA sections, declarations and processing instructions are
// passed over whole.
bool attributes_within_bound(std::string_view text) {
    std::size_t i = 0;
    // Moves i just past the terminator, or to the end of text when it is missing, which ends the
    // outer loop.
    auto skip_past = [&](std::string_view end) {
        std::size_t at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while (i < text.size()) {
        std::size_t lt = text.find('<', i);
        if (lt == std::string_view::npos)
            return true;
        i = lt + 1;
        std::string_view rest = text.substr(i);
        if (rest.starts_with("!--")) {
            skip_past("-->");
            continue;
        }
        if (rest.starts_with("![CDATA[")) {
            skip_past("]]>");
            continue;
        }
        // Any other <! or <? construct ends at its first '>'.
        if (rest.starts_with("!") || rest.starts_with("?")) {
            skip_past(">");
            continue;
        }
        // For example, <c a="x=y" b='2'> counts 2, because '=' inside quotes is ignored. A tag
        // without a closing '>' is scanned to the end of text.
        unsigned attributes = 0;
        char quote = 0;
        for (; i < text.size(); ++i) {
            char c = text[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '=') {
                if (++attributes > kMaxAttributesPerElement)
                    return false;
            } else if (c == '>') {
                // Scanning resumes after the '>', so '=' in text between tags is never counted.
                ++i;
                break;
            }
        }
    }
    return true;
}

} // namespace

const char *child_text(mxml_node_t *node, const char *element) {
    // Null when node has no child element of that name. The text returned belongs to the tree.
    mxml_node_t *child = mxmlFindElement(node, node, element, nullptr, nullptr, MXML_DESCEND_FIRST);
    if (!child)
        return nullptr;
    return mxmlGetOpaque(mxmlGetFirstChild(child));
}

int parse_export(int fd, int owner, const char *id_element, tqpbook_contact_cb contact_cb,
                 void *context, ExportCounts &counts) {
    // Cleared first, so every early return, errors included, reports zeros.
    counts = {};
    std::string text;
    if (!read_bounded(fd, text) || !attributes_within_bound(text))
        return TQPBOOK_STATUS_INTERNAL_ERROR;
    Tree tree = load_document(text.c_str());
    if (!tree)
        return TQPBOOK_STATUS_INTERNAL_ERROR;

    char owner_text[16];
    // Matched as exact text, so an owner attribute of "01" does not match owner 1.
    std::snprintf(owner_text, sizeof owner_text, "%d", owner);
    mxml_node_t *top = tree.get();
    mxml_node_t *book = mxmlFindElement(top, top, "phonebook", "owner", owner_text, MXML_DESCEND);
    if (!book)
        return TQPBOOK_STATUS_OK;

    // Each search descends from the previous contact, so contacts at any depth under the phonebook
    // are visited in document order.
    for (mxml_node_t *c = mxmlFindElement(book, book, "contact", nullptr, nullptr, MXML_DESCEND); c;
         c = mxmlFindElement(c, book, "contact", nullptr, nullptr, MXML_DESCEND)) {
        const char *id = child_text(c, "id");
        const char *secondary = child_text(c, id_element);
        int change = change_of(c, id);
        // A non-zero result is counted only as failed. UNCHANGED contacts raise no counter.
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
