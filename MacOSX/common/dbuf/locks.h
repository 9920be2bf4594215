// A thread mutex wrapper and an advisory inter-process lock on a lock file.
#pragma once

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t HMP_tl;

int HMP_tl_init(HMP_tl* mutex);
int HMP_tl_lock(HMP_tl* mutex);
int HMP_tl_unlock(HMP_tl* mutex);
int HMP_tl_destroy(HMP_tl* mutex);

typedef struct ipclock {
    int32_t fd;
    char path[1024];
    int32_t locked;
} ipclock_t;

// Bit of ipclock_create's flag: the lock file lives in /var/run, not /tmp.
#define IPCLOCK_VAR_RUN 1

ipclock_t* ipclock_create(const char* name, int flag);
int ipclock_lock(ipclock_t* lock, int wait);
int ipclock_unlock(ipclock_t* lock);
int ipclock_islocked(const ipclock_t* lock);
int ipclock_destroy(ipclock_t* lock);

#ifdef __cplusplus
}
#endif
