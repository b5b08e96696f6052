// --keep-dirlinks on the receiving side: a link to a directory that was in
// the destination before the run is followed, while a link the run made from
// the sender's list never is, so a sender cannot plant a link and then write
// through it.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

bool is_link(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string stand_in_rsh(const scratch_dir& d)
{
    std::string rsh = d.path + "/rsh";
    write_file(rsh, "#!/bin/sh\nshift\nexec \"$@\"\n");
    chmod(rsh.c_str(), 0755);
    return rsh;
}

TEST(KeepDirlinks, FilesLandThroughALinkThatWasThereBefore)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f sub/f1 one\nf sub/deeper/f2 two\nf top three\n");
    for (const char* recursion : { "--inc-recursive", "--no-inc-recursive" }) {
        SCOPED_TRACE(recursion);
        std::string dst = d.path + "/dst" + recursion, elsewhere = d.path + "/elsewhere" + recursion;
        make_tree(elsewhere, "f old kept\n");
        make_tree(dst, std::string("l sub ../elsewhere") + recursion + "\n");
        run_result r = run_zelbo({ "-a", "-K", recursion, src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(is_link(dst + "/sub"));
        EXPECT_EQ(read_file(elsewhere + "/f1"), "one");
        EXPECT_EQ(read_file(elsewhere + "/deeper/f2"), "two");
        EXPECT_EQ(read_file(elsewhere + "/old"), "kept");
        EXPECT_EQ(read_file(dst + "/top"), "three");
    }
}

// The sender's a/b is a link that, made through the kept link a -> real,
// appears as real/b; the file real/b/f would then be written outside.
const char* const planting_source = "l a/b ../../outside\nf real/b/f planted\n";
const char* const destination_with_kept_link = "d real\nl a real\n";

TEST(KeepDirlinks, LinkMadeInTheRunIsNeverWrittenThrough)
{
    scratch_dir d;
    std::string rsh = stand_in_rsh(d);
    std::string src = d.path + "/src", outside = d.path + "/outside";
    make_tree(src, planting_source);
    make_tree(outside, "f victim intact\n");
    // Without implied directories nothing in the list asks for real/b to be
    // a directory: the receiver meets the new link in the file's path.
    struct mode {
        const char* name;
        bool push;
    };
    for (const mode& m : { mode { "local", false }, mode { "push", true } }) {
        SCOPED_TRACE(m.name);
        std::string dst = d.path + "/dst-" + m.name;
        make_tree(dst, destination_with_kept_link);
        std::vector<std::string> args = { "-a", "-K", "-R", "--no-implied-dirs", "--no-inc-recursive" };
        if (m.push)
            args.insert(args.end(), { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
        args.insert(args.end(), { src + "/./a/b", src + "/./real/b/f", (m.push ? "host:" : "") + dst });
        run_result r = run_zelbo(args);
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_NE(r.err.find("/real/b/.f."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Too many levels of symbolic links"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(outside + "/victim"), "intact");
        EXPECT_NE(access((outside + "/f").c_str(), F_OK), 0) << "written through the planted link";
        EXPECT_TRUE(is_link(dst + "/a"));
    }
}

TEST(KeepDirlinks, LinkMadeInTheRunIsNotTakenForADirectory)
{
    scratch_dir d;
    std::string src = d.path + "/src", outside = d.path + "/outside";
    make_tree(src, planting_source);
    make_tree(outside, "f victim intact\n");
    for (const char* recursion : { "--inc-recursive", "--no-inc-recursive" }) {
        SCOPED_TRACE(recursion);
        std::string dst = d.path + "/dst" + recursion;
        make_tree(dst, destination_with_kept_link);
        run_result r = run_zelbo({ "-a", "-K", recursion, src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        // The directory entry real/b replaced the run's own link.
        EXPECT_TRUE(is_dir(dst + "/real/b"));
        EXPECT_EQ(read_file(dst + "/real/b/f"), "planted");
        EXPECT_TRUE(is_link(dst + "/a"));
        EXPECT_EQ(read_file(outside + "/victim"), "intact");
        EXPECT_NE(access((outside + "/f").c_str(), F_OK), 0);
    }
}

// The directory that a kept link leads to takes the entry's permissions,
// time and owner, the link itself stays as it was, and a second run finds
// nothing to change.
TEST(KeepDirlinks, TheDirectoryBehindAKeptLinkGetsItsAttributes)
{
    scratch_dir d;
    chmod(d.path.c_str(), 0777);
    std::string src = d.path + "/src";
    make_tree(src, "f sub/f1 one\nt sub/f1 1600000000\nm sub 0705\nt sub 1600000100\nt . 1600000200\n");
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(system(("chown -R nobody " + d.path + " && chown bin " + src + "/sub").c_str()), 0);
    }
    int n = 0;
    for (const attr_way& w : ways_with_nobody()) {
        SCOPED_TRACE(std::string(w.how->name) + (w.as_nobody ? " as nobody" : ""));
        std::string dst = d.path + "/dst" + std::to_string(n), elsewhere = d.path + "/elsewhere" + std::to_string(n);
        n++;
        make_tree(elsewhere, "f old kept\n");
        make_tree(dst, "l sub ../" + elsewhere.substr(d.path.size() + 1) + "\n");
        if (w.as_nobody) {
            ASSERT_EQ(system(("chown -hR nobody " + dst + " " + elsewhere).c_str()), 0);
        }
        auto run = [&](const char* opts) { return run_way(w, transfer_args(d, *w.how, { opts }, src, dst)); };
        run_result r = run("-aK");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(is_link(dst + "/sub"));
        struct stat st;
        ASSERT_EQ(lstat(elsewhere.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0705u);
        EXPECT_EQ(st.st_mtime, 1600000100);
        if (root && !w.as_nobody) {
            EXPECT_EQ(st.st_uid, 2u);
        }
        EXPECT_EQ(read_file(elsewhere + "/f1"), "one");
        r = run("-aKi");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
