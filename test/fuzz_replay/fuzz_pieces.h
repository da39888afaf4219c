// For fuzz targets of stream readers: sends a byte stream over a connected
// socket in pieces cut at pseudo-random points (mostly small, now and then up
// to 4 KiB), and lets the reader run after each piece.
#ifndef FUZZ_REPLAY_FUZZ_PIECES_H
#define FUZZ_REPLAY_FUZZ_PIECES_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

namespace fuzz_pieces {

// A 32-bit seed from the first four bytes of an input.
inline uint32_t seed(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Sends everything unless the reader lets the connection go; after_piece(r)
// runs after each piece with that piece's random word. False when the
// connection was refused before the end.
template <class AfterPiece>
bool send_in_pieces(int fd, const uint8_t *data, size_t size, uint32_t rng,
                    AfterPiece after_piece) {
    for (size_t at = 0; at < size;) {
        rng = rng * 1664525u + 1013904223u;
        const uint32_t r = rng >> 8;
        size_t piece = (r & 7) == 0 ? 1 + r % 4096 : 1 + r % 61;
        if (piece > size - at)
            piece = size - at;
        ssize_t n = send(fd, data + at, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        if (n > 0)
            at += size_t(n);
        after_piece(r);
    }
    return true;
}

} // namespace fuzz_pieces

#endif
