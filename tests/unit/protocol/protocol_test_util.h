// Shared pieces of the protocol tests: a fixture that starts every test from
// fresh stream, engine, protocol, role and option state, and pipe helpers.
#pragma once

#include <gtest/gtest.h>
#include <string>

// A pipe whose write end the code under test writes; drain() returns what
// arrived so far.
struct capture_pipe {
    int rfd = -1, wfd = -1;
    capture_pipe();
    ~capture_pipe();
    std::string drain();
    void close_write();
};

// A pipe preloaded with bytes and closed, for readers.
int pipe_with(const std::string& bytes);

void reset_all_protocol_state();

class ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { reset_all_protocol_state(); }
    void TearDown() override { reset_all_protocol_state(); }
};
