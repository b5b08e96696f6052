// Deletion of what the sender does not have: every timing, locally, pushed
// and pulled, at every protocol with and without incremental recursion; the
// deletion limit, protect and risk rules, excluded files, and a destination
// that holds links to a directory outside it.
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

const char* const source_tree = "f a new-a\n"
                                "f keep same\n"
                                "f sub/b new-b\n"
                                "f sub2/c new-c\n"
                                "f deep/er/f new-f\n";

// The destination before each run. OUT stands for the outside directory:
// sub/lnk is an extraneous link to it, sub2 a link to it where the source has
// a directory.
std::string destination_tree(const std::string& outside)
{
    return "f keep same\n"
           "f x old\n"
           "f sub/y old\n"
           "f old/z old\n"
           "f deep/er/gone old\n"
           "l sub/lnk "
        + outside
        + "\n"
          "l sub2 "
        + outside + "\n";
}

// Fixed times: a copy made a second later must compare equal.
const char* const outside_tree = "f o1 keep-me\nf c outside-c\nf y outside-y\nd sub\nf sub/y outside-sub-y\n"
                                 "t o1 1500000000\nt c 1500000000\nt y 1500000000\nt sub/y 1500000000\n";

// Deleted names, sorted, from the lines of a run ("*deleting   NAME" with -i,
// "deleting NAME" with -v).
std::vector<std::string> deleted_names(const std::string& out)
{
    std::vector<std::string> names;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        for (const char* prefix : { "*deleting   ", "deleting " }) {
            if (line.rfind(prefix, 0) == 0) {
                names.push_back(line.substr(strlen(prefix)));
                break;
            }
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Positions of the first and last line of out that starts with one of the
// prefixes; -1 when none does.
std::pair<int, int> line_span(const std::string& out, std::vector<std::string> prefixes)
{
    std::istringstream in(out);
    std::string line;
    int first = -1, last = -1;
    for (int n = 0; std::getline(in, line); n++) {
        for (const auto& p : prefixes) {
            if (line.rfind(p, 0) == 0) {
                if (first < 0)
                    first = n;
                last = n;
                break;
            }
        }
    }
    return { first, last };
}

struct direction {
    const char* name;
    std::vector<std::string> remote;
    std::string src_prefix, dst_prefix;
};

std::vector<direction> directions(const std::string& rsh)
{
    std::vector<std::string> remote = { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) };
    return {
        { "local", {}, "", "" },
        { "push", remote, "", "host:" },
        { "pull", remote, "host:", "" },
    };
}

// Runs zelbo with args from src to dst in the given direction.
run_result run_in(
    const direction& dir, std::vector<std::string> args, const std::string& src, const std::string& dst)
{
    args.insert(args.end(), dir.remote.begin(), dir.remote.end());
    args.push_back(dir.src_prefix + src + "/");
    args.push_back(dir.dst_prefix + dst + "/");
    return run_zelbo(args, {}, "", 60);
}

const std::vector<std::string> expected_deletions
    = { "deep/er/gone", "old/", "old/z", "sub/lnk", "sub/y", "x" };

TEST(Delete, EveryTimingInEveryDirectionAndProtocol)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src", outside = d.path + "/outside", pristine = d.path + "/outside-copy";
    make_tree(src, source_tree);
    make_tree(outside, outside_tree);
    make_tree(pristine, outside_tree);
    const char* timings[]
        = { "--delete", "--delete-before", "--delete-during", "--delete-delay", "--delete-after" };
    int runs = 0;
    for (const auto& dir : directions(rsh)) {
        for (const char* proto : { "28", "29", "30", "31" }) {
            for (bool no_inc : { false, true }) {
                if (no_inc && atoi(proto) < 30)
                    continue; // no incremental recursion below 30 anyway
                for (const char* timing : timings) {
                    std::string label = std::string(dir.name) + " " + proto + " " + timing
                        + (no_inc ? " --no-inc-recursive" : "");
                    SCOPED_TRACE(label);
                    std::string dst = d.path + "/dst" + std::to_string(runs++);
                    make_tree(dst, destination_tree(outside));
                    // A server below 29 writes deletion lines in the format
                    // it was given, which for -i is the flags alone.
                    bool old_server_lines = atoi(proto) < 29 && std::string(dir.name) == "push";
                    std::vector<std::string> args = { "-rt", old_server_lines ? "-v" : "-i", timing,
                        "--protocol=" + std::string(proto), "--stats" };
                    if (no_inc)
                        args.push_back("--no-inc-recursive");
                    run_result r = run_in(dir, args, src, dst);
                    ASSERT_EQ(r.code, 0) << r.err << r.out;
                    EXPECT_EQ(deleted_names(r.out), expected_deletions) << r.out;
                    EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT), "");
                    EXPECT_EQ(compare_trees(pristine, outside, TREE_ALL), "") << "outside changed";
                    size_t stats_line = r.out.find("Number of deleted files: 6 (reg: 4, dir: 1, link: 1)\n");
                    if (atoi(proto) >= 31) {
                        EXPECT_NE(stats_line, std::string::npos) << r.out;
                    } else {
                        EXPECT_EQ(r.out.find("Number of deleted files"), std::string::npos) << r.out;
                    }
                    if (old_server_lines)
                        continue;
                    auto del = line_span(r.out, { "*deleting" });
                    auto xfer = line_span(r.out, { ">f", "<f" });
                    ASSERT_GE(xfer.first, 0) << r.out;
                    std::string t = timing;
                    bool before = t == "--delete-before" || (t == "--delete" && atoi(proto) < 30);
                    if (before) {
                        EXPECT_LT(del.second, xfer.first) << r.out;
                    }
                    if (t == "--delete-after" || t == "--delete-delay") {
                        EXPECT_GT(del.first, xfer.second) << r.out;
                    }
                }
            }
        }
    }
}

