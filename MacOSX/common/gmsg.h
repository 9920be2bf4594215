// Tagged messages: a control type, a message type and a list of named,
// typed elements, serialised into one flat buffer for the suite's sockets.
//
// Buffer layout (header little-endian, element lengths big-endian):
//   total length, control type, message type, 0, GMSG_MAGIC   (5 x 32 bits)
//   per element: name, 0, type byte, value length (32 bits), value
//   a closing 0 byte
// Elements are kept newest first; a parsed message lists them in the order
// the sender added them, so lookups find the sender's newest on its side and
// the earliest on the receiving side.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GMSG_MAGIC 0x45de74abu
#define GMSG_HEADER_SIZE 20
#define GMSG_NAME_SIZE 32
#define GMSG_MAX_VALUE_LEN 16384

enum {
    GMSG_TYPE_BIN = 0,
    GMSG_TYPE_STR = 1,
    GMSG_TYPE_INT = 2,
    GMSG_TYPE_MSG = 3,
};

typedef struct gmsg_elem {
    struct gmsg_elem *next;
    unsigned char type;
    char name[GMSG_NAME_SIZE];
    int32_t name_len;
    int32_t value_len;
    // Points into the same heap block, just behind this record: value_len
    // bytes and at least four zero bytes, so every value reads as a text.
    unsigned char *value;
} gmsg_elem_t;

typedef struct gmsg {
    uint32_t ctrl_type;
    uint32_t msg_type;
    int32_t elem_count; // not carried in the buffer
    gmsg_elem_t *elems; // newest first
} gmsg_t;

gmsg_t *gmsg_create(uint32_t ctrl_type, uint32_t msg_type);
void gmsg_release(gmsg_t *msg);

// An unlinked element in one heap block (free() releases it).
gmsg_elem_t *gmsg_create_element(const char *name, const void *value, int value_len);
gmsg_t *gmsg_add_element(gmsg_t *msg, const char *name, const void *value, int value_len, int type);
gmsg_t *gmsg_add_bin(gmsg_t *msg, const char *name, const void *data, int len);
gmsg_t *gmsg_add_str(gmsg_t *msg, const char *name, const char *text);
gmsg_t *gmsg_add_int(gmsg_t *msg, const char *name, int32_t value);
gmsg_t *gmsg_add_msg(gmsg_t *msg, const char *name, const gmsg_t *sub);

// The serialised form in a new heap block (free() releases it).
unsigned char *gmsg_gen_buffer(const gmsg_t *msg, int *size);
gmsg_t *gmsg_parse_buffer(const void *buf, int len);
gmsg_t *gmsg_duplicate(const gmsg_t *msg);

int gmsg_delete(gmsg_t *msg, const char *name);

// Lookups match names without regard to case and return pointers into the
// message, valid until the element is deleted or the message released.
const void *gmsg_get_bin(const gmsg_t *msg, const char *name, int *len);
const char *gmsg_get_str(const gmsg_t *msg, const char *name);
int gmsg_get_int(const gmsg_t *msg, const char *name);
gmsg_t *gmsg_get_msg(const gmsg_t *msg, const char *name);

void gmsg_print_all(const gmsg_t *msg);

#ifdef __cplusplus
}
#endif
