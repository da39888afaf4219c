/* User-interface texts stand-in: localised texts by id, read from a fixture
 * file. */
#ifndef UITEXT_H
#define UITEXT_H

#if defined(__GNUC__)
#define UITEXT_API __attribute__((visibility("default")))
#else
#define UITEXT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The localised UTF-8 text of id (types: the type list, empty for the plain
 * text), or NULL when there is none. The text stays valid until the next call
 * for the same id. */
UITEXT_API const char *LocalizeUTF8_WithTypes(unsigned int id, const char *types);

#ifdef __cplusplus
}
#endif

#endif