// A directory the run replaces a link with, and links kept with
// --keep-dirlinks, never let a deletion reach outside the destination.
TEST(Delete, LinksToOutsideAreNeverFollowed)
{
    scratch_dir d;
    std::string src = d.path + "/src", outside = d.path + "/outside", pristine = d.path + "/outside-copy";
    make_tree(src, "f sub2/c new-c\nd sub\n");
    make_tree(outside, outside_tree);
    make_tree(pristine, outside_tree);
    for (const char* timing : { "--delete-before", "--delete-during", "--delete-delay", "--delete-after" }) {
        SCOPED_TRACE(timing);
        std::string dst = d.path + "/dst-" + std::string(timing + 2);
        make_tree(dst, destination_tree(outside));
        run_result r = run_zelbo({ "-r", timing, "--force", src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(compare_trees(pristine, outside, TREE_ALL), "") << "outside changed";
        EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT), "");
    }
}

// With --keep-dirlinks a link to a directory that was there before the run
// stands for the directory: what it holds beyond the source is deleted
// through it, and the link stays.
TEST(Delete, KeptDirectoryLinksAreDeletedThrough)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f sub/b b\n");
    for (const char* timing : { "--delete-before", "--delete-during", "--delete-delay", "--delete-after" }) {
        SCOPED_TRACE(timing);
        std::string dst = d.path + "/dst-" + std::string(timing + 2);
        make_tree(dst, "f real/y y\nl sub real\n");
        run_result r = run_zelbo({ "-rK", "-i", timing, "--exclude=/real", src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(deleted_names(r.out), std::vector<std::string> { "sub/y" }) << r.out;
        struct stat st;
        EXPECT_TRUE(lstat((dst + "/sub").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        EXPECT_EQ(read_file(dst + "/real/b"), "b");
        EXPECT_FALSE(exists(dst + "/real/y"));
    }
}

TEST(Delete, MaxDeleteStopsWithCode25AndCountsTheRest)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src, "f a a\n");
    const struct {
        const char* limit;
        size_t deleted;
        const char* skipped; // the warning's count, null: no warning
    } cases[] = {
        { "--max-delete=2", 2, "3" },
        { "--max-delete=0", 0, "5" },
        { "--max-delete=5", 5, nullptr },
    };
    int runs = 0;
    for (const auto& dir : directions(rsh)) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(dir.name) + " " + c.limit);
            std::string dst = d.path + "/dst" + std::to_string(runs++);
            make_tree(dst, "f a a\nf x1 1\nf x2 2\nf x3 3\nf x4 4\nf x5 5\n");
            std::vector<std::string> args = { "-r", "-i", "--delete", c.limit };
            run_result r = run_in(dir, args, src, dst);
            std::vector<std::string> names = deleted_names(r.out);
            EXPECT_EQ(names.size(), c.deleted) << r.out;
            int left = 0;
            for (int i = 1; i <= 5; i++)
                left += exists(dst + "/x" + std::to_string(i));
            EXPECT_EQ(left, 5 - (int)c.deleted);
            if (c.skipped) {
                EXPECT_EQ(r.code, 25) << r.err;
                EXPECT_NE(r.err.find(std::string("Deletions stopped due to --max-delete limit (") + c.skipped
                              + " skipped)\n"),
                    std::string::npos)
                    << r.err;
            } else {
                EXPECT_EQ(r.code, 0) << r.err;
                EXPECT_EQ(r.err.find("Deletions stopped"), std::string::npos) << r.err;
            }
        }
    }
}

