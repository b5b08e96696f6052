// End-to-end harness: runs the built zelbo binary on real temporary trees.
//
// How to use:
//   1. scratch_dir dir;                         a temporary directory, removed at the end
//   2. make_tree(dir.path + "/src", "f a.txt hello\nd sub\nl sub/ln ../a.txt\n");
//   3. run_result r = run_zelbo({"-a", src + "/", dst});
//   4. EXPECT_EQ(r.code, 0); EXPECT_EQ(compare_trees(src, dst, TREE_ALL), "");
#pragma once

#include <string>
#include <vector>

// A temporary directory that is removed with everything below it.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
};

struct run_result {
    int code = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program with arguments, extra environment ("NAME=value") and input.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, const std::string& input = "");
// Runs the built zelbo binary.
run_result run_zelbo(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     const std::string& input = "");
const char* zelbo_binary();

// Builds a tree from a compact description, one item a line:
//   f PATH [CONTENT]     regular file (CONTENT up to the end of the line; "\n" in it is a newline)
//   d PATH               directory
//   l PATH TARGET        symbolic link
//   h PATH EXISTING      hard link to an earlier path
//   m PATH OCTAL         set the mode of an existing item
//   t PATH SECONDS       set the modification time of an existing item
// Parent directories are created as needed.
void make_tree(const std::string& root, const std::string& description);

enum {
    TREE_CONTENT = 0x1,
    TREE_MODE = 0x2,
    TREE_OWNER = 0x4,
    TREE_MTIME = 0x8,   // seconds
    TREE_MTIME_NS = 0x10,
    TREE_HARDLINKS = 0x20,
    TREE_ALL = 0x3f & ~TREE_MTIME_NS,
};
// Compares two trees by type, symlink target and the selected attributes;
// returns "" when they match, else one line per difference.
std::string compare_trees(const std::string& a, const std::string& b, int what);

std::string read_file(const std::string& path);
// The number after `label` in a summary line ("Literal data: 1,234 bytes"),
// digit-group commas dropped; -1 when the label is missing.
long long summary_number(const std::string& out, const std::string& label);
void write_file(const std::string& path, const std::string& content);

// A real OpenSSH server on 127.0.0.1 with a generated host key and an
// authorised client key, started with sshd -D -e and stopped by its pid.
struct ssh_server {
    scratch_dir dir;
    int port = 0;
    int pid = -1;
    std::string log_path;
    bool start();  // false when sshd or ssh-keygen is missing or does not come up
    ~ssh_server();
    // The remote-shell command for -e: "ssh -p PORT -i KEY -o ...".
    std::string rsh() const;
};
