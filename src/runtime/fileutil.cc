#include "runtime/fileutil.h"

#include <csignal>
#include <unistd.h>

// Temporary minimal versions; replaced by the file and process utilities.
pid_t forked_children[MAX_FORKED_CHILDREN];
int forked_child_count;

pid_t fork_recorded()
{
    pid_t pid = fork();
    if (pid > 0 && forked_child_count < MAX_FORKED_CHILDREN)
        forked_children[forked_child_count++] = pid;
    return pid;
}

void signal_forked_children(int sig)
{
    for (int i = 0; i < forked_child_count; i++)
        if (forked_children[i] > 0 && forked_children[i] != getpid())
            kill(forked_children[i], sig);
}
