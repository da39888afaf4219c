// Parser of the phone book program's export file.
#ifndef TQPBOOK_EXPORT_PARSE_H
#define TQPBOOK_EXPORT_PARSE_H

#include <cstddef>

#include <tqpbook/tqpbook.h>

namespace tqpbook {

struct ExportCounts {
    int created = 0;
    int modified = 0;
    int deleted = 0;
    int failed = 0;
};

// Parses the export readable from fd and hands every contact of the owner's
// phone book to contact_cb, counting the outcomes. The status: 0 (also when
// the export holds no phone book of the owner, counts all 0), or 3 when the
// document cannot be parsed or passes the bounds below, which are checked
// before any parsing.
inline constexpr std::size_t kMaxExportBytes = 4u * 1024u * 1024u;
inline constexpr unsigned kMaxAttributesPerElement = 64;
int parse_export(int fd, int owner, const char *id_element, tqpbook_contact_cb contact_cb,
                 void *context, ExportCounts &counts);

// The first child text of the named child element of node, or NULL.
const char *child_text(mxml_node_t *node, const char *element);

} // namespace tqpbook

#endif
