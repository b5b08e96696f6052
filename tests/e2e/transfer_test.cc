// Whole transfers with the built binary: local copies, pushes and pulls
// through a stand-in remote shell and through a real OpenSSH, delta updates
// across protocol versions with and without compression.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

const char* const sample_tree = "f a.txt hello\n"
                                "f empty\n"
                                "d sub\n"
                                "f sub/b.bin some\\nlines\\nhere\n"
                                "l sub/ln ../a.txt\n"
                                "m sub/b.bin 0640\n"
                                "t a.txt 1600000000\n"
                                "t sub/b.bin 1500000000\n";

TEST(Transfer, LocalCopyOfATree)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, sample_tree);
    run_result r = run_zelbo({ "-a", src + "/", dst });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
    // A second run finds nothing to do and changes nothing.
    r = run_zelbo({ "-a", "--stats", src + "/", dst });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Number of regular files transferred: 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
}

TEST(Transfer, PushAndPullThroughAStandInShell)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src, sample_tree);
    for (const char* proto : { "31", "30", "29", "27" }) {
        SCOPED_TRACE(proto);
        std::string pushed = d.path + "/pushed" + proto, pulled = d.path + "/pulled" + proto;
        run_result r = run_zelbo({ "-a", "--protocol=" + std::string(proto), "-e", rsh,
            "--zelbo-path=" + std::string(zelbo_binary()), src + "/", "host:" + pushed });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(src, pushed, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
        r = run_zelbo({ "-a", "--protocol=" + std::string(proto), "-e", rsh,
            "--zelbo-path=" + std::string(zelbo_binary()), "host:" + src + "/", pulled });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(src, pulled, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
    }
}

// Under incremental recursion the sender lists only so far ahead of the
// receiving side and goes on when it learns that lists are done. A tree of
// many more entries than that, in many small directories, must come through
// whole, a re-sync must find nothing to do, and a change in one of the last
// directories must still be found, locally and through a remote shell.
TEST(Transfer, TreeOfManyDirectoriesBeyondTheListLookAhead)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    std::string tree;
    for (int i = 0; i < 200; i++) {
        std::string dir = std::string("d") + std::to_string(i % 20);
        dir += "/s";
        dir += std::to_string(i);
        for (int j = 0; j < 7; j++)
            tree += "f " + dir + "/f" + std::to_string(j) + " " + std::to_string(i * 7 + j) + "\n";
    }
    make_tree(src, tree);
    const int what = TREE_CONTENT | TREE_MODE | TREE_MTIME;
    struct {
        const char* name;
        std::vector<std::string> remote;
        std::string dst_prefix, src_prefix;
    } cases[] = {
        { "local", {}, "", "" },
        { "pull", { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) }, "", "host:" },
        { "push", { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) }, "host:", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dst = d.path + "/dst-" + c.name;
        auto run = [&](std::vector<std::string> args) {
            args.insert(args.end(), c.remote.begin(), c.remote.end());
            args.push_back(c.src_prefix + src + "/");
            args.push_back(c.dst_prefix + dst + "/");
            return run_zelbo(args, {}, "", 60);
        };
        run_result r = run({ "-a" });
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(src, dst, what), "");
        r = run({ "-a", "--stats" });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("Number of regular files transferred: 0\n"), std::string::npos) << r.out;
        make_tree(dst, "f d19/s199/f6 changed\nt d19/s199/f6 1500000000\n");
        r = run({ "-a", "--stats" });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("Number of regular files transferred: 1\n"), std::string::npos) << r.out;
        EXPECT_EQ(compare_trees(src, dst, what), "");
    }
}