// Which extraneous or excluded files stay, by rule, in every direction.
TEST(Delete, ProtectRiskAndExcludedFiles)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src, "f a a\nf build.o source-object\n");
    const struct {
        std::vector<std::string> rules;
        const char* left; // extraneous or excluded names left, in order
        int min_proto = 28; // below 29 a rule has no side on the wire
    } cases[] = {
        { {}, "" },
        { { "--exclude=*.o" }, "build.o old.o" },
        { { "--exclude=*.o", "--delete-excluded" }, "" },
        { { "--filter=P x*" }, "x1 x2" },
        { { "--filter=P x1", "--exclude=*.o", "--delete-excluded" }, "x1", 29 },
        { { "--filter=R old.o", "--exclude=*.o" }, "build.o" },
        // A hide rule keeps a file from being sent but not from being deleted.
        { { "--filter=H x1" }, "", 29 },
        { { "--filter=H *.o" }, "", 29 },
    };
    int runs = 0;
    for (const auto& dir : directions(rsh)) {
        for (const char* proto : { "31", "28" }) {
            for (const auto& c : cases) {
                if (atoi(proto) < c.min_proto)
                    continue;
                std::string rules;
                for (const auto& w : c.rules)
                    rules += w + " ";
                SCOPED_TRACE(std::string(dir.name) + " " + proto + " " + rules);
                std::string dst = d.path + "/dst" + std::to_string(runs++);
                make_tree(dst, "f a a\nf build.o dest-object\nf old.o o\nf x1 1\nf x2 2\n");
                std::vector<std::string> args = { "-r", "--delete", "--protocol=" + std::string(proto) };
                args.insert(args.end(), c.rules.begin(), c.rules.end());
                run_result r = run_in(dir, args, src, dst);
                EXPECT_EQ(r.code, 0) << r.err;
                std::string left;
                for (const char* n : { "build.o", "old.o", "x1", "x2" }) {
                    bool is_source_copy = std::string(n) == "build.o" && exists(dst + "/build.o")
                        && read_file(dst + "/build.o") == "source-object";
                    if (exists(dst + "/" + n) && !is_source_copy)
                        left += std::string(left.empty() ? "" : " ") + n;
                }
                EXPECT_EQ(left, c.left);
            }
        }
    }
}

// Below protocol 29 a receiving-side rule cannot travel once --delete-excluded
// makes the plain rules sending-side: the run stops before anything changes.
TEST(Delete, ProtectWithDeleteExcludedIsRefusedBelow29)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, "f a a\n");
    make_tree(dst, "f x1 1\n");
    run_result r = run_zelbo(
        { "-r", "--delete", "--protocol=28", "--filter=P x1", "--delete-excluded", src + "/", dst });
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("filter rules are too modern for remote zelbo.\n"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(dst + "/x1"));
}

