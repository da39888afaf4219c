#include "xmldoc.h"

#include <cstring>

namespace tqpbook {

namespace {

// The parser is given a container of its own to hang the document on: nodes
// it made before it met an error are then released with the container
// instead of being lost. The name cannot occur in a document, so no closing
// tag can end it.
constexpr const char kContainer[] = "document root";

Tree container() { return Tree(mxmlNewElement(MXML_NO_PARENT, kContainer)); }

// With a container the parser takes any text as content: a document is only
// elements, with nothing but white space around them.
bool only_elements(mxml_node_t *top) {
    bool element = false;
    for (mxml_node_t *n = mxmlGetFirstChild(top); n; n = mxmlGetNextSibling(n)) {
        switch (mxmlGetType(n)) {
        case MXML_ELEMENT: element = true; break;
        case MXML_OPAQUE: {
            const char *text = mxmlGetOpaque(n);
            if (text && text[std::strspn(text, " \t\r\n")] != '\0')
                return false;
            break;
        }
        default: return false;
        }
    }
    return element;
}

template <class Load>
Tree load(Load &&parse) {
    Tree top = container();
    if (!top || !parse(top.get()) || !only_elements(top.get()))
        return nullptr;
    return top;
}

} // namespace

Tree load_document(int fd) {
    return load(
        [fd](mxml_node_t *top) { return mxmlLoadFd(top, fd, MXML_OPAQUE_CALLBACK) != nullptr; });
}

Tree load_document(const char *text) {
    return load([text](mxml_node_t *top) {
        return mxmlLoadString(top, text, MXML_OPAQUE_CALLBACK) != nullptr;
    });
}

Tree load_document(FILE *stream) {
    return load([stream](mxml_node_t *top) {
        return mxmlLoadFile(top, stream, MXML_OPAQUE_CALLBACK) != nullptr;
    });
}

} // namespace tqpbook
