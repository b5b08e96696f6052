// Faults met by real runs of the built binary: a transfer interrupted by a
// signal mid-file, a source file that vanishes or cannot be read, a full
// destination file system, and a peer that sends a malformed stream. After
// each, every destination file holds its old or its new version, never a mix,
// and no temporary file is left behind.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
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

// The names in a directory, sorted.
std::vector<std::string> dir_names(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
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

// The process among `leader` and its descendants that holds `path` open, or -1.
int holder_of(const std::string& path, int leader)
{
    char real[4096];
    if (!realpath(path.c_str(), real))
        return -1;
    std::vector<int> todo = { leader };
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
    // Every destination is ready before the first run starts, so that no
    // run is over before the loop below looks at it.
    for (size_t i = 0; i < cases.size(); i++) {
        std::string dst = d.path + "/dst" + std::to_string(i);
        make_tree(dst, "f small old small\n");
        write_file(dst + "/big", big_old);
    }
    std::vector<background_run> runs;
    for (size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        std::string dst = d.path + "/dst" + std::to_string(i);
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
        if (r.timed_out) {
            ADD_FAILURE() << "still running at the deadline: " << r.err;
            continue;
        }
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

// ---------------------------------------------------------------------------
// A source file removed after the file list went out and before the sender
// reaches it: the sender is held on the first, throttled file until the test
// has removed the second.
TEST(Fault, VanishedSourceFileIsAWarningAndCode24)
{
    struct vanish_case {
        const char* label;
        transfer_mode mode;
        const char* protocol;
    };
    const std::vector<vanish_case> cases = {
        { "local copy", LOCAL, "31" },
        { "pull", PULL, "31" },
        { "push at protocol 29", PUSH, "29" },
    };
    const std::string first = pattern(1 << 20, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir d;
        std::string src = d.path + "/src", dst = d.path + "/dst", rsh = write_stand_in_rsh(d);
        make_tree(src, "f gone doomed\nf z new z\n");
        write_file(src + "/a", first);
        make_tree(dst, "f gone old gone\nf z old z\nt gone 1500000000\nt z 1500000000\n");
        std::vector<std::string> args = { "-rt", "--bwlimit=4000", "--protocol=" + std::string(c.protocol) };
        if (c.mode != LOCAL)
            args.insert(args.end(), { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
        args.push_back((c.mode == PULL ? "host:" : "") + src + "/");
        args.push_back((c.mode == PUSH ? "host:" : "") + dst);
        background_run run = start_program(zelbo_binary(), args);
        EXPECT_TRUE(wait_until([&] { return !temp_file_of(dst, "a").empty(); }));
        unlink((src + "/gone").c_str());
        run_result r = finish_program(run, 20);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, 24) << r.err;
        EXPECT_NE(r.err.find("file has vanished: \"" + src + "/gone\"\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("zelbo warning: some files vanished before they could be transferred (code 24)"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(dst + "/a"), first);
        EXPECT_EQ(read_file(dst + "/gone"), "old gone");
        EXPECT_EQ(read_file(dst + "/z"), "new z");
        EXPECT_EQ(
            old_or_new(dst, { { "gone", "old gone", "doomed" }, { "z", "old z", "new z" } }, { "a" }), "");
    }
}

// ---------------------------------------------------------------------------
// A source file that changes while it is being sent. The remote shell relays
// the sender's stream: it passes the first 64 KiB byte by byte (so nothing
// is held back and nothing read ahead), changes the file, then passes the
// rest. Everything before the big file's data is far smaller, and the sender
// cannot have read all of the 8 MiB file by then, since what it reads must
// go through the relay: the change always falls inside the send. What was
// read still goes out; the run warns and ends with code 24, and a second run
// brings the new version. The relay writes with plain blocking calls, so the
// runs ask for blocking I/O to the shell.
TEST(Fault, SourceChangedWhileSentIsAWarningAndCode24)
{
    struct changed_case {
        const char* label;
        transfer_mode mode;
        const char* change; // shell command run on SRC/big mid-file
        std::string (*new_data)(const std::string& old_data);
    };
    const std::vector<changed_case> cases = {
        { "pull, the file grows", PULL, "printf x >> SRC/big",
            [](const std::string& old_data) { return old_data + "x"; } },
        { "push, only its time changes", PUSH, "touch -m -d @1500000000 SRC/big",
            [](const std::string& old_data) { return old_data; } },
    };
    const std::string data = pattern(8 << 20, 6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir d;
        std::string src = d.path + "/src", dst = d.path + "/dst", rsh = write_stand_in_rsh(d);
        make_tree(src, "f a new a\nt a 1600000000\n");
        write_file(src + "/big", data);
        std::string change = c.change;
        change.replace(change.find("SRC"), 3, "\"" + src + "\"");
        std::string relay = "dd bs=1 count=65536 2>/dev/null && " + change + " && exec cat";
        std::string body = "#!/bin/sh\nshift\n";
        if (c.mode == PULL) {
            body += "\"$@\" | { " + relay + "; }\n";
        } else {
            // The relay reads the client's stream, which stays open until the
            // shell ends: once the server is done the relay is stopped by its
            // pid, as a real remote shell would end with its command.
            std::string pid_file = d.path + "/relay.pid";
            body += "sh -c 'echo $$ > " + pid_file + "; " + relay + "' | { \"$@\"; rc=$?; kill $(cat "
                + pid_file + "); exit $rc; }\n";
        }
        std::string relay_rsh = d.path + "/relay-rsh";
        write_executable(relay_rsh, body);
        auto run = [&](const std::string& shell) {
            return run_zelbo(
                { "-rt", "--blocking-io", "-e", shell, "--zelbo-path=" + std::string(zelbo_binary()),
                    (c.mode == PULL ? "host:" : "") + src + "/", (c.mode == PUSH ? "host:" : "") + dst },
                {}, "", 60);
        };
        run_result r = run(relay_rsh);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, 24) << r.err;
        EXPECT_NE(r.err.find("file changed during transfer: \"" + src + "/big\"\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("zelbo warning: some files vanished before they could be transferred (code 24)"),
            std::string::npos)
            << r.err;
        EXPECT_TRUE(read_file(dst + "/big") == data) << "what was read is what arrives";
        EXPECT_EQ(read_file(dst + "/a"), "new a");

        r = run(rsh);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(read_file(dst + "/big") == c.new_data(data)) << "a second run brings the new version";
        EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT | TREE_MTIME), "");
    }
}

// ---------------------------------------------------------------------------
// Source files and directories that an ordinary user cannot read. Root reads
// everything, so the runs drop to nobody.
TEST(Fault, UnreadableSourcesAreErrorsAndCode23)
{
    if (access("/usr/bin/setpriv", X_OK) != 0 || getuid() != 0)
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    struct unreadable_case {
        const char* label;
        transfer_mode mode;
        const char* item; // made unreadable
        const char* message;
    };
    const std::vector<unreadable_case> cases = {
        { "pull, unreadable file", PULL, "locked",
            "send_files failed to open \"SRC/locked\": Permission denied (13)" },
        { "pull, unreadable directory", PULL, "sub", "opendir \"SRC/sub\" failed: Permission denied (13)" },
        { "local, unreadable directory", LOCAL, "sub", "opendir \"SRC/sub\" failed: Permission denied (13)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir d;
        std::string src = d.path + "/src", dst = d.path + "/dst", rsh = write_stand_in_rsh(d);
        make_tree(src, "f ok new ok\nf locked new locked\nf sub/f new f\n");
        make_tree(dst,
            "f ok old ok\nf locked old locked\nf sub/f old f\nt ok 1500000000\nt locked 1500000000\nt sub/f "
            "1500000000\n");
        chmod(d.path.c_str(), 0755);
        std::string cmd = "chown -R nobody " + src + " " + dst + " && chmod 0 " + src + "/" + c.item;
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::vector<std::string> args
            = { "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary(), "-r" };
        if (c.mode != LOCAL)
            args.insert(args.end(), { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
        args.push_back((c.mode == PULL ? "host:" : "") + src + "/");
        args.push_back(dst);
        run_result r = run_program("/usr/bin/setpriv", args, {}, "", 20);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, 23) << r.err;
        std::string message = c.message;
        message.replace(message.find("SRC"), 3, src);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_NE(
            r.err.find("zelbo error: some files/attrs were not transferred (see previous errors) (code 23)"),
            std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(dst + "/ok"), "new ok");
        std::string unreadable = std::string(c.item) == "sub" ? "sub/f" : "locked";
        EXPECT_EQ(read_file(dst + "/" + unreadable), "old " + unreadable.substr(unreadable.find('/') + 1));
        EXPECT_EQ(old_or_new(dst, { { "ok", "old ok", "new ok" }, { "locked", "old locked", "new locked" } },
                      { "sub" }),
            "");
        EXPECT_EQ(old_or_new(dst + "/sub", { { "f", "old f", "new f" } }), "");
    }
}

// ---------------------------------------------------------------------------
// A destination file system too small for the new version of a file.
TEST(Fault, FullDiskKeepsTheOldFileAndLeavesNoTemporary)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst", rsh = write_stand_in_rsh(d);
    mkdir(dst.c_str(), 0755);
    if (mount("zelbo-test", dst.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    struct unmount {
        std::string path;
        ~unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount_at_end { dst };
    const std::string big_new = pattern(3 << 20, 4), big_old = pattern(300 << 10, 5);
    make_tree(src, "f a new a\nf z new z\n");
    write_file(src + "/big", big_new);
    for (const char* mode : { "local", "push" }) {
        SCOPED_TRACE(mode);
        make_tree(dst, "f a old a\nf z old z\nt a 1500000000\nt z 1500000000\n");
        write_file(dst + "/big", big_old);
        std::vector<std::string> args = { "-r" };
        if (std::string(mode) == "push")
            args.insert(args.end(), { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
        args.push_back(src + "/");
        args.push_back((std::string(mode) == "push" ? "host:" : "") + dst);
        run_result r = run_zelbo(args, {}, "", 20);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, 11) << r.err;
        EXPECT_NE(r.err.find("write failed on \"" + dst + "/big\": No space left on device (28)"),
            std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("zelbo error: error in file IO (code 11)"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dst + "/a"), "new a");
        EXPECT_EQ(read_file(dst + "/big"), big_old);
        EXPECT_EQ(old_or_new(dst,
                      { { "a", "old a", "new a" }, { "big", big_old, big_new }, { "z", "old z", "new z" } }),
            "");
    }
}

// ---------------------------------------------------------------------------
// A malformed stream from a fake server: a remote shell that ignores the
// command it is given and plays crafted bytes to a pulling client, in the
// encodings of protocol 29 (32-bit integers, no compatibility byte) unless a
// case says otherwise.

// Little-endian wire values, appended in order.
struct wire {
    std::string bytes;
    wire& u8(int v)
    {
        bytes += (char)v;
        return *this;
    }
    wire& u16(int v) { return u8(v & 0xff).u8((v >> 8) & 0xff); }
    wire& i32(int64_t v) { return u16((int)(v & 0xffff)).u16((int)((v >> 16) & 0xffff)); }
    wire& raw(const std::string& s)
    {
        bytes += s;
        return *this;
    }
    // One multiplexed packet holding `w` (tag 0 = data).
    wire& packet(const wire& w, int tag = 0)
    {
        return i32(((int64_t)(tag + 7) << 24) | (int64_t)w.bytes.size()).raw(w.bytes);
    }
};

const int64_t TIME = 1600000000;

// A file-list entry with uid and gid left out, a one-byte name length and a
// 32-bit size (protocol 29).
wire entry(int flags, const std::string& name, int64_t size, int mode)
{
    return wire().u8(flags | 0x18).u8((int)name.size()).raw(name).i32(size).i32(TIME).i32(mode);
}

// Greeting, then a list of "." and the five-byte file "a", its end and the
// sender's I/O-error word.
wire greeting_and_list()
{
    wire list;
    list.raw(entry(0x01, ".", 0, 040755).bytes).raw(entry(0, "a", 5, 0100644).bytes).u8(0).i32(0);
    return wire().i32(29).i32(0x5eed).packet(list);
}

// The sender's answer to the request for "a" up to its checksum header
// (no blocks), to be followed by tokens.
wire transfer_of_a()
{
    return wire().i32(0).u16(0x6000).i32(1).u16(0xa000).i32(0).i32(0).i32(0).i32(0);
}

struct stream_case {
    const char* label;
    std::string first; // sent at once
    std::string second; // sent once the client has asked for "a", when not empty
    bool close_after; // end the stream after the bytes (else keep it open); reading on either way
    std::vector<std::string> args; // client options
    int code;
    std::string message;
};

TEST(Fault, MalformedStreamFromAFakeServer)
{
    const std::string list = greeting_and_list().bytes;
    std::string cut = list.substr(0, list.size() - 12);
    const std::vector<stream_case> cases = {
        { "garbage after a good greeting", wire().i32(29).i32(0x5eed).raw(std::string(64, '\xab')).bytes, "",
            false, {}, 12, "unexpected tag -92 [Receiver]\n" },
        { "garbage after a protocol-31 greeting",
            wire().i32(31).u8(0).i32(0x5eed).raw(std::string(64, '\x01')).bytes, "", false, {}, 12,
            "unexpected tag -6 [Receiver]\n" },
        { "truncated file list", cut, "", true, {}, 12, "connection unexpectedly closed" },
        { "unsafe name in the file list",
            wire()
                .i32(29)
                .i32(0x5eed)
                .packet(wire().raw(entry(0, "../evil", 1, 0100644).bytes).u8(0).i32(0))
                .bytes,
            "", false, {}, 2, "ABORTING due to unsafe pathname from sender: ../evil\n" },
        { "over-long name in the file list",
            wire().i32(29).i32(0x5eed).packet(wire().u8(0x58).i32(100000).raw(std::string(200, 'n'))).bytes,
            "", false, {}, 22, "overflow: xflags=0x58 l1=0 l2=100000 lastname= [Receiver]\n" },
        { "over-long message", wire().i32(29).i32(0x5eed).packet(wire().raw(std::string(6000, 'm')), 2).bytes,
            "", false, {}, 12, "multiplexing overflow 2:6000 [Receiver]\n" },
        { "bogus file index", list + wire().packet(wire().i32(7).u16(0xa000)).bytes, "", false, {}, 2,
            "File-list index 7 not in -1 - 1 (read_ndx_and_attrs) [receiver]\n" },
        { "block token out of range", list, wire().packet(wire(transfer_of_a()).i32(-6)).bytes, false, {}, 2,
            "Invalid block token 5 [receiver]\n" },
        { "checksum header with an over-long strong sum", list,
            wire().packet(wire().i32(0).u16(0x6000).i32(1).u16(0xa000).i32(1).i32(700).i32(17).i32(0)).bytes,
            false, {}, 2, "Invalid checksum length 17 [receiver]\n" },
        { "error exit with a code outside the table", list + wire().packet(wire().i32(77), 86).bytes, "",
            false, {}, 12, "" },
        { "empty error exit before anything was sent", list + wire().packet(wire(), 86).bytes, "", false, {},
            12, "zelbo error: error in zelbo protocol data stream (code 12)" },
        { "compressed block token out of range", list,
            wire().packet(wire(transfer_of_a()).u8(0x20).i32(1000)).bytes, false, { "-z" }, 2,
            "Invalid block token 1000 [receiver]\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir d;
        std::string dst = d.path + "/dst";
        write_file(d.path + "/first", c.first);
        write_file(d.path + "/second", c.second);
        // The client's version and empty rule list (8 bytes), its request
        // for "." (6) and for "a" with an empty checksum header (22).
        std::string wait_for_request = c.second.empty()
            ? ""
            : "dd bs=1 count=36 of=/dev/null status=none\ncat " + d.path + "/second\n";
        write_executable(d.path + "/fake",
            "#!/bin/sh\ncat " + d.path + "/first\n" + wait_for_request
                + (c.close_after ? "exec cat >/dev/null\n" : "exec cat 3>&1 >/dev/null\n"));
        std::vector<std::string> before = dir_names(d.path);
        std::vector<std::string> args = { "-rt", "-e", d.path + "/fake" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), { "host:/nowhere/", dst });
        run_result r = run_zelbo(args, {}, "", 20);
        ASSERT_FALSE(r.timed_out) << r.err;
        // A fault the receiver finds ends it, and its exit stops the remote
        // shell at once; the generator, still writing to that shell, may meet
        // the closed connection (code 10) before the receiver's code reaches
        // it. Either way the run fails and the receiver's message is shown.
        bool generator_cut_off
            = r.code == 10 && r.err.find("[generator] write error: Broken pipe") != std::string::npos;
        if (!generator_cut_off) {
            EXPECT_EQ(r.code, c.code) << r.err;
        }
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Nothing written but the destination directory itself.
        std::vector<std::string> after = dir_names(d.path);
        std::erase(after, "dst");
        EXPECT_EQ(after, before);
        EXPECT_EQ(dir_names(dst), std::vector<std::string> {});
    }
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// A peer that stops answering. The client's own keep-alives must not keep a
// run with --timeout alive: it ends with code 30.

// Whether the process has ended (a zombie, or gone).
bool has_ended(int pid)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = s.rfind(')');
    return close_paren == std::string::npos || s.compare(close_paren, 4, ") Z ") == 0;
}

enum silence { AFTER_LIST, MID_FILE };

TEST(Fault, SilentServerEndsARunWithTimeOut)
{
    struct silent_case {
        const char* label;
        transfer_mode mode;
        silence when;
    };
    const std::vector<silent_case> cases = {
        { "pull, server silent after the file list", PULL, AFTER_LIST },
        { "push, server silent after the file list", PUSH, AFTER_LIST },
        { "pull, server stopped mid-file", PULL, MID_FILE },
    };
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f small data\n");
    write_file(src + "/big", pattern(4 << 20, 6));
    // A remote shell that runs the server without its time-out and passes it
    // only the client's first 12 bytes (the version and the empty rule list):
    // the server then waits for ever, saying nothing more after the list.
    std::string mute = d.path + "/mute-rsh";
    write_executable(mute,
        "#!/bin/sh\nshift\nfor a do\n  shift\n  case $a in --timeout=*) ;; *) set -- \"$@\" \"$a\" ;; esac\ndone\n"
        "{ dd bs=1 count=12 status=none; exec cat >/dev/null; } | \"$@\"\n");
    // A remote shell that records the server's pid, for stopping it.
    std::string pid_file = d.path + "/server.pid", recording = d.path + "/pid-rsh";
    write_executable(recording, "#!/bin/sh\nshift\necho $$ >" + pid_file + "\nexec \"$@\"\n");
    std::vector<background_run> runs;
    for (size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        std::string dst = d.path + "/dst" + std::to_string(i);
        mkdir(dst.c_str(), 0755);
        std::vector<std::string> args = { "-r", "--timeout=2", "--bwlimit=1000", "-e",
            c.when == AFTER_LIST ? mute : recording, "--zelbo-path=" + std::string(zelbo_binary()) };
        args.push_back((c.mode == PULL ? "host:" : "") + src + "/");
        args.push_back((c.mode == PUSH ? "host:" : "") + dst);
        runs.push_back(start_program(zelbo_binary(), args));
    }
    std::vector<int> stopped(cases.size(), -1);
    for (size_t i = 0; i < cases.size(); i++) {
        if (cases[i].when != MID_FILE)
            continue;
        SCOPED_TRACE(cases[i].label);
        std::string dst = d.path + "/dst" + std::to_string(i);
        EXPECT_TRUE(wait_until([&] { return file_size(temp_file_of(dst, "big")) > 0; }))
            << "the big file's data never reached its temporary file";
        stopped[i] = atoi(read_file(pid_file).c_str());
        EXPECT_GT(stopped[i], 0);
        if (stopped[i] > 0)
            kill(stopped[i], SIGSTOP);
    }
    for (size_t i = 0; i < cases.size(); i++) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.label);
        // A generous safety bound: the run itself ends about 2 s after the
        // server falls silent. The runs go side by side, so the first wait
        // covers the others' time too.
        bool ended = wait_until([&] { return has_ended(runs[i].pid); }, i ? 10 : 60);
        if (stopped[i] > 0)
            kill(stopped[i], SIGKILL);
        run_result r = finish_program(runs[i], 10);
        if (!ended || r.timed_out) {
            ADD_FAILURE() << "still running at the deadline: " << r.err;
            continue;
        }
        EXPECT_EQ(r.code, 30) << r.err;
        EXPECT_NE(r.err.find("] io timeout after "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" seconds -- exiting\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("zelbo error: timeout in data send/receive (code 30)"), std::string::npos) << r.err;
    }
}

// A crafted client of `zelbo --server --sender`: its protocol version, an
// empty rule list (in a data packet from protocol 30) and then `rest`.
std::string client_bytes(int protocol, const std::string& rest)
{
    wire w;
    w.i32(protocol);
    if (protocol >= 30)
        w.packet(wire().i32(0));
    else
        w.i32(0);
    return w.raw(rest).bytes;
}

// The log lines (message tags 1 to 8) in a server's output: its version, from
// protocol 30 its compatibility byte, its checksum seed, then packets.
std::string log_lines_of(const std::string& out, int protocol)
{
    std::string lines;
    size_t at = protocol >= 30 ? 9 : 8;
    while (at + 4 <= out.size()) {
        uint32_t header = (uint8_t)out[at] | (uint8_t)out[at + 1] << 8 | (uint8_t)out[at + 2] << 16
            | (uint32_t)(uint8_t)out[at + 3] << 24;
        int tag = int(header >> 24) - 7;
        size_t len = header & 0xffffff;
        if (at + 4 + len > out.size())
            break;
        if (tag >= 1 && tag <= 8)
            lines += out.substr(at + 4, len);
        at += 4 + len;
    }
    return lines;
}

// A failing server's error lines reach its client at every protocol and for
// every failure: a bad index, an unknown tag, a malformed message.
TEST(Fault, ServerErrorLinesReachTheClient)
{
    struct server_case {
        const char* label;
        int protocol;
        std::string rest;
        int code;
        const char* message;
    };
    // From protocol 30 an index is one byte of difference from the previous
    // one (-1), below it a plain 32-bit integer; then the item flags.
    const std::vector<server_case> cases = {
        { "bad index at protocol 31", 31, wire().packet(wire().u8(40).u16(0xa000)).bytes, 2,
            "File-list index 39 not in " },
        { "bad index at protocol 30", 30, wire().packet(wire().u8(40).u16(0xa000)).bytes, 2,
            "File-list index 39 not in " },
        { "bad index at protocol 29", 29, wire().i32(39).u16(0xa000).bytes, 2, "File-list index 39 not in " },
        { "unknown tag", 31, wire().packet(wire(), 50).bytes, 12, "unexpected tag 50 [sender]\n" },
        { "keep-alive with a payload", 31, wire().packet(wire().u8(1), 42).bytes, 12,
            "invalid multi-message 42:1 [sender]\n" },
        { "unknown tag at protocol 30", 30, wire().packet(wire(), 50).bytes, 12, "unexpected tag 50 [sender]\n" },
    };
    scratch_dir d;
    make_tree(d.path + "/src", "f a data\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        run_result r = run_zelbo({ "--server", "--sender", "-r", ".", d.path + "/src/" }, {},
            client_bytes(c.protocol, c.rest), 30);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, c.code) << r.err;
        std::string lines = log_lines_of(r.out, c.protocol);
        EXPECT_NE(lines.find(c.message), std::string::npos) << lines;
        EXPECT_NE(lines.find("zelbo error: "), std::string::npos) << lines;
    }
}

// A server that fails and drains its client's input on the way out ends at
// the time-out when the client stays connected and says nothing.
TEST(Fault, FailedServerDrainEndsWhileItsClientStaysSilent)
{
    scratch_dir d;
    make_tree(d.path + "/src", "f a data\n");
    write_file(d.path + "/input", client_bytes(31, wire().packet(wire().u8(40).u16(0xa000)).bytes));
    // The client's side of the stream is a FIFO that the server itself holds
    // open for writing too: it never reaches end of file.
    write_executable(d.path + "/server",
        "#!/bin/sh\nmkfifo " + d.path + "/fifo\nexec 3<>" + d.path + "/fifo\ncat " + d.path
            + "/input >&3\nexec " + zelbo_binary() + " --server --sender --timeout=2 -r . " + d.path
            + "/src/ <&3 3>&-\n");
    run_result r = run_program(d.path + "/server", {}, {}, "", 60);
    ASSERT_FALSE(r.timed_out) << r.err;
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("[sender] io timeout after "), std::string::npos) << r.err;
    EXPECT_NE(log_lines_of(r.out, 31).find("File-list index 39 not in "), std::string::npos) << r.out;
}

} // namespace

namespace {

// The largest time-outs are ordinary values: nothing derived from them
// overflows (the sanitizer build checks), and runs with them just work.
TEST(Fault, LargestTimeOutsRunNormally)
{
    struct large_case {
        const char* label;
        transfer_mode mode;
        std::vector<std::string> args;
    };
    const std::vector<large_case> cases = {
        { "local copy", LOCAL, { "--timeout=2147483647" } },
        { "push at protocol 30 with a basis", PUSH, { "--timeout=1073741824", "--protocol=30", "--no-W" } },
        { "pull with a basis", PULL, { "--timeout=2147483647", "--no-W" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        scratch_dir d;
        std::string src = d.path + "/src", dst = d.path + "/dst", rsh = write_stand_in_rsh(d);
        make_tree(src, "f small new\n");
        write_file(src + "/big", pattern(200000, 7));
        make_tree(dst, "f small old\n");
        write_file(dst + "/big", pattern(150000, 7));
        std::vector<std::string> args = { "-rI" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (c.mode != LOCAL)
            args.insert(args.end(), { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
        args.push_back((c.mode == PULL ? "host:" : "") + src + "/");
        args.push_back((c.mode == PUSH ? "host:" : "") + dst);
        run_result r = run_zelbo(args, {}, "", 60);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT), "");
    }
}

} // namespace

// A busy peer is not a silent one: the generator that digests a large basis
// and the sender that matches it against a large source file write only a
// few bytes per large block, yet the other side must hear from them before
// its time-out. Sparse files of 2 GiB with the largest blocks make those
// stretches last several seconds, well beyond a time-out of 2 s.
TEST(Fault, LargeDeltaWithTimeOutRunsNormally)
{
    const std::vector<std::pair<const char*, transfer_mode>> cases
        = { { "local copy", LOCAL }, { "push", PUSH }, { "pull", PULL } };
    const off_t size = off_t(2) << 30, changed_at = 1000;
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::vector<background_run> runs;
    for (size_t i = 0; i < cases.size(); i++) {
        std::string src = d.path + "/src" + std::to_string(i), dst = d.path + "/dst" + std::to_string(i);
        mkdir(src.c_str(), 0755);
        mkdir(dst.c_str(), 0755);
        ASSERT_EQ(truncate((write_file(src + "/f", ""), src + "/f").c_str(), size), 0);
        ASSERT_EQ(truncate((write_file(dst + "/f", ""), dst + "/f").c_str(), size), 0);
        FILE* f = fopen((src + "/f").c_str(), "r+");
        ASSERT_TRUE(f);
        fseeko(f, changed_at, SEEK_SET);
        fputc('x', f);
        fclose(f);
        std::vector<std::string> args = { "-r", "-I", "--sparse", "--no-W", "-B", "131072", "--timeout=2", "-e",
            rsh, "--zelbo-path=" + std::string(zelbo_binary()) };
        args.push_back((cases[i].second == PULL ? "host:" : "") + src + "/");
        args.push_back((cases[i].second == PUSH ? "host:" : "") + dst);
        runs.push_back(start_program(zelbo_binary(), args));
    }
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(cases[i].first);
        std::string dst = d.path + "/dst" + std::to_string(i);
        run_result r = finish_program(runs[i], 300);
        ASSERT_FALSE(r.timed_out) << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(file_size(dst + "/f"), size);
        FILE* f = fopen((dst + "/f").c_str(), "r");
        ASSERT_TRUE(f);
        fseeko(f, changed_at, SEEK_SET);
        EXPECT_EQ(fgetc(f), 'x');
        fclose(f);
    }
}
