// A user's own library, preloaded into a suite program the user runs: all
// it does is mark the process, which shows that it ran inside it.
#include <stdlib.h>

__attribute__((constructor)) static void mark_preloaded()
{
    setenv("HVC_USER_LIBRARY", "1", 1);
}