// With --one-file-system a directory of another file system in the
// destination is kept, whatever the timing; it is named at --info=mount1.
TEST(Delete, MountPointsAreKeptWithOneFileSystem)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    make_tree(src, "f a a\n");
    make_tree(dst, "f x x\nd mnt\n");
    std::string mnt = dst + "/mnt";
    if (getuid() != 0 || system(("mount -t tmpfs tmpfs " + mnt + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "needs root and tmpfs mounts";
    write_file(mnt + "/inner", "i");
    for (const char* timing : { "--delete-during", "--delete-before", "--delete-delay", "--delete-after" }) {
        SCOPED_TRACE(timing);
        make_tree(dst, "f x x\n");
        run_result r = run_zelbo({ "-r", "-x", "-i", "--info=mount1", timing, src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("cannot delete mount point: mnt\n"), std::string::npos) << r.out;
        EXPECT_EQ(deleted_names(r.out), std::vector<std::string> { "x" }) << r.out;
        EXPECT_EQ(read_file(mnt + "/inner"), "i");
    }
    EXPECT_EQ(system(("umount " + mnt).c_str()), 0);
}

// A source argument that does not exist stands for the deletion of its
// destination name; a non-empty directory goes only with --force.
TEST(Delete, MissingArgumentsAreDeleted)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src, "f a a\n");
    int runs = 0;
    for (const auto& dir : directions(rsh)) {
        for (bool force : { false, true }) {
            SCOPED_TRACE(std::string(dir.name) + (force ? " --force" : ""));
            std::string dst = d.path + "/dst" + std::to_string(runs++);
            make_tree(dst, "f keep k\nf missing m\nf gone/inner g\n");
            std::vector<std::string> args = { "-r", "-i", "--delete-missing-args" };
            if (force)
                args.push_back("--force");
            args.insert(args.end(), dir.remote.begin(), dir.remote.end());
            for (const char* n : { "a", "missing", "gone" })
                args.push_back(dir.src_prefix + src + "/" + n);
            args.push_back(dir.dst_prefix + dst + "/");
            run_result r = run_zelbo(args, {}, "", 60);
            EXPECT_EQ(r.code, 0) << r.err;
            std::vector<std::string> want = { "missing" };
            if (force)
                want = { "gone/", "gone/inner", "missing" };
            EXPECT_EQ(deleted_names(r.out), want) << r.out;
            EXPECT_EQ(read_file(dst + "/a"), "a");
            EXPECT_EQ(read_file(dst + "/keep"), "k");
            EXPECT_FALSE(exists(dst + "/missing"));
            EXPECT_EQ(exists(dst + "/gone"), !force);
        }
    }
}

// With backups a deleted file is backed up instead of lost: beside itself
// with the suffix (where earlier backups are protected, so their directory
// stays), or into the backup directory.
TEST(Delete, DeletedFilesAreBackedUp)
{
    scratch_dir d;
    std::string src = d.path + "/src", bdir = d.path + "/bdir";
    make_tree(src, "f a a\n");
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> deleted;
        std::vector<std::pair<std::string, std::string>> files; // path below d.path, content
        std::vector<std::string> gone;
    } cases[] = {
        { { "-b" }, { "sub/y", "x" }, { { "dst0/x~", "x" }, { "dst0/sub/y~", "y" } },
            { "dst0/x", "dst0/sub/y" } },
        { { "-b", "--backup-dir=" + bdir }, { "sub/", "sub/y", "x", "x~" },
            { { "bdir/x", "x" }, { "bdir/x~", "older" }, { "bdir/sub/y", "y" } }, { "dst1/sub", "dst1/x~" } },
    };
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::string dst = d.path + "/dst" + std::to_string(runs++);
        make_tree(dst, "f x x\nf x~ older\nf sub/y y\n");
        std::vector<std::string> args = { "-r", "-i", "--delete" };
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(src + "/");
        args.push_back(dst);
        run_result r = run_zelbo(args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(deleted_names(r.out), c.deleted) << r.out;
        for (const auto& f : c.files)
            EXPECT_EQ(read_file(d.path + "/" + f.first), f.second) << f.first;
        for (const auto& g : c.gone)
            EXPECT_FALSE(exists(d.path + "/" + g)) << g;
    }
}

