#include "cli/stats.h"

#include <cerrno>
#include <sys/wait.h>

transfer_stats stats;

pid_t wait_for_child(pid_t pid, int* status, int nohang)
{
    pid_t r;
    do {
        r = waitpid(pid, status, nohang ? WNOHANG : 0);
    } while (r < 0 && errno == EINTR);
    return r;
}