// What each link-copying mode makes of the links a directory scan finds, in
// a nested directory and at the top: kept, or replaced by what they name.
TEST(Transfer, LinksFoundWhileScanningUnderEachCopyMode)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(d.path, "f outside.txt outside\n");
    // The same three links in a nested directory and at the top: one to a
    // file in the tree, one out of it, one to a directory.
    std::string out = d.path + "/outside.txt";
    make_tree(src, "f a/f.txt inner\nf a/sub/g g\nl a/b/in ../f.txt\nl a/b/dir ../sub\n");
    make_tree(src, "f f.txt top\nf sub/g g\nl in f.txt\nl dir sub\n");
    make_tree(src, "l a/b/out " + out + "\nl out " + out + "\n");
    auto kind = [](const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return 'n';
        return S_ISLNK(st.st_mode) ? 'l' : S_ISDIR(st.st_mode) ? 'd' : 'f';
    };
    struct {
        const char* option;
        const char *in, *out, *dir; // what each link becomes: l link, f file, d directory
    } cases[] = {
        { "--links", "l", "l", "l" },
        { "--copy-links", "f", "f", "d" },
        { "--copy-unsafe-links", "l", "f", "l" },
        { "--copy-dirlinks", "l", "l", "d" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::string dst = d.path + "/dst" + c.option;
        run_result r = run_zelbo({ "-rlt", c.option, src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        for (const char* where : { "a/b/", "" }) {
            SCOPED_TRACE(where);
            std::string base = dst + "/" + where;
            EXPECT_EQ(kind(base + "in"), c.in[0]);
            EXPECT_EQ(kind(base + "out"), c.out[0]);
            EXPECT_EQ(kind(base + "dir"), c.dir[0]);
            if (c.out[0] == 'f') {
                EXPECT_EQ(read_file(base + "out"), "outside");
            }
            char target[64] = "";
            if (c.in[0] == 'l') {
                EXPECT_GT(readlink((base + "in").c_str(), target, sizeof target - 1), 0);
            }
            std::string inner = *where ? "../f.txt" : "f.txt";
            EXPECT_EQ(std::string(target), c.in[0] == 'l' ? inner : "");
        }
    }
}

// Two links that are harmless one by one: d/y names its own directory, and
// d/z climbs through it (y/../../OUT) to a directory beside the tree. The
// ".." after y is what makes d/z unsafe: --safe-links drops it and
// --copy-unsafe-links copies what it names, locally and over a connection.
TEST(Transfer, LinkClimbingThroughAnotherLinkIsUnsafe)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(d.path, "f OUT/secret outside\n");
    make_tree(src, "f f.txt inner\nl d/y .\nl d/z y/../../OUT\nl d/ok ../f.txt\n");
    struct {
        const char* label;
        const char* option;
        bool pull, push;
        char z; // what d/z becomes: n nothing, d a copied directory
    } cases[] = {
        { "local --safe-links", "--safe-links", false, false, 'n' },
        { "pull --safe-links", "--safe-links", true, false, 'n' },
        { "push --safe-links", "--safe-links", false, true, 'n' },
        { "local --copy-unsafe-links", "--copy-unsafe-links", false, false, 'd' },
        { "pull --copy-unsafe-links", "--copy-unsafe-links", true, false, 'd' },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string dst = d.path + "/dst" + std::to_string(n++);
        std::vector<std::string> args = { "-rlv", c.option };
        if (c.pull || c.push)
            args.insert(args.end(), { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
        args.push_back((c.pull ? "host:" : "") + src + "/");
        args.push_back((c.push ? "host:" : "") + dst);
        run_result r = run_zelbo(args);
        EXPECT_EQ(r.code, 0) << r.err;
        char target[64] = "";
        EXPECT_GT(readlink((dst + "/d/y").c_str(), target, sizeof target - 1), 0);
        EXPECT_STREQ(target, ".");
        EXPECT_EQ(read_file(dst + "/d/ok"), "inner");
        struct stat st;
        if (c.z == 'n') {
            EXPECT_FALSE(exists(dst + "/d/z"));
            EXPECT_NE(r.out.find("ignoring unsafe symlink \"d/z\" -> \"y/../../OUT\"\n"), std::string::npos)
                << r.out;
        } else {
            ASSERT_EQ(lstat((dst + "/d/z").c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(read_file(dst + "/d/z/secret"), "outside");
        }
    }
}

// A --files-from list read locally or forwarded from the other end selects
// exactly its names, for pushes and pulls at the protocols that forward the
// list unframed as well as at the current one.
TEST(Transfer, FilesFromListForPushesAndPulls)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src", list = d.path + "/list";
    make_tree(src, "f a one\nf skipped two\nf sub/b three\nf sub/c four\n");
    write_file(list, "a\nsub/b\n");
    struct mode {
        const char* name;
        bool pull;
        bool remote_list; // the list lies on the other end's host
        bool remove_sources;
    };
    const mode modes[] = {
        { "push", false, false, false },
        { "pull", true, false, false },
        { "push, list on the remote host", false, true, false },
        { "pull, list on the remote host", true, true, false },
        { "pull removing sources", true, false, true },
    };
    int run = 0;
    for (const char* proto : { "31", "30", "29" }) {
        for (const mode& m : modes) {
            SCOPED_TRACE(std::string(proto) + " " + m.name);
            std::string from = src;
            if (m.remove_sources) {
                from = d.path + "/copy" + std::to_string(run);
                make_tree(from, "f a one\nf skipped two\nf sub/b three\nf sub/c four\n");
            }
            std::string dst = d.path + "/dst" + std::to_string(run++);
            std::vector<std::string> args = { "-r", "--protocol=" + std::string(proto), "-e", rsh,
                "--zelbo-path=" + std::string(zelbo_binary()),
                "--files-from=" + std::string(m.remote_list ? "host:" : "") + list };
            if (m.remove_sources)
                args.push_back("--remove-source-files");
            args.push_back(m.pull ? "host:" + from + "/" : from + "/");
            args.push_back(m.pull ? dst : "host:" + dst);
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(read_file(dst + "/a"), "one");
            EXPECT_EQ(read_file(dst + "/sub/b"), "three");
            EXPECT_NE(access((dst + "/skipped").c_str(), F_OK), 0);
            EXPECT_NE(access((dst + "/sub/c").c_str(), F_OK), 0);
            if (m.remove_sources) {
                EXPECT_NE(access((from + "/a").c_str(), F_OK), 0);
                EXPECT_EQ(read_file(from + "/sub/c"), "four");
            }
        }
    }
}

// Files that grow, shrink, have bytes inserted, deleted and changed, or are
// empty are rebuilt from the old copies across every protocol, with and
// without compression, pushed and pulled; the summary shows that most data
// was matched. The same trees sent whole come out the same.
TEST(Transfer, DeltaUpdatesAcrossProtocols)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    const std::string base = pattern(60000, 1);
    struct edit {
        const char* name;
        std::string before, after;
    };
    std::string changed = base;
    changed[30000] ^= 0x5a;
    const std::vector<edit> edits = {
        { "grows", base, base + pattern(5000, 2) },
        { "shrinks", base, base.substr(0, 41000) },
        { "inserted", base, base.substr(0, 20000) + "inserted bytes" + base.substr(20000) },
        { "deleted", base, base.substr(0, 10000) + base.substr(10500) },
        { "changed", base, changed },
        { "emptied", base, "" },
        { "from-empty", "", base.substr(0, 999) },
    };
    for (int proto = 20; proto <= 31; proto++) {
        for (bool z : { false, true }) {
            for (bool pull : { false, true }) {
                for (bool whole : { false, true }) {
                    std::string tag = std::to_string(proto) + (z ? "z" : "") + (pull ? "-pull" : "-push")
                        + (whole ? "-whole" : "-delta");
                    SCOPED_TRACE(tag);
                    std::string src = d.path + "/src" + tag, dst = d.path + "/dst" + tag;
                    mkdir(src.c_str(), 0755);
                    mkdir(dst.c_str(), 0755);
                    for (const auto& e : edits) {
                        write_file(src + "/" + e.name, e.after);
                        write_file(dst + "/" + e.name, e.before);
                    }
                    std::vector<std::string> args = { "-rt", whole ? "--whole-file" : "--no-whole-file", "--stats",
                        "-I", "--protocol=" + std::to_string(proto), "-e", rsh,
                        "--zelbo-path=" + std::string(zelbo_binary()) };
                    if (z)
                        args.push_back("-z");
                    args.push_back((pull ? "host:" : "") + src + "/");
                    args.push_back((pull ? "" : "host:") + dst);
                    run_result r = run_zelbo(args, {}, "", 30);
                    EXPECT_EQ(r.code, 0) << r.err;
                    EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT), "");
                    if (whole) {
                        EXPECT_EQ(summary_number(r.out, "Matched data: "), 0) << r.out;
                    } else {
                        // Only the edits and the new bytes travel as literal data.
                        EXPECT_GT(summary_number(r.out, "Matched data: "), 250000) << r.out;
                        EXPECT_LT(summary_number(r.out, "Literal data: "), 15000) << r.out;
                    }
                }
            }
        }
    }
}

// Files of a few MiB, large enough that both ends digest them on a helper
// thread, are rebuilt from matched blocks and literal data with whole-file
// sums that agree: no redo, so only the edits travel.
TEST(Transfer, DeltaUpdateOfLargeFiles)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    const std::string base = pattern(3 << 20, 3);
    std::string changed = base.substr(0, 1000000) + "inserted" + base.substr(1000000);
    changed[2500001] ^= 0x33;
    for (int proto : { 26, 29, 31 }) {
        SCOPED_TRACE(proto);
        std::string src = d.path + "/src" + std::to_string(proto),
                    dst = d.path + "/dst" + std::to_string(proto);
        mkdir(src.c_str(), 0755);
        mkdir(dst.c_str(), 0755);
        write_file(src + "/big", changed);
        write_file(src + "/odd", base.substr(0, (2 << 20) + 63));
        write_file(dst + "/big", base);
        write_file(dst + "/odd", base.substr(0, 2 << 20));
        run_result r
            = run_zelbo({ "-rt", "--no-whole-file", "--stats", "-I", "--protocol=" + std::to_string(proto),
                "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()), src + "/", "host:" + dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT), "");
        EXPECT_LT(summary_number(r.out, "Literal data: "), 100000) << r.out;
    }
}

// A listing shows a directory with its own size, as the sender lists it, on
// a local run and across the wire at the current and an old protocol.
TEST(Transfer, ListingShowsADirectorysOwnSize)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    std::string tree;
    for (int i = 0; i < 300; i++)
        tree += "f sub/name-of-some-length-" + std::to_string(i) + "\n";
    make_tree(src, tree);
    struct stat st;
    ASSERT_EQ(stat((src + "/sub").c_str(), &st), 0);
    std::string size = std::to_string((long long)st.st_size);
    for (int at = (int)size.size() - 3; at > 0; at -= 3)
        size.insert((size_t)at, ",");
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        { "local", { "-r", "--list-only", src + "/" } },
        { "pull", { "-r", "--list-only", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()), "host:" + src + "/" } },
        { "pull at 27", { "-r", "--list-only", "--protocol=27", "-e", rsh,
                            "--zelbo-path=" + std::string(zelbo_binary()), "host:" + src + "/" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run_zelbo(c.args, {}, "", 30);
        EXPECT_EQ(r.code, 0) << r.err;
        size_t line = r.out.find(" sub\n");
        ASSERT_NE(line, std::string::npos) << r.out;
        size_t start = r.out.rfind('\n', line);
        std::string text = r.out.substr(start == std::string::npos ? 0 : start + 1, line - start);
        EXPECT_NE(text.find(" " + size + " "), std::string::npos) << text;
    }
}

TEST(Transfer, PushAndPullThroughOpenSsh)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src", pushed = d.path + "/pushed", pulled = d.path + "/pulled";
    make_tree(src, sample_tree);
    run_result r = run_zelbo({ "-a", "-e", sshd.rsh(), "--zelbo-path=" + std::string(zelbo_binary()),
        src + "/", "127.0.0.1:" + pushed });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(src, pushed, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
    r = run_zelbo({ "-a", "-e", sshd.rsh(), "--zelbo-path=" + std::string(zelbo_binary()),
        "127.0.0.1:" + src + "/", pulled });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(compare_trees(src, pulled, TREE_CONTENT | TREE_MODE | TREE_MTIME), "");
}

} // namespace

