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

// An escaped phone book name of up to kWholeHeaderName bytes goes into the
// header whole; a longer one is cut to at most kCutHeaderName bytes.
inline constexpr size_t kWholeHeaderName = 128;
inline constexpr size_t kCutHeaderName = 127;

// The header for owner and an already escaped name, allocated with the slab
// allocator (NULL when memory runs out).
char *build_header(int owner, const char *escaped_name);

// Length of an XML-escaped text as the header keeps it: all of it when it
// holds at most whole bytes, else the longest prefix of at most max bytes that
// ends neither inside an entity nor inside a UTF-8 sequence.
size_t escaped_cut(std::string_view escaped, size_t whole, size_t max);

// Creates path for reading and writing. A file or link already there is
// removed first and the new one is created exclusively without following a
// link, so a link planted in /var/tmp cannot redirect the write. NULL on
// failure (errno tells why).
FILE *create_exchange_file(const char *path);

// True when all of text went into the stream.
bool write_all(FILE *stream, std::string_view text);

} // namespace tqpbook

#endif
