// A scripted fake peer for crafted-input tests: a forked child holding one end
// of a socketpair. It runs its script (send these bytes, read this many bytes,
// shut its write side), then reads until the test closes its end, and hands
// every byte it received back to the test.
//
// How to use:
//  1. fake_peer p = start_fake_peer({peer_send(bytes), peer_expect(n), ...});
//  2. Give p.fd to the code under test (both directions, like a socket).
//  3. std::string got = finish_fake_peer(&p); closes p.fd, waits for the
//     child and returns what it received (p.exit_status is its wait status).
// A test whose code under test ends its process (death tests) may start the
// peer before EXPECT_EXIT: the dying child's copy of p.fd closes with it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct fake_peer_step {
    enum kind { SEND, EXPECT, SHUTDOWN_WRITE, PAUSE_MS } what;
    std::string bytes; // SEND: the bytes to write
    size_t count; // EXPECT: bytes to read first; PAUSE_MS: milliseconds
};

inline fake_peer_step peer_send(std::string bytes)
{
    return { fake_peer_step::SEND, std::move(bytes), 0 };
}
inline fake_peer_step peer_expect(size_t n)
{
    return { fake_peer_step::EXPECT, {}, n };
}
inline fake_peer_step peer_shutdown()
{
    return { fake_peer_step::SHUTDOWN_WRITE, {}, 0 };
}
inline fake_peer_step peer_pause(size_t ms)
{
    return { fake_peer_step::PAUSE_MS, {}, ms };
}

struct fake_peer {
    pid_t pid;
    int fd; // the test's end (read and write)
    int record_fd; // carries the child's recording back
    int exit_status; // wait status after finish_fake_peer
};

// nonblocking: set O_NONBLOCK on the test's end, as the roles do for streams.
fake_peer start_fake_peer(const std::vector<fake_peer_step>& script, bool nonblocking = true);
std::string finish_fake_peer(fake_peer* peer);

// Helpers for building byte strings in tables.
std::string bytes_of(std::initializer_list<int> values);
std::string hex_of(const std::string& bytes); // "01 fe 00"
// A multiplexed packet: 4-byte header (tag + 7 in the top byte) and payload.
std::string packet(int tag, const std::string& payload);
std::string le32_bytes(int32_t value);
