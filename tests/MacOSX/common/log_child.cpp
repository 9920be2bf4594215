// A fresh process for the log tests: writes one line without choosing a log
// file and prints the file the line went to.
#include <sys/stat.h>

#include <cstdio>

#include "common/log.h"

int main()
{
    umask(022);
    hvcc_write_logv("child", HVCC_LOG_INFO, __FILE__, __func__, __LINE__, "first line");
    std::printf("%s\n", hvcc_get_log_file());
    return 0;
}
