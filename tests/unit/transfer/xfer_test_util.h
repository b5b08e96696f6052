// Pipes and byte texts for the transfer tests: a pipe the code under test
// writes (drained by the test), a pipe preloaded with a peer's bytes, and a
// hex form of byte strings for tables.
#pragma once

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "settings/protocol_state.h"
#include "transfer/xfer_seam.h"

struct xfer_pipe {
    int rfd = -1, wfd = -1;
    xfer_pipe()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            rfd = fds[0];
            wfd = fds[1];
            fcntl(rfd, F_SETFL, O_NONBLOCK);
        }
    }
    ~xfer_pipe()
    {
        close(rfd);
        close(wfd);
    }
    std::string drain()
    {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = read(rfd, buf, sizeof buf)) > 0)
            s.append(buf, (size_t)n);
        return s;
    }
};

// A pipe holding the bytes, its write end closed.
inline int xfer_pipe_with(const std::string& bytes)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    if (!bytes.empty() && write(fds[1], bytes.data(), bytes.size()) != (ssize_t)bytes.size())
        return -1;
    close(fds[1]);
    return fds[0];
}

inline std::string xfer_hex(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, out.empty() ? "%02x" : " %02x", c);
        out += b;
    }
    return out;
}

// Fresh protocol and stream state for a test.
inline void reset_xfer_stream_state()
{
    reset_protocol_state();
    reset_file_index_state();
    socket_out_fd = -1;
    payload_read = payload_written = 0;
}
