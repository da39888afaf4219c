// Loading XML documents with Mini-XML.
#ifndef TQPBOOK_XMLDOC_H
#define TQPBOOK_XMLDOC_H

#include <cstdio>
#include <memory>

#include <mxml.h>

namespace tqpbook {

struct TreeDeleter {
    void operator()(mxml_node_t *node) const { mxmlDelete(node); }
};
using Tree = std::unique_ptr<mxml_node_t, TreeDeleter>;

// The document read from fd or stream, under a container node of ours (the
// search root for its elements); empty when it cannot be parsed. Text nodes
// are opaque.
Tree load_document(int fd);
Tree load_document(FILE *stream);
Tree load_document(const char *text);

} // namespace tqpbook

#endif
