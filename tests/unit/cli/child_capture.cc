/*
 * Forks a child, points its standard output and error at two pipes and runs the given function
 * there. The parent collects both texts until the pipes end and then reaps the child for its
 * status. Waiting first could hang, because a child stuck on a full pipe does not exit.
 */
#include "child_capture.h"

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cli_capture {

child_result run_in_child(const std::function<void()>& fn, int fallthrough)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) < 0 || pipe(err_pipe) < 0)
        return { -2, "", "pipe failed" };
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending text
    // and write it into its own pipe.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // End the child with its status before any leak checker or other
        // exit handler of the test binary can change it.
        on_exit(
            [](int status, void*) {
                fflush(stdout);
                fflush(stderr);
                _exit(status);
            },
            nullptr);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[1]);
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(fallthrough);
    }
    // The parent gives up its write ends, or its reads would never reach the end of the text.
    close(out_pipe[1]);
    close(err_pipe[1]);
    child_result result { -1, "", "" };
    // Read both pipes together so that a child filling one cannot block.
    struct pollfd fds[2] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
    std::string* texts[2] = { &result.out, &result.err };
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, n);
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe drops out.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    return result;
}

} // namespace cli_capture
