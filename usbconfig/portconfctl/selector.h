// Selectors of portconfctl: a line such as usbhost.samba_server_workgroup
// parsed into its names, and looked up in a configuration root.
#pragma once

#include <vekcsock/config.h>

#include <string_view>

namespace portconfctl {

// The longest line that holds a selector.
inline constexpr size_t kMaxLine = 511;

// One name of a selector, with its bracketed key (nullptr for none).
struct Element {
    Element *next;
    char *name;
    char *key;
    bool dot; // a "." follows
};

// Parse results.
inline constexpr int kSyntaxNoMemory = 1; // an element could not be allocated
inline constexpr int kSyntaxOpenBracket = 2; // a "[" without "]"
inline constexpr int kSyntaxBadChar = 3; // neither a name character, ".", "[" nor the end

// Parses a line (without its line feed) into *out, which is nullptr for an
// empty line: 0 or a syntax error code (then *out is nullptr). The elements
// come from the utility library's allocator; free() releases them.
int parse(std::string_view line, Element **out);
void free(Element *list);

// Where a looked-up member goes: the member and the record that holds it.
using Output = void (*)(void *context, const config_memberdef *member,
                        const config_structdef *record_def, void *record);

// Looks a parsed selector up in root, a root of schema: 0 when the member was
// handed to out; 1 when the root record or the list element is missing; -1 the
// first name is no root record; -2 a name is no member; -3 a name followed by
// "." or a key is no list; -4 a key on a list not held by pointer; -5 the list's
// record has no key member; -6 no type handler for the key; -7 the key does not
// parse; -8 the selector ends without a plain member.
int lookup(const Element *selector, const config_structdef *schema, void *root, Output out,
           void *context);

} // namespace portconfctl
