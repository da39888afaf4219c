// The image formats picsniff tells apart by a file's leading bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace picsniff {

enum Format : unsigned { Unknown = 0, Jpeg = 1, Png = 2, Gif = 3, Pbm = 4 };

// The most leading bytes any signature needs.
inline constexpr size_t kHeadSize = 8;

// The format whose signature the first bytes of a file match, tested in the
// order of Format; head holds the file's first kHeadSize bytes, or all of a
// shorter file.
Format classify(std::span<const uint8_t> head);

} // namespace picsniff
