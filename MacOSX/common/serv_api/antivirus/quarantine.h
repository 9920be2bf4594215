// Quarantine files: a 192-byte header, the file's former path, a
// description, then the file's content scrambled with a fixed mask byte.
// Integers are little-endian.
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QUART_MAGIC 0x3209
#define QUART_VERSION 1
#define QUART_HDR_SIZE 192
#define QUART_MAX_INDEX 1024

typedef struct quart_hdr {
    uint32_t magic;
    uint32_t version;
    uint32_t hdr_len;  // 192 + path length + description length
    uint16_t checksum;
    uint16_t year;
    uint16_t month;
    uint16_t wday;
    uint16_t mday;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t msec;
    uint16_t pad0;
    uint32_t one;        // 1
    uint32_t size_mod;   // 16 + file size mod 16
    uint32_t zero;
    uint32_t path_len;
    uint32_t desc_len;
    uint32_t uid;
    uint32_t gid;
    uint16_t mode;
    uint8_t reserved[130];
} quart_hdr_t;

int quart_file(const char* folder, const char* path, const char* desc, char* out_name);
int quart_get_hdr(const char* qfile, quart_hdr_t* hdr, char* path, int path_size, char* desc, int desc_size);
int _get_hdr(FILE* f, quart_hdr_t* hdr, char* path, int path_size, char* desc, int desc_size);
// Restore to the former path, or into `folder` under the file's former
// name. Both reach the folder by the walk of platform/fs/root_path.h (a
// link on the way followed only when it is root's where only root can
// change it) and create the file there as quart_restore_at does; -9 when
// the folder cannot be reached so or the file cannot be created there.
int quart_resotre_file(const char* qfile);
int quart_resotre_file2(const char* qfile, const char* folder);
// Restores under the file's former name into an opened folder: created
// exclusively (never over an existing file), never through a link, and
// without set-user-ID or set-group-ID bits. Results as the calls above, -9
// when the file cannot be created there.
int quart_restore_at(const char* qfile, int dirfd);

// Internet checksum over little-endian 16-bit words, an odd last byte
// counted on its own.
uint16_t quart_checksum(const void* data, size_t len);

#ifdef __cplusplus
}
#endif