// --force lets a directory in the way of a file go without --delete.
TEST(Delete, ForceClearsADirectoryInTheWay)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f item file\n");
    for (bool force : { false, true }) {
        SCOPED_TRACE(force);
        std::string dst = d.path + (force ? "/forced" : "/plain");
        make_tree(dst, "f item/inner x\n");
        std::vector<std::string> args = { "-r", src + "/", dst };
        if (force)
            args.insert(args.begin(), "--force");
        run_result r = run_zelbo(args);
        if (force) {
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(read_file(dst + "/item"), "file");
        } else {
            EXPECT_EQ(r.code, 23);
            EXPECT_NE(r.err.find("could not make way for new regular file: item\n"), std::string::npos)
                << r.err;
            EXPECT_EQ(read_file(dst + "/item/inner"), "x");
        }
    }
}

// More delete-delay records than the memory buffer holds spill into the
// temporary file and all come back, in order, after the transfer.
TEST(Delete, DelayedDeletionsBeyondTheBuffer)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst";
    // The directories stay, so each file is a record of its own.
    std::string dirs = "f a a\n";
    for (int i = 0; i < 7; i++)
        dirs += "d dir" + std::to_string(i) + "\n";
    make_tree(src, dirs);
    std::string tree, name(120, 'n');
    const int count = 400; // about 50 KB of records
    for (int i = 0; i < count; i++)
        tree += "f dir" + std::to_string(i % 7) + "/" + name + std::to_string(i) + " x\n";
    for (const char* inc : { "--inc-recursive", "--no-inc-recursive" }) {
        SCOPED_TRACE(inc);
        make_tree(dst, tree);
        run_result r = run_zelbo({ "-r", "-i", "--delete-delay", inc, src + "/", dst }, {}, "", 60);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(deleted_names(r.out).size(), (size_t)count) << r.err;
        EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT), "");
        // Nothing of the spill file is left behind.
        EXPECT_EQ(r.err, "");
    }
}

// A trial run reports every deletion of every timing and changes nothing, also
// when the delete-delay records spill into their file.
TEST(Delete, TrialRunReportsAndKeepsEverything)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst", copy = d.path + "/copy";
    make_tree(src, "f a a\nd dir\n");
    // Fixed times: the two copies are made at different moments.
    std::string tree = "f a a\nt a 1500000000\n", name(150, 'n');
    for (int i = 0; i < 200; i++)
        tree += "f dir/" + name + std::to_string(i) + " x\nt dir/" + name + std::to_string(i) + " 1500000000\n";
    tree += "t dir 1500000000\n";
    make_tree(dst, tree);
    make_tree(copy, tree);
    for (const char* timing : { "--delete-before", "--delete-during", "--delete-delay", "--delete-after" }) {
        SCOPED_TRACE(timing);
        struct stat before, after;
        ASSERT_EQ(stat(dst.c_str(), &before), 0);
        run_result r = run_zelbo({ "-r", "-n", "-i", timing, src + "/", dst }, {}, "", 60);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(deleted_names(r.out).size(), 200u) << r.out;
        EXPECT_EQ(compare_trees(copy, dst, TREE_ALL), "");
        ASSERT_EQ(stat(dst.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    }
}

// A deletion line has no checksum to show: %C stays blank there, on the
// screen and in the log file, in every direction, also with --checksum.
TEST(Delete, DeletionLinesShowNoChecksum)
{
    scratch_dir d;
    std::string rsh = write_stand_in_rsh(d);
    std::string src = d.path + "/src", log = d.path + "/log";
    make_tree(src, "f a a\nt a 1500000000\n");
    std::string blank(32, ' ');
    for (const auto& dir : directions(rsh)) {
        SCOPED_TRACE(dir.name);
        std::string dst = d.path + "/dst-" + dir.name;
        make_tree(dst, "f a a\nt a 1500000000\nf gone x\n");
        run_result r = run_in(dir,
            { "-rtc", "--delete", "--out-format=%i %n|%C|", "--log-file=" + log, "--log-file-format=%o %n|%C|" },
            src, dst);
        ASSERT_EQ(r.code, 0) << r.err << r.out;
        EXPECT_NE(r.out.find("*deleting   gone|" + blank + "|\n"), std::string::npos) << r.out;
        EXPECT_NE(read_file(log).find("del. gone|" + blank + "|\n"), std::string::npos) << read_file(log);
        unlink(log.c_str());
    }
}

// A sender that could not read a directory may have left out what the
// destination still needs: deletion waits for --ignore-errors. Under
// incremental recursion the error arrives with that directory's own list, so
// only deletions from there on wait. Runs as an ordinary user, for whom a
// mode-0 directory is unreadable.
TEST(Delete, ReadErrorsOnTheSenderStopDeletionUnlessIgnored)
{
    if (access("/usr/bin/setpriv", X_OK) != 0 || getuid() != 0)
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a a\nf locked/inner i\n");
    chmod(d.path.c_str(), 0777);
    const struct {
        const char* inc;
        bool ignore;
        bool x_left, inner_left;
    } cases[] = {
        { "--no-inc-recursive", false, true, true },
        { "--inc-recursive", false, false, true },
        { "--no-inc-recursive", true, false, false },
        { "--inc-recursive", true, false, false },
    };
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.inc) + (c.ignore ? " --ignore-errors" : ""));
        std::string dst = d.path + "/dst" + std::to_string(runs++);
        make_tree(dst, "f a a\nf x extraneous\nf locked/inner i\n");
        std::string cmd = "chown -R nobody " + src + " " + dst + " && chmod 0 " + src + "/locked";
        ASSERT_EQ(system(cmd.c_str()), 0);
        std::vector<std::string> args = { "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            zelbo_binary(), "-r", "--delete", c.inc };
        if (c.ignore)
            args.push_back("--ignore-errors");
        args.push_back(src + "/");
        args.push_back(dst);
        run_result r = run_program("/usr/bin/setpriv", args, {}, "", 30);
        chmod((src + "/locked").c_str(), 0755);
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_EQ(exists(dst + "/x"), c.x_left);
        EXPECT_EQ(exists(dst + "/locked/inner"), c.inner_left);
        size_t note = r.out.find("IO error encountered -- skipping file deletion\n");
        EXPECT_EQ(note != std::string::npos, !c.ignore) << r.out;
    }
}