namespace {

std::string read_at(const std::string& path, off_t offset, size_t n)
{
    std::string s(n, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = fd >= 0 ? pread(fd, s.data(), n, offset) : -1;
    if (fd >= 0)
        close(fd);
    s.resize(got > 0 ? (size_t)got : 0);
    return s;
}

// A sparse file larger than 4 GiB keeps its size, its data and its holes.
TEST(Transfer, SparseFileAbove4GiB)
{
    for (const char* proto : { "29", "31" }) {
        SCOPED_TRACE(proto);
        scratch_dir d;
        std::string src = d.path + "/src", dst = d.path + "/dst";
        mkdir(src.c_str(), 0755);
        const off_t size = 4300000000LL;
        int fd = open((src + "/big").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
        close(fd);
        run_result r = run_zelbo({ "-a", "--sparse", "--protocol=" + std::string(proto), src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat((dst + "/big").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, size);
        EXPECT_LT((int64_t)st.st_blocks * 512, 1 << 20) << "holes kept";
        EXPECT_EQ(read_at(dst + "/big", 0, 4), "head");
        EXPECT_EQ(read_at(dst + "/big", size - 4, 4), "tail");
        EXPECT_EQ(read_at(dst + "/big", 1LL << 32, 4), std::string(4, '\0'));
    }
}

// A source file the sender cannot read is reported and skipped; the run ends
// with 23, every other file is the new version and the unreadable one keeps
// its old version, never a mix.
TEST(Transfer, UnreadableSourceLeavesTheOldVersion)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(
        src, "f ok new-ok\nf locked new-locked-data\nm locked 0000\nt ok 1600000000\nt locked 1600000000\n");
    make_tree(dst, "f ok old\nf locked old-locked\n");
    // Ordinary-user semantics: root would read a mode-0 file.
    chmod(d.path.c_str(), 0777);
    std::string cmd = "chown -R nobody " + d.path;
    ASSERT_EQ(system(cmd.c_str()), 0);
    run_result r = run_program("/usr/bin/setpriv",
        { "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary(), "-rt", src + "/", dst });
    EXPECT_EQ(r.code, 23) << r.err;
    EXPECT_NE(r.err.find("send_files failed to open \"" + src + "/locked\": Permission denied (13)"),
        std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dst + "/ok"), "new-ok");
    EXPECT_EQ(read_file(dst + "/locked"), "old-locked");
}

} // namespace

namespace {

// With --remove-source-files a file the receiver cannot write is reported as
// not sent: the run ends with 23 instead of waiting, and only the delivered
// source is removed.
TEST(Transfer, RemoveSourceFilesWithAFailedFile)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, "f ok delivered\nf sub/f kept\n");
    make_tree(dst, "d sub\n");
    chmod(d.path.c_str(), 0777);
    std::string cmd = "chown -R nobody " + src + " " + dst + " && chown root " + dst + "/sub && chmod 755 "
        + dst + "/sub";
    ASSERT_EQ(system(cmd.c_str()), 0);
    run_result r = run_program("/usr/bin/timeout",
        { "60", "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary(),
            "-r", "--remove-source-files", src + "/", dst });
    EXPECT_EQ(r.code, 23) << r.err;
    EXPECT_EQ(read_file(dst + "/ok"), "delivered");
    EXPECT_FALSE(access((src + "/ok").c_str(), F_OK) == 0) << "delivered source removed";
    EXPECT_EQ(read_file(src + "/sub/f"), "kept");
}

// More source files than the generator lets wait for an answer cannot be
// read: below protocol 30 the sender has no way to report them, and the run
// must still end (with 23) instead of waiting for room.
TEST(Transfer, RemoveSourceFilesWithManyUnreadableFiles)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    std::string tree = "f ok delivered\n";
    for (int i = 0; i < 60; i++)
        tree += "f locked" + std::to_string(i) + " x\nm locked" + std::to_string(i) + " 0000\n";
    make_tree(src, tree);
    chmod(d.path.c_str(), 0777);
    std::string cmd = "chown -R nobody " + src;
    ASSERT_EQ(system(cmd.c_str()), 0);
    for (const char* proto : { "29", "31" }) {
        SCOPED_TRACE(proto);
        std::string dst = d.path + "/dst" + proto;
        write_file(src + "/ok", "delivered");
        run_result r = run_program("/usr/bin/timeout",
            { "60", "/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary(),
                "-r", "--remove-source-files", "--protocol=" + std::string(proto), src + "/", dst });
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_EQ(read_file(dst + "/ok"), "delivered");
        EXPECT_FALSE(access((src + "/ok").c_str(), F_OK) == 0) << "delivered source removed";
    }
}

} // namespace
