// Whole-file read-only mappings. Lengths are 32-bit: not for files of 2 GB
// or more.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void *start_mmap_file(const char *path, int *len);
// The descriptor stays open; the mapping covers the file from its start.
void *start_mmap_fd(int fd, int *len);
int end_mmap(void *addr, int len);

#ifdef __cplusplus
}
#endif
