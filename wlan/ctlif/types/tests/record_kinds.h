// The record kinds under test: for each one the five operations, a builder of a
// fully populated record whose owned parts come from the slab allocator, and
// the changes of its members in the order in which compare looks at them.
#ifndef RADIOCTL_TYPES_TEST_RECORD_KINDS_H
#define RADIOCTL_TYPES_TEST_RECORD_KINDS_H

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

struct Change {
    std::string member; // changes naming the same member are not ordered against each other
    int sign; // sign of compare(changed, base)
    std::function<void(void *)> apply;
};

struct RecordKind {
    std::string name;
    size_t size;
    std::function<void(void *)> fill;
    std::vector<Change> changes;
    bool owns_nothing = false; // a copy is then identical byte for byte
    int (*compare)(const void *, const void *);
    void (*clear)(void *);
    int (*copy)(const void *, void *);
    void (*free)(void *);
    void *(*clone)(const void *);
};

std::vector<RecordKind> record_kinds();

inline void PrintTo(const RecordKind &k, std::ostream *os) { *os << k.name; }

#endif
