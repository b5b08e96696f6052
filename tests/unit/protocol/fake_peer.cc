/*
 * Runs a scripted peer in a forked child that talks to the test over a socketpair and reports back
 * over a separate pipe. The child works through its steps, then reads until the test's end is
 * closed, and only then writes its whole recording to the pipe. Starting and finishing therefore
 * belong together: finishing closes the socket, which releases the child, and then collects the
 * recording and the exit status. The remaining functions build and print the byte strings that
 * tests send and compare.
 */
#include "fake_peer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void write_all(int fd, const char* p, size_t n)
{
    while (n) {
        // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed
        // reader into an error return.
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; // the test side went away; keep recording what came
        p += w;
        n -= size_t(w);
    }
}

// Appends at most `max` bytes from a single read, so a caller can stop at an exact count. End of
// input and errors both return false.
static bool read_some(int fd, std::string* got, size_t max)
{
    char buf[4096];
    size_t want = max < sizeof buf ? max : sizeof buf;
    ssize_t r;
    do
        r = read(fd, buf, want);
    while (r < 0 && errno == EINTR);
    if (r <= 0)
        return false;
    got->append(buf, size_t(r));
    return true;
}

static void pipe_all(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = write(fd, s.data() + off, s.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        off += size_t(w);
    }
}

fake_peer start_fake_peer(const std::vector<fake_peer_step>& script, bool nonblocking)
{
    int sv[2], rec[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0 || pipe(rec) < 0) {
        perror("fake_peer");
        abort();
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // pipe_all uses write(), which has no flag like MSG_NOSIGNAL, so the signal is ignored for
        // the whole child.
        signal(SIGPIPE, SIG_IGN);
        // The child must drop its copy of the test's end, or its own reads would never meet the
        // end of input.
        close(sv[0]);
        close(rec[0]);
        int fd = sv[1];
        std::string got;
        for (const fake_peer_step& step : script) {
            switch (step.what) {
            case fake_peer_step::SEND:
                write_all(fd, step.bytes.data(), step.bytes.size());
                break;
            case fake_peer_step::EXPECT: {
                // The target counts from what is already recorded: with 4 bytes held, a step for 3
                // more stops at 7.
                size_t target = got.size() + step.count;
                while (got.size() < target && read_some(fd, &got, target - got.size())) { }
                break;
            }
            case fake_peer_step::SHUTDOWN_WRITE:
                shutdown(fd, SHUT_WR);
                break;
            case fake_peer_step::PAUSE_MS: {
                // 2500 ms becomes 2 s and 500000000 ns, since tv_nsec has to stay below one
                // second.
                struct timespec ts = { time_t(step.count / 1000), long(step.count % 1000) * 1000000 };
                nanosleep(&ts, nullptr);
                break;
            }
            }
        }
        while (read_some(fd, &got, SIZE_MAX)) { }
        pipe_all(rec[1], got);
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(0);
    }
    close(sv[1]);
    // While this write end stayed open here, reading the recording would never end.
    close(rec[1]);
    if (nonblocking)
        fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    return fake_peer { pid, sv[0], rec[0], 0 };
}

std::string finish_fake_peer(fake_peer* peer)
{
    if (peer->fd >= 0)
        close(peer->fd);
    peer->fd = -1;
    std::string got;
    // The pipe is read before waitpid, because a recording larger than the pipe holds would block
    // the child and neither side would finish.
    while (read_some(peer->record_fd, &got, SIZE_MAX)) { }
    close(peer->record_fd);
    peer->record_fd = -1;
    waitpid(peer->pid, &peer->exit_status, 0);
    return got;
}

std::string bytes_of(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(char(v));
    return s;
}

std::string hex_of(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        // The cast keeps bytes from 80 up at two digits; a negative char would print as eight.
        snprintf(b, sizeof b, "%02x", (unsigned char)bytes[i]);
        if (i)
            out += ' ';
        out += b;
    }
    return out;
}

std::string le32_bytes(int32_t value)
{
    uint32_t v = uint32_t(value);
    return bytes_of({ int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24) });
}

std::string packet(int tag, const std::string& payload)
{
    // The length has three bytes, so 5120 becomes 00 14 00 and a payload must stay below 16 MiB.
    uint32_t len = uint32_t(payload.size());
    return bytes_of({ int(len & 0xFF), int((len >> 8) & 0xFF), int((len >> 16) & 0xFF), tag + 7 }) + payload;
}
