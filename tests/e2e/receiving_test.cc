// The receiving side end to end: a failed whole-file check and its one redo,
// partial files and the partial directory, delayed updates, temporary files,
// in-place and append updates, where received files go, files that cannot be
// delivered, and the summary of a push and of a pull.
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// A remote shell that drops the host argument and runs the rest here, with
// the stream toward the far side passed through a filter that rewrites the
// first $CORRUPT_TIMES occurrences of "CORRUPT-ME" into "CORRUPTED!" (same
// length, so the framing of the stream stays intact and only file data
// changes). The filter reads from a copy of the shell's input and feeds the
// server through a FIFO, so the server's end is the shell's end.
std::string write_corrupting_rsh(const scratch_dir& d)
{
    std::string rsh = d.path + "/corrupting-rsh";
    const std::string filter
        = "$n = 0; while (sysread(STDIN, $b, 65536)) {"
          " $n++ while ($n < ($ENV{CORRUPT_TIMES} || 0) && $b =~ s/CORRUPT-ME/CORRUPTED!/);"
          " syswrite(STDOUT, $b); }";
    write_file(rsh,
        "#!/bin/sh\nshift\nfifo=$(mktemp -u " + d.path
            + "/fifo.XXXXXX)\nmkfifo \"$fifo\"\nexec 3<&0\nperl -e '" + filter
            + "' <&3 >\"$fifo\" &\nexec \"$@\" <\"$fifo\" 3<&-\n");
    chmod(rsh.c_str(), 0755);
    return rsh;
}