// An ordinary user deletes an extraneous read-only directory of their own
// with its contents: it is made writable first, also when the deletion is
// recorded for later (delete-delay) and carried out after the transfer.
TEST(Delete, ReadOnlyDirectoriesOfTheUserAreDeleted)
{
    if (access("/usr/bin/setpriv", X_OK) != 0 || getuid() != 0)
        GTEST_SKIP() << "needs root and setpriv to run as nobody";
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a a\nd keep\n");
    chmod(d.path.c_str(), 0777);
    for (const char* timing : { "--delete-before", "--delete-during", "--delete-delay", "--delete-after" }) {
        SCOPED_TRACE(timing);
        std::string dst = d.path + "/dst-" + std::string(timing + 2);
        make_tree(dst,
            "f ro/inner i\nf ro/sub/deeper x\nm ro/sub 0555\nm ro 0555\nf keep/lone l\nm keep/lone 0444\n");
        std::string cmd = "chown -R nobody " + src + " " + dst;
        ASSERT_EQ(system(cmd.c_str()), 0);
        run_result r = run_program("/usr/bin/setpriv",
            { "--reuid=nobody", "--regid=nogroup", "--clear-groups", zelbo_binary(), "-r", "-i", timing,
                src + "/", dst },
            {}, "", 30);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(deleted_names(r.out),
            (std::vector<std::string> { "keep/lone", "ro/", "ro/inner", "ro/sub/", "ro/sub/deeper" }))
            << r.out;
        EXPECT_FALSE(exists(dst + "/ro"));
        EXPECT_FALSE(exists(dst + "/keep/lone"));
    }
}

TEST(Delete, PullThroughOpenSsh)
{
    ssh_server sshd;
    if (!sshd.start())
        GTEST_SKIP() << "sshd not available";
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst", outside = d.path + "/outside",
                pristine = d.path + "/outside-copy";
    make_tree(src, source_tree);
    make_tree(outside, outside_tree);
    make_tree(pristine, outside_tree);
    make_tree(dst, destination_tree(outside));
    run_result r = run_zelbo({ "-rt", "-i", "--delete-after", "-e", sshd.rsh(),
        "--zelbo-path=" + std::string(zelbo_binary()), "127.0.0.1:" + src + "/", dst });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(deleted_names(r.out), expected_deletions) << r.out;
    EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT), "");
    EXPECT_EQ(compare_trees(pristine, outside, TREE_ALL), "");
}

} // namespace
