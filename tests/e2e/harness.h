// End-to-end harness: runs the built zelbo binary on real temporary trees.
//
// How to use:
//   1. scratch_dir dir;                         a temporary directory, removed at the end
//   2. make_tree(dir.path + "/src", "f a.txt hello\nd sub\nl sub/ln ../a.txt\n");
//   3. run_result r = run_zelbo({"-a", src + "/", dst});
//   4. EXPECT_EQ(r.code, 0); EXPECT_EQ(compare_trees(src, dst, TREE_ALL), "");
#pragma once

#include <functional>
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
    bool timed_out = false; // killed (with its whole process group) at the deadline
};

// Runs a program with arguments, extra environment ("NAME=value") and input,
// in its own process group. A run that has not ended by its deadline
// (seconds; 0 gives 600) is killed with everything it started.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
    const std::vector<std::string>& env = {}, const std::string& input = "", int deadline = 0);
// Runs the built zelbo binary.
run_result run_zelbo(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
    const std::string& input = "", int deadline = 0);
const char* zelbo_binary();

// A program left running in the background, in its own process group, so that
// a test can act on it (send signals, watch the disk) while it works.
//   1. background_run run = start_program(zelbo_binary(), {...});
//   2. wait_until([&] { return ...; });  kill(run.pid, SIGINT);
//   3. run_result r = finish_program(run, 20);
struct background_run {
    int pid = -1; // also the process group
    int out_fd = -1, err_fd = -1; // anonymous files that collect its output
};
background_run start_program(const std::string& program, const std::vector<std::string>& args);
// Waits for the program to end (killing its group at the deadline) and for
// every other process of its group to end too; returns its status and output.
run_result finish_program(background_run& run, int deadline);
// The ids of the live (not zombie) processes whose parent is `pid`.
std::vector<int> child_pids(int pid);
// Polls `ready` every 5 ms until it holds or `deadline` seconds have passed.
bool wait_until(const std::function<bool()>& ready, int deadline = 10);

// Writes an executable shell script.
void write_executable(const std::string& path, const std::string& body);
// A remote shell that drops the host argument and runs the rest here;
// returns its path inside `d`.
std::string write_stand_in_rsh(const scratch_dir& d);

// The three ways a tree is copied: on this machine, pushed and pulled
// through the stand-in remote shell.
struct transfer_way {
    const char* name;
    bool remote, pull;
};
extern const transfer_way transfer_ways[3];
// The command line that copies src/ to dst with opts the given way.
std::vector<std::string> transfer_args(const scratch_dir& d, const transfer_way& w, std::vector<std::string> opts,
    const std::string& src, const std::string& dst);

// The three ways, and a push run as the user nobody (with the group nogroup
// alone) when this process may become it, for attributes that an ordinary
// user sets too. run_way runs the binary with the args that transfer_args
// built for w.how.
struct attr_way {
    const transfer_way* how;
    bool as_nobody;
};
std::vector<attr_way> ways_with_nobody();
run_result run_way(const attr_way& w, std::vector<std::string> args);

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
// Every name below `dir` (relative, sorted), separated by spaces.
std::string names_below(const std::string& dir);
// Whether anything (a dangling link too) is at path.
bool exists(const std::string& path);
// n deterministic pseudo-random bytes; each seed gives other data.
std::string pattern(size_t n, unsigned seed);
// The number after `label` in a summary line ("Literal data: 1,234 bytes"),
// digit-group commas dropped; -1 when the label is missing.
long long summary_number(const std::string& out, const std::string& label);
void write_file(const std::string& path, const std::string& content);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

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
