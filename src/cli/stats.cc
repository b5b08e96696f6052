#include "cli/stats.h"

#include <cerrno>
#include <sys/wait.h>

#include "cli/startup.h"

transfer_stats stats;

pid_t wait_for_child(pid_t pid, int* status, int nohang)
{
    pid_t r;
    do {
        r = waitpid(pid, status, nohang ? WNOHANG : 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && errno == ECHILD) {
        for (int i = 0; i < REAPED_CHILD_SLOTS; i++) {
            if (reaped_children[i].pid == pid) {
                *status = reaped_children[i].status;
                reaped_children[i].pid = 0;
                return pid;
            }
        }
    }
    return r;
}

// Placeholder until the end-of-run statistics are built: nothing to print.
void print_transfer_summary() {}
