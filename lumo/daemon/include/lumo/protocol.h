/* Wire format of the remoting messages: the 8-byte header that starts every
 * message in both directions, the status codes, the device commands with their
 * minimum lengths, the reply sizes and the device states.
 *
 * Every multi-byte field on the wire is little-endian; the accessors below read
 * and write bytes explicitly, so nothing here depends on the host's order. */
#ifndef LUMO_PROTOCOL_H
#define LUMO_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LumoMessageHeader {
    uint16_t length; /* whole message, header included */
    uint16_t command; /* replies: request command | LUMO_REPLY_BIT */
    uint16_t tag; /* chosen by the requester, echoed by every reply */
    uint16_t status; /* replies: result; bulk-out requests: 1 = more fragments follow */
} LumoMessageHeader;

#define LUMO_HEADER_SIZE 8u
#define LUMO_REPLY_BIT 0x8000u
#define LUMO_MAX_MESSAGE 8292u /* largest request a device record receives */
#define LUMO_BULK_CHUNK 8192u /* bulk-in data per reply */

/* Status codes */
#define LUMO_STATUS_OK 0x0000u
#define LUMO_STATUS_MORE 0x0001u
#define LUMO_STATUS_TRANSFER_ERROR 0x0011u
#define LUMO_STATUS_CANCELLED 0x0012u
#define LUMO_STATUS_NOT_FOUND 0x0013u
#define LUMO_STATUS_UNSUPPORTED 0x1011u
#define LUMO_STATUS_BUSY 0x1012u
#define LUMO_STATUS_WRONG_STATE 0x1013u
#define LUMO_STATUS_TOO_SHORT 0x1014u
#define LUMO_STATUS_NOT_CONNECTED 0x1015u
#define LUMO_STATUS_NO_DEVICE 0x1016u
#define LUMO_STATUS_BAD_ENDPOINT 0x1017u

/* Device commands */
#define LUMO_DEVICE_OPEN 0x0300u
#define LUMO_DEVICE_CANCEL 0x0303u
#define LUMO_DEVICE_RESET 0x0304u
#define LUMO_DEVICE_SET_CONFIG 0x0305u
#define LUMO_DEVICE_SET_INTERFACE 0x0306u
#define LUMO_DEVICE_NOP 0x03FFu
#define LUMO_ENDPOINT_CONTROL 0x0401u
#define LUMO_ENDPOINT_BULK_OUT 0x0402u
#define LUMO_ENDPOINT_BULK_IN 0x0403u
#define LUMO_ENDPOINT_ISO_OUT 0x0404u
#define LUMO_ENDPOINT_ISO_IN 0x0405u
#define LUMO_ENDPOINT_RESET 0x0406u
#define LUMO_ENDPOINT_ABORT 0x0407u

/* Minimum request lengths */
#define LUMO_MINLEN_OPEN 10u
#define LUMO_MINLEN_CANCEL 10u
#define LUMO_MINLEN_RESET 8u
#define LUMO_MINLEN_SET_CONFIG 9u
#define LUMO_MINLEN_SET_INTERFACE 10u
#define LUMO_MINLEN_CONTROL 17u
#define LUMO_MINLEN_BULK_OUT 9u
#define LUMO_MINLEN_BULK_IN 13u
#define LUMO_MINLEN_ISO_OUT 11u
#define LUMO_MINLEN_ISO_IN 11u
#define LUMO_MINLEN_ENDPOINT_RESET 9u
#define LUMO_MINLEN_ENDPOINT_ABORT 9u

/* Reply sizes */
#define LUMO_REPLY_DEVICE 8u
#define LUMO_REPLY_ENDPOINT 9u
#define LUMO_REPLY_CANCEL 10u
#define LUMO_REPLY_BULK_OUT 13u
#define LUMO_REPLY_ISO_IN_HEAD 11u

/* Request field offsets */
#define LUMO_OFF_ENDPOINT 8u /* u8 endpoint byte of endpoint commands */
#define LUMO_OFF_SETUP 9u /* control: 8-byte set-up packet */
#define LUMO_OFF_CONTROL_DATA 17u /* control: OUT data */
#define LUMO_OFF_BULK_DATA 9u /* bulk out: data */
#define LUMO_OFF_BULK_WANTED 9u /* bulk in: u32 bytes wanted (remainder while running) */
#define LUMO_OFF_ISO_VALUE 9u /* iso out: u16 value; iso in: u16 bytes wanted */
#define LUMO_OFF_ISO_DATA 11u

/* Endpoint byte */
#define LUMO_EP_NUMBER(e) ((unsigned)(e)&0x0Fu)
#define LUMO_EP_TYPE(e) (((unsigned)(e) >> 4) & 0x03u)
#define LUMO_EP_IN 0x80u

/* Device states */
#define LUMO_STATE_FREE 0
#define LUMO_STATE_OPENED 1
#define LUMO_STATE_RESETTING 2
#define LUMO_STATE_RELEASING 3
#define LUMO_STATE_STOPPING 4

static inline uint16_t lumo_get_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t lumo_get_le32(const uint8_t *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
static inline void lumo_put_le16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void lumo_put_le32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* Header in wire order, from/to the first 8 bytes of a message. */
static inline LumoMessageHeader lumo_header_get(const uint8_t *p) {
    LumoMessageHeader h;
    h.length = lumo_get_le16(p);
    h.command = lumo_get_le16(p + 2);
    h.tag = lumo_get_le16(p + 4);
    h.status = lumo_get_le16(p + 6);
    return h;
}
static inline void lumo_header_put(uint8_t *p, uint16_t length, uint16_t command, uint16_t tag,
                                   uint16_t status) {
    lumo_put_le16(p, length);
    lumo_put_le16(p + 2, command);
    lumo_put_le16(p + 4, tag);
    lumo_put_le16(p + 6, status);
}

#ifdef __cplusplus
}
static_assert(sizeof(LumoMessageHeader) == 8, "header is 8 bytes on the wire");
static_assert(offsetof(LumoMessageHeader, command) == 2 && offsetof(LumoMessageHeader, tag) == 4 &&
                  offsetof(LumoMessageHeader, status) == 6,
              "header field offsets");
static_assert(LUMO_OFF_BULK_WANTED + 4 == LUMO_MINLEN_BULK_IN, "bulk-in request layout");
static_assert(LUMO_OFF_SETUP + 8 == LUMO_MINLEN_CONTROL, "control request layout");
static_assert(LUMO_OFF_ISO_VALUE + 2 == LUMO_MINLEN_ISO_IN, "iso request layout");
#else
_Static_assert(sizeof(LumoMessageHeader) == 8, "header is 8 bytes on the wire");
#endif

#endif
