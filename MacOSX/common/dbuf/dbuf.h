// Growable byte buffer: bytes are appended at the write end and taken from
// the read start; the space before the read start is reclaimed by the next
// write. A buffer belongs to one user at a time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dbuf {
    unsigned char* data;  // none until the first write or a sized creation
    uint32_t size;        // capacity
    uint32_t wpos;        // write end
    uint32_t rpos;        // read start
    uint32_t free;        // room behind the write end
} dbuf_t;

// dbuf_write results
#define DBUF_OK 0
#define DBUF_ERR_MEMORY 1
#define DBUF_ERR_PARAM 2

dbuf_t* dbuf_create(void);
dbuf_t* dbuf_createx(uint32_t size);
int dbuf_write(dbuf_t* buf, const void* bytes, uint32_t len);
uint32_t dbuf_read(dbuf_t* buf, void* dest, uint32_t n);
uint32_t dbuf_len(const dbuf_t* buf);
unsigned char* dbuf_data(const dbuf_t* buf);
// New heap copy (malloc) of the unread bytes; null when empty or out of memory.
unsigned char* dbuf_copy_data(const dbuf_t* buf);
int dbuf_reset(dbuf_t* buf);
int dbuf_destroy(dbuf_t* buf);
const char* dbuf_strerror(const dbuf_t* buf, int code);

#ifdef __cplusplus
}
#endif
