// The file frame that phone book and group files share, and the safe way to
// create them in the world-writable /var/tmp.
#ifndef TQPBOOK_XMLFRAME_H
#define TQPBOOK_XMLFRAME_H

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace tqpbook {

inline constexpr const char kAllocTag[] = "tqpbook";

inline constexpr std::string_view kBookFooter = "</phonebook>\n</phonebooks>\n";
inline constexpr std::string_view kGroupFooter = "</phonebook>\n</phonebooks>";
static_assert(kGroupFooter.size() == 26);

// Longest escaped phone book name the header takes (bytes, without the NUL).
inline constexpr size_t kMaxHeaderName = 127;

// The header for owner and an already escaped name, allocated with the slab
// allocator (NULL when memory runs out).
char *build_header(int owner, const char *escaped_name);

// Length of the longest prefix of an XML-escaped text that holds at most max
// bytes and ends neither inside an entity nor inside a UTF-8 sequence.
size_t escaped_cut(std::string_view escaped, size_t max);

// Creates path for reading and writing. A file or link already there is
// removed first and the new one is created exclusively without following a
// link, so a link planted in /var/tmp cannot redirect the write. NULL on
// failure (errno tells why).
FILE *create_exchange_file(const char *path);

// True when all of text went into the stream.
bool write_all(FILE *stream, std::string_view text);

}  // namespace tqpbook

#endif
