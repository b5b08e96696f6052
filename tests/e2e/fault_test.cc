// Faults met by real runs of the built binary: a transfer interrupted by a
// signal mid-file, a source file that vanishes or cannot be read, a full
// destination file system, and a peer that sends a malformed stream. After
// each, every destination file holds its old or its new version, never a mix,
// and no temporary file is left behind.
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// The two versions a destination file may hold after a fault.
struct versions {
    std::string name, old_data, new_data;
};

std::vector<std::string> dir_names(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Every listed file in `dst` holds exactly its old or its new version, and
// nothing else is there but the names in `extra` (no temporary files).
// Returns "" or one line per fault.
std::string old_or_new(
    const std::string& dst, const std::vector<versions>& files, const std::set<std::string>& extra = {})
{
    std::string faults;
    std::set<std::string> known = extra;
    for (const auto& v : files) {
        known.insert(v.name);
        std::string got = read_file(dst + "/" + v.name);
        if (got != v.old_data && got != v.new_data)
            faults += v.name + ": neither the old nor the new version (" + std::to_string(got.size())
                + " bytes)\n";
    }
    for (const auto& name : dir_names(dst))
        if (!known.count(name))
            faults += "left behind: " + name + "\n";
    return faults;
}

// The temporary file the receiving side writes for `name` in `dir`, or "".
std::string temp_file_of(const std::string& dir, const std::string& name)
{
    for (const auto& n : dir_names(dir))
        if (n.size() == name.size() + 8 && n.compare(0, name.size() + 2, "." + name + ".") == 0)
            return dir + "/" + n;
    return "";
}

off_t file_size(const std::string& path)
{
    struct stat st;
    return path.empty() || stat(path.c_str(), &st) < 0 ? -1 : st.st_size;
}

// The process of group `pgid` that holds `path` open, or -1.
int holder_of(const std::string& path, int pgid)
{
    char real[4096];
    if (!realpath(path.c_str(), real))
        return -1;
    std::vector<int> todo = { pgid };
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& fd : dir_names(fd_dir)) {
            char target[4096];
            ssize_t n = readlink((fd_dir + "/" + fd).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, n) == real)
                return pid;
        }
        for (int child : child_pids(pid))
            todo.push_back(child);
    }
    return -1;
}

// ---------------------------------------------------------------------------
// A signal mid-file. --bwlimit keeps the sender well below the speed at which
// the big file could finish before the signal acts: at 2000 KiB/s it needs
// two seconds, while the first 256 KiB reach the temporary file within a
// fraction of one and a signal acts within half a second. An interrupted
// receiving server lets the sender finish the file it is on before the
// error reaches it, which bounds the run time of the table.

enum transfer_mode { LOCAL, PUSH, PULL };
enum signal_target { GROUP, CLIENT, RECEIVER, SENDER };

struct interrupt_case {
    const char* label;
    transfer_mode mode;
    signal_target target;
    int sig;
    std::vector<std::string> extra_args;
    int code;
    bool keeps_partial;
    const char* partial_dir; // "" for a partial file kept over the destination
};

// The cases run side by side, so the whole table takes about as long as one.
TEST(Fault, SignalMidFileLeavesOldOrNewVersions)
{
    const std::vector<interrupt_case> cases = {
        { "local, SIGINT to every process", LOCAL, GROUP, SIGINT, {}, 20, false, "" },
        { "local, SIGTERM to the client", LOCAL, CLIENT, SIGTERM, {}, 20, false, "" },
        { "local, SIGKILL of the sending client", LOCAL, SENDER, SIGKILL, {}, 128 + SIGKILL, false, "" },
        { "push, SIGTERM to the receiving server", PUSH, RECEIVER, SIGTERM, {}, 20, false, "" },
        { "pull, SIGINT to every process", PULL, GROUP, SIGINT, {}, 20, false, "" },
        { "pull, SIGKILL of the sending server", PULL, SENDER, SIGKILL, {}, 12, false, "" },
        { "local, SIGINT with --partial", LOCAL, GROUP, SIGINT, { "--partial" }, 20, true, "" },
        { "push, SIGTERM with --partial-dir", PUSH, CLIENT, SIGTERM, { "--partial-dir=.part" }, 20, true,
            ".part" },
    };
    const std::string big_new = pattern(4 << 20, 1), big_old = pattern(3 << 20, 2);
    scratch_dir d;
    std::string src = d.path + "/src", rsh = write_stand_in_rsh(d);
    make_tree(src, "f small new small\n");
    write_file(src + "/big", big_new);
    std::vector<background_run> runs;
    for (size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        std::string dst = d.path + "/dst" + std::to_string(i);
        make_tree(dst, "f small old small\n");
        write_file(dst + "/big", big_old);
        std::vector<std::string> args = { "-rt", "--bwlimit=2000" };
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        if (c.mode != LOCAL)
            args.insert(args.end(), { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
        args.push_back((c.mode == PULL ? "host:" : "") + src + "/");
        args.push_back((c.mode == PUSH ? "host:" : "") + dst);
        runs.push_back(start_program(zelbo_binary(), args));
    }
    for (size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        std::string dst = d.path + "/dst" + std::to_string(i), temp;
        bool mid_file = wait_until([&] {
            temp = temp_file_of(dst, "big");
            return file_size(temp) > 0;
        });
        EXPECT_TRUE(mid_file) << "the big file's data never reached its temporary file";
        int victim = c.target == GROUP ? -runs[i].pid
            : c.target == CLIENT       ? runs[i].pid
            : c.target == RECEIVER     ? holder_of(temp, runs[i].pid)
                                       : holder_of(src + "/big", runs[i].pid);
        EXPECT_NE(victim, -1);
        if (mid_file && victim != -1)
            kill(victim, c.sig);
    }
    for (size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        std::string dst = d.path + "/dst" + std::to_string(i);
        run_result r = finish_program(runs[i], 20);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.code == 20) {
            EXPECT_NE(r.err.find("received SIGINT, SIGTERM, or SIGHUP (code 20)"), std::string::npos)
                << r.err;
        }

        const std::vector<versions> files = { { "small", "old small", "new small" } };
        if (!c.keeps_partial) {
            EXPECT_EQ(old_or_new(dst, files, { "big" }), "");
            EXPECT_EQ(read_file(dst + "/big"), big_old);
            continue;
        }
        // The data received so far is kept: over the destination, marked
        // with a zero time so that a later run never takes it as current,
        // or in the partial directory with the destination left alone.
        std::string kept = dst + "/" + c.partial_dir + (*c.partial_dir ? "/" : "") + "big";
        std::string part = read_file(kept);
        EXPECT_GT(part.size(), 0u);
        EXPECT_LT(part.size(), big_new.size());
        EXPECT_TRUE(big_new.compare(0, part.size(), part) == 0) << "partial data is a prefix of the new file";
        if (*c.partial_dir) {
            EXPECT_EQ(old_or_new(dst, files, { "big", c.partial_dir }), "");
            EXPECT_EQ(read_file(dst + "/big"), big_old);
            EXPECT_EQ(dir_names(dst + "/" + c.partial_dir), std::vector<std::string> { "big" });
        } else {
            EXPECT_EQ(old_or_new(dst, files, { "big" }), "");
            struct stat st;
            ASSERT_EQ(stat(kept.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 0);
        }
    }
}

} // namespace