bool dir_is_empty(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return false;
    int n = 0;
    while (dirent* e = readdir(dir))
        n += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    closedir(dir);
    return n == 0;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string lines(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

// The stream corrupts a file's data on its way to the receiver: the check
// fails, the file is asked for once more with full-length sums, and a second
// failure is final. What the first attempt received is kept only as asked.
TEST(Receiving, FailedCheckIsRedoneOnceAndKeptAsAsked)
{
    scratch_dir d;
    std::string rsh = write_corrupting_rsh(d);
    const std::string good = lines(100) + "CORRUPT-ME\nend\n";
    const std::string bad = lines(100) + "CORRUPTED!\nend\n";
    make_tree(d.path + "/src", "f g plain\n");
    write_file(d.path + "/src/f", good);
    const struct {
        const char* name;
        const char* times;
        std::vector<std::string> opts;
        int code;
        const char* message;
        std::string dst_f, partial_f; // "" for no such file
    } cases[] = {
        { "redo succeeds", "1", { "-v" }, 0,
            "WARNING: f failed verification -- update discarded (will try again).\n", good, "" },
        { "warning only with -v", "1", {}, 0, nullptr, good, "" },
        { "retained redo", "1", { "-v", "--partial" }, 0,
            "WARNING: f failed verification -- update retained (will try again).\n", good, "" },
        { "partial-dir redo", "1", { "-v", "--partial-dir=.p" }, 0,
            "WARNING: f failed verification -- update put into partial-dir (will try again).\n", good, "" },
        { "in-place redo", "1", { "-v", "--inplace" }, 0,
            "WARNING: f failed verification -- update retained (will try again).\n", good, "" },
        { "both fail", "9", {}, 23, "ERROR: f failed verification -- update discarded.\n", "old\n", "" },
        { "both fail, protocol 29", "9", { "--protocol=29" }, 23,
            "ERROR: f failed verification -- update discarded.\n", "old\n", "" },
        { "both fail, retained", "9", { "--partial" }, 23,
            "ERROR: f failed verification -- update retained.\n", bad, "" },
        { "both fail, in place", "9", { "--inplace" }, 23,
            "ERROR: f failed verification -- update retained.\n", bad, "" },
        { "both fail, partial-dir", "9", { "--partial-dir=.p" }, 23,
            "ERROR: f failed verification -- update put into partial-dir.\n", "old\n", bad },
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dst = d.path + "/dst" + std::to_string(n++);
        make_tree(dst, "f f old\\n\n");
        std::vector<std::string> args = { "-r", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) };
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        args.push_back(d.path + "/src/");
        args.push_back("host:" + dst);
        run_result r = run_zelbo(args, { std::string("CORRUPT_TIMES=") + c.times });
        std::string all = r.out + r.err;
        EXPECT_EQ(r.code, c.code) << all;
        if (c.message)
            EXPECT_NE(all.find(c.message), std::string::npos) << all;
        else
            EXPECT_EQ(all.find("verification"), std::string::npos) << all;
        EXPECT_LE(count_of(all, "failed verification"), 2u) << "never asked for a third time";
        EXPECT_EQ(read_file(dst + "/f"), c.dst_f);
        EXPECT_EQ(read_file(dst + "/g"), "plain");
        if (c.partial_f.empty())
            EXPECT_FALSE(exists(dst + "/.p")) << "partial directory removed";
        else
            EXPECT_EQ(read_file(dst + "/.p/f"), c.partial_f);
    }
}

// Verified files wait in the partial directory and move to their names when
// the last phase begins, at every protocol (28 renames after the loop).
TEST(Receiving, DelayedUpdatesMoveIntoPlaceTogether)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a new-a\nf sub/b new-b\nf sub/c same\nt sub/c 1600000000\n");
    for (const char* proto : { "31", "29", "28" }) {
        for (const char* pdir : { "", "--partial-dir=.wait" }) {
            SCOPED_TRACE(std::string(proto) + " " + pdir);
            std::string dst = d.path + "/dst" + proto + (*pdir ? "p" : "");
            make_tree(dst, "f a older-a\nf sub/b older-b\nf sub/c same\nt sub/c 1600000000\n");
            std::vector<std::string> args
                = { "-rt", "--delay-updates", "--debug=recv1", "--protocol=" + std::string(proto) };
            if (*pdir)
                args.push_back(pdir);
            args.push_back(src + "/");
            args.push_back(dst);
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(compare_trees(src, dst, TREE_CONTENT), "");
            const char* wait_dir = *pdir ? ".wait" : ".~tmp~";
            EXPECT_FALSE(exists(dst + "/" + wait_dir)) << wait_dir;
            EXPECT_FALSE(exists(dst + "/sub/" + wait_dir)) << wait_dir;
            // Nothing reaches its name before the last phase.
            std::string all = r.out + r.err;
            size_t moved = all.find("renaming " + std::string(wait_dir) + "/a to a\n");
            size_t last_phase
                = all.find(std::string("recv_files phase=") + (strcmp(proto, "28") ? "2" : "1"));
            ASSERT_NE(moved, std::string::npos) << all;
            ASSERT_NE(last_phase, std::string::npos) << all;
            EXPECT_LT(last_phase, moved) << all;
        }
    }
}

// A partial file left in the partial directory is the basis of the next try
// (below protocol 29 by the receiver's own choice, from 29 by the basis type
// the generator names) and goes away with its directory once the file is in
// place; without one the destination is the basis.
TEST(Receiving, PartialFileIsTheBasisOfTheNextTry)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "");
    std::string data;
    for (unsigned x = 777, i = 0; i < 60000; i++) {
        x = x * 1103515245u + 12345u;
        data += (char)(x >> 23);
    }
    write_file(src + "/f", data);
    for (const char* proto : { "28", "31" }) {
        for (bool partial : { true, false }) {
            SCOPED_TRACE(std::string(proto) + (partial ? " with a partial file" : " without"));
            std::string dst = d.path + "/dst" + proto + (partial ? "p" : "");
            make_tree(dst, partial ? "f f unrelated\nd .p\n" : "d .\n");
            write_file(dst + (partial ? "/.p/f" : "/f"), data.substr(0, 50000));
            run_result r = run_zelbo({ "-rI", "--no-whole-file", "--partial-dir=.p", "--stats",
                "--protocol=" + std::string(proto), src + "/", dst });
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(read_file(dst + "/f"), data);
            EXPECT_GT(summary_number(r.out, "Matched data: "), 45000) << r.out;
            EXPECT_FALSE(exists(dst + "/.p"));
        }
    }
}

