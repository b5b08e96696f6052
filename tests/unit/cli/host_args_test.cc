/*
 * Runs find_host_spec over a table of words and checks the returned path, the host and the port.
 * The table covers colon, double-colon, URL and bracketed forms as well as words that are no host
 * spec.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cli/host_args.h"

namespace {

struct host_case {
    const char* word;
    bool with_port;
    // A port given beforehand survives: host::module with 2000 stays 2000, while 0 becomes 873.
    // The single-colon form leaves 0 alone.
    int port_in;
    const char* path; // null: no host spec
    const char* host;
    int port_out;
};

const host_case host_cases[] = {
    { "host:dir/file", true, 0, "dir/file", "host", 0 }, { "user@host:dir", true, 0, "dir", "user@host", 0 },
    { "host::module/path", true, 0, "module/path", "host", 873 },
    { "host::module", true, 2000, "module", "host", 2000 }, { "a@b@host::m", true, 0, "m", "a@b@host", 873 },
    { "zelbo://host/module/x", true, 0, "module/x", "host", 873 },
    { "ZELBO://u@host:8730/m", true, 0, "m", "u@host", 8730 }, { "zelbo://host", true, 0, "", "host", 873 },
    // A malformed URL is read in the colon form: host "zelbo".
    { "zelbo://host:12x/m", true, 0, "//host:12x/m", "zelbo", 0 }, { "[::1]:dir", true, 0, "dir", "::1", 0 },
    { "user@[fe80::1]::mod", true, 0, "mod", "user@fe80::1", 873 },
    { "x[::1]:dir", true, 0, nullptr, nullptr, 0 }, { "[]:dir", true, 0, nullptr, nullptr, 0 },
    { "[::1]x:dir", true, 0, nullptr, nullptr, 0 }, { "local/path:with-colon", true, 0, nullptr, nullptr, 0 },
    { "plainfile", true, 0, nullptr, nullptr, 0 }, { "host:path", false, 0, "path", "host", 0 },
    { "zelbo://host/m", false, 0, "//host/m", "zelbo", 0 }, // the URL form needs a port pointer
};

} // namespace

TEST(HostSpec, Table)
{
    for (const host_case& c : host_cases) {
        SCOPED_TRACE(c.word);
        // The search takes a writable buffer, so it gets a copy of the table's word.
        std::string word = c.word;
        char* host = nullptr;
        int port = c.port_in;
        char* path = find_host_spec(word.data(), &host, c.with_port ? &port : nullptr);
        if (!c.path) {
            EXPECT_EQ(path, nullptr);
            // The host is freed on this path as well, as it may have been set.
            free(host);
            continue;
        }
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, c.path);
        EXPECT_STREQ(host, c.host);
        if (c.with_port) {
            EXPECT_EQ(port, c.port_out);
        }
        free(host);
    }
}