// Builds DEPTH nested directories of 254-byte names plus `tail` below root,
// one level at a time (the whole path is longer than one system call takes),
// and a file `leaf` at the bottom.
void make_deep_file(const std::string& root, int depth, const std::string& tail, const std::string& leaf)
{
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<std::string> names(depth, std::string(254, 'd'));
    names.push_back(tail);
    for (const auto& n : names) {
        ASSERT_EQ(mkdirat(fd, n.c_str(), 0755), 0);
        int sub = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(sub, 0);
        fd = sub;
    }
    int f = openat(fd, leaf.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "x", 1), 1);
    close(f);
    close(fd);
}

// A file the receiving side cannot deliver is an error of the run (23), not
// a silent skip.
TEST(Receiving, UndeliverableFileEndsWith23)
{
    scratch_dir d;
    {
        SCOPED_TRACE("no room for a temporary name beside it");
        std::string src = d.path + "/deep-src", dst = d.path + "/deep-dst";
        make_tree(src, "f ok fine\n");
        // 16 x 255 + 10 bytes of directory part: a temporary name cannot fit.
        make_deep_file(src, 16, std::string(9, 'e'), "f");
        run_result r = run_zelbo({ "-r", src + "/", dst });
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_NE(r.err.find("temporary filename too long: dddd"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(dst + "/ok"), "fine");
    }
    {
        SCOPED_TRACE("delayed update without a partial directory");
        std::string src = d.path + "/delay-src", dst = d.path + "/delay-dst";
        make_tree(src, "f a new\n");
        run_result r = run_zelbo(
            { "-r", "--delay-updates", "--partial-dir=" + d.path + "/missing/p", src + "/", dst });
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_NE(r.err.find("Unable to create partial-dir for a -- discarding completed file.\n"),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(dst + "/a"));
    }
}

// Temporary files in --temp-dir, updates in place (same inode, blocks at their
// own offset not rewritten, the file cut to its new length) and appends.
TEST(Receiving, TempDirInPlaceAndAppend)
{
    scratch_dir d;
    std::string src = d.path + "/src", dst = d.path + "/dst", tmp = d.path + "/tmp";
    const std::string base = lines(4000); // about 40 KB
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    {
        SCOPED_TRACE("--temp-dir");
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        write_file(src + "/t", base);
        make_tree(dst, "f t old\n");
        run_result r = run_zelbo({ "-r", "--temp-dir=" + tmp, src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(dst + "/t"), base);
        EXPECT_TRUE(dir_is_empty(tmp));
    }
    {
        SCOPED_TRACE("--temp-dir on another file system: the file is copied over");
        struct stat here, shm;
        char shm_tmp[] = "/dev/shm/zelbo-e2e-XXXXXX";
        if (stat(d.path.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev
            && mkdtemp(shm_tmp)) {
            write_file(src + "/t", base + "more");
            run_result r = run_zelbo({ "-r", std::string("--temp-dir=") + shm_tmp, src + "/", dst });
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(read_file(dst + "/t"), base + "more");
            EXPECT_TRUE(dir_is_empty(shm_tmp));
            rmdir(shm_tmp);
        }
    }
    {
        SCOPED_TRACE("--inplace");
        std::string changed = base.substr(0, 20000) + "CHANGED" + base.substr(20007, 10000);
        write_file(src + "/t", changed);
        struct stat before, after;
        ASSERT_EQ(stat((dst + "/t").c_str(), &before), 0);
        run_result r = run_zelbo({ "-r", "--inplace", "--no-whole-file", "--stats", src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(dst + "/t"), changed);
        ASSERT_EQ(stat((dst + "/t").c_str(), &after), 0);
        EXPECT_EQ(before.st_ino, after.st_ino) << "written in place";
        EXPECT_GT(summary_number(r.out, "Matched data: "), 25000) << r.out;
        EXPECT_LT(summary_number(r.out, "Literal data: "), 2000) << r.out;
    }
    {
        SCOPED_TRACE("--append keeps what the receiver has");
        write_file(src + "/t", base + "tail");
        write_file(dst + "/t", "OLD" + base.substr(3));
        run_result r = run_zelbo({ "-r", "--append", "--stats", src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(dst + "/t"), "OLD" + base.substr(3) + "tail");
        EXPECT_EQ(summary_number(r.out, "Literal data: "), 4) << r.out;
    }
    {
        SCOPED_TRACE("--append-verify redoes a file whose start differs");
        write_file(src + "/t", base + "tail2");
        run_result r = run_zelbo({ "-r", "-v", "--append-verify", src + "/", dst });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE((r.out + r.err).find("WARNING: t failed verification -- update retained (will try again)."),
            std::string::npos)
            << r.out << r.err;
        EXPECT_EQ(read_file(dst + "/t"), base + "tail2");
    }
}

// Where received files go, by the destination argument and what is there.
TEST(Receiving, DestinationCases)
{
    scratch_dir d;
    std::string rsh = write_corrupting_rsh(d);
    std::string src = d.path + "/src";
    make_tree(src, "f a one\nf b two\nd emptydir\n");
    const struct {
        const char* name;
        std::vector<std::string> sources; // below src
        std::string dest; // below the run's own directory
        std::vector<std::string> opts;
        int code;
        const char* message;
        const char* made; // a file that must then hold "one", or null
    } cases[] = {
        { "file into a directory it creates", { "a" }, "newdir/", { "-v" }, 0, "created directory ",
            "newdir/a" },
        { "file under a new name", { "a" }, "renamed", {}, 0, nullptr, "renamed" },
        { "file into an existing directory", { "a" }, "into", {}, 0, nullptr, "into/a" },
        { "several files create the directory", { "a", "b" }, "several", {}, 0, nullptr, "several/a" },
        { "several files onto a file", { "a", "b" }, "existing", {}, 3,
            "ERROR: destination must be a directory when copying more than 1 file\n", nullptr },
        { "a directory onto a file", { "emptydir" }, "existing", { "-d" }, 3,
            "ERROR: cannot overwrite non-directory with a directory\n", nullptr },
        { "a directory below a missing one", { "a", "b" }, "missing/sub", {}, 11, "mkdir ", nullptr },
        { "dry run creates nothing", { "a", "b" }, "dry/", { "-n", "-v" }, 0, "created directory ", nullptr },
    };
    // A local copy settles the destination in its receiving server, a pull
    // in the client itself.
    for (bool pull : { false, true }) {
        std::string top = d.path + (pull ? "/pull" : "/local");
        make_tree(top, "d into\nf existing x\n");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pull ? " (pull)" : ""));
            std::vector<std::string> args = c.opts;
            if (pull)
                args.insert(args.end(), { "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) });
            for (const auto& s : c.sources)
                args.push_back((pull ? "host:" : "") + src + "/" + s);
            args.push_back(top + "/" + c.dest);
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, c.code) << r.err;
            if (c.message) {
                EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
            }
            if (c.made) {
                EXPECT_EQ(read_file(top + "/" + c.made), "one");
            }
        }
        EXPECT_EQ(read_file(top + "/existing"), "x");
        EXPECT_FALSE(exists(top + "/dry"));
        EXPECT_FALSE(exists(top + "/missing"));
    }
}

// A remote shell joins its words and splits them again at blanks, as a real
// one does; the server's exit status is kept in $STATUS.
std::string write_splitting_rsh(const scratch_dir& d)
{
    std::string rsh = d.path + "/splitting-rsh";
    write_executable(rsh, "#!/bin/sh\nshift\nsh -c \"$*\"\nrc=$?\necho $rc >\"$STATUS\"\nexit $rc\n");
    return rsh;
}

// A destination with a blank reaches a receiving server as two words unless
// -s sends it whole: the server refuses the extra word before anything is
// written, at every protocol, and says how to send the name. A pull keeps
// asking for several names in one remote word.
TEST(Receiving, DestinationSplitByTheRemoteShell)
{
    scratch_dir d;
    std::string rsh = write_splitting_rsh(d), status = d.path + "/status";
    std::string src = d.path + "/src";
    make_tree(src, "f a one\nf b two\n");
    const std::string refusal = "ERROR: unexpected destination word \"x/\" after \"";
    const struct {
        const char* protocol;
        bool protect;
        int code; // the client's; below 31 the peer's code does not travel
    } cases[] = {
        { "31", false, 1 },
        { "30", false, 12 },
        { "29", false, 12 },
        { "20", false, 12 },
        { "31", true, 0 },
        { "29", true, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + (c.protect ? " -s" : ""));
        std::string top = d.path + "/push" + c.protocol + (c.protect ? "s" : "");
        mkdir(top.c_str(), 0755);
        std::vector<std::string> args = { "-r", "--protocol=" + std::string(c.protocol), "-e", rsh,
            "--zelbo-path=" + std::string(zelbo_binary()), src + "/", "host:" + top + "/rd x/" };
        if (c.protect)
            args.insert(args.begin(), "-s");
        run_result r = run_zelbo(args, { "STATUS=" + status }, "", 30);
        EXPECT_EQ(r.code, c.code) << r.err;
        if (c.protect) {
            EXPECT_EQ(read_file(top + "/rd x/a"), "one");
            EXPECT_EQ(read_file(status), "0\n");
        } else {
            EXPECT_NE(r.err.find(refusal + top + "/rd\": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("use -s (--protect-args)"), std::string::npos) << r.err;
            // At 31 the client ends the shell once it hears the code.
            if (c.code != 1) {
                EXPECT_EQ(read_file(status), "1\n");
            }
            EXPECT_FALSE(exists(top + "/rd"));
            EXPECT_FALSE(exists(top + "/x"));
            EXPECT_FALSE(exists(top + "/rd x"));
        }
    }

    // The names as the remote shell reads them, quotes and all.
    write_file(src + "/c d", "three");
    for (const std::string& word : { src + "/a " + src + "/b", "'" + src + "/a' \"" + src + "/c d\"",
             src + "/c\\ d\t" + src + "/b" }) {
        SCOPED_TRACE(word);
        std::string pulled = d.path + "/pulled" + std::to_string(word.size());
        run_result r = run_zelbo({ "-r", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()), "host:" + word,
                                     pulled + "/" },
            { "STATUS=" + status }, "", 30);
        EXPECT_EQ(r.code, 0) << r.err;
        int got = 0;
        for (const char* name : { "a", "b", "c d" })
            got += exists(pulled + "/" + name);
        EXPECT_EQ(got, 2);
    }
}

// The client prints the one summary; on a pull its byte totals are the
// sender's with reading and writing swapped, so a pull reports as received
// what a push of the same file reports as sent.
TEST(Receiving, SummaryOfAPushAndAPull)
{
    scratch_dir d;
    std::string rsh = write_corrupting_rsh(d);
    std::string src = d.path + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    std::string data;
    for (unsigned x = 12345, i = 0; i < 100000; i++) {
        x = x * 1103515245u + 12345u;
        data += (char)(x >> 23);
    }
    write_file(src + "/big", data);
    for (bool pull : { false, true }) {
        SCOPED_TRACE(pull ? "pull" : "push");
        std::string dst = d.path + (pull ? "/pulled" : "/pushed");
        std::string from = (pull ? "host:" : "") + src + "/", to = (pull ? "" : "host:") + dst;
        run_result r = run_zelbo(
            { "-r", "--stats", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()), from, to });
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(read_file(dst + "/big"), data);
        EXPECT_EQ(count_of(r.out, "total size is 100,000  speedup is "), 1u) << r.out;
        long long sent = summary_number(r.out, "Total bytes sent: ");
        long long received = summary_number(r.out, "Total bytes received: ");
        EXPECT_EQ(summary_number(r.out, "\nsent "), sent) << r.out;
        EXPECT_EQ(summary_number(r.out, " bytes  received "), received) << r.out;
        long long data_side = pull ? received : sent, other_side = pull ? sent : received;
        EXPECT_GT(data_side, 100000) << r.out;
        EXPECT_LT(other_side, 5000) << r.out;
    }
}

} // namespace
