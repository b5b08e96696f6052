// A pulling client accepts from the sender only the top-level names it asked
// for: a crafted remote shell runs a real sender on other paths than the ones
// requested, and what was not asked for is refused and never created.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// Writes an executable shell script into the scratch directory.
std::string write_script(const scratch_dir& d, const std::string& name, const std::string& body)
{
    std::string path = d.path + "/" + name;
    write_file(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

// A remote shell that drops the host argument and replaces the last word (the
// requested source) by the words in `replacement`.
std::string write_substituting_rsh(const scratch_dir& d, const std::string& replacement)
{
    std::string rsh = d.path + "/evil-rsh";
    write_file(rsh,
        "#!/bin/sh\nshift\nn=$#\ni=1\nfor a do\n  if [ $i -eq $n ]; then set -- \"$@\" " + replacement
            + "; else set -- \"$@\" \"$a\"; fi\n  i=$((i+1))\ndone\nshift $n\nexec \"$@\"\n");
    chmod(rsh.c_str(), 0755);
    return rsh;
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

TEST(PullCheck, RefusesATopLevelNameThatWasNotRequested)
{
    scratch_dir d;
    make_tree(d.path + "/asked/src", "f a wanted\n");
    make_tree(d.path + "/evil", "f src/a wanted\nf planted bad\nd plantdir\nf plantdir/x bad\n");
    std::string rsh = write_substituting_rsh(
        d, d.path + "/evil/src " + d.path + "/evil/planted " + d.path + "/evil/plantdir");
    for (const char* proto : { "31", "29" }) {
        SCOPED_TRACE(proto);
        std::string dst = d.path + "/dst" + proto;
        run_result r = run_zelbo({ "-a", "--protocol=" + std::string(proto), "-e", rsh,
            "--zelbo-path=" + std::string(zelbo_binary()), "host:" + d.path + "/asked/src", dst });
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_NE(r.err.find("refusing unrequested file-list name from sender: planted\n"), std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(dst + "/planted"));
        EXPECT_FALSE(exists(dst + "/plantdir"));
        EXPECT_EQ(read_file(dst + "/src/a"), "wanted");
    }
}

// A pull of a named directory with --delete deletes only inside that
// directory. A sender that sends the contents of a directory in its place
// (the transfer root ".") would make the whole destination subject to
// deletion: it is refused, also when errors are ignored.
TEST(PullCheck, RefusesTheTransferRootForANamedPath)
{
    scratch_dir d;
    make_tree(d.path + "/asked/d", "f a wanted\n");
    make_tree(d.path + "/evil", "f a wanted\n");
    std::string rsh = write_substituting_rsh(d, d.path + "/evil/");
    int n = 0;
    for (bool ignore_errors : { false, true })
        for (const char* proto : { "31", "29" }) {
            SCOPED_TRACE(std::string(ignore_errors ? "ignoring errors " : "") + proto);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            make_tree(dst, "f precious keep\nf d/old keep\n");
            std::vector<std::string> args = { "-r", "--delete", "--protocol=" + std::string(proto), "-e", rsh,
                "--zelbo-path=" + std::string(zelbo_binary()), "host:" + d.path + "/asked/d", dst };
            if (ignore_errors)
                args.insert(args.begin(), "--ignore-errors");
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, 23) << r.err;
            EXPECT_NE(r.err.find("refusing unrequested file-list name from sender: .\n"), std::string::npos)
                << r.err;
            EXPECT_EQ(names_below(dst), "d d/old precious");
        }
}

// A relative pull of a/b with --delete deletes only inside a/b. A sender
// that sends the directory above it, a, with its contents, or as a missing
// argument (--delete-missing-args), would delete a's other entries: a
// directory only on the way to a requested path is never a directory to
// delete in or a missing name to delete.
TEST(PullCheck, ADirectoryAboveARelativeRequestIsNotDeletedIn)
{
    scratch_dir d;
    make_tree(d.path + "/src", "f a/b/f new\n");
    ASSERT_EQ(mkdir((d.path + "/none").c_str(), 0755), 0);
    const struct {
        const char* sent; // what the sender is given instead of a/b
        const char* option;
        int code;
        const char* left;
    } cases[] = {
        { "/src/./a", "--delete", 0, "a a/b a/b/f a/other a/other/keep" },
        { "/none/./a", "--delete-missing-args", 23, "a a/b a/b/old a/other a/other/keep" },
    };
    int n = 0;
    for (const auto& c : cases)
        for (const char* proto : { "31", "29" }) {
            SCOPED_TRACE(std::string(c.sent) + " " + proto);
            std::string rsh = write_substituting_rsh(d, d.path + c.sent);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            make_tree(dst, "f a/b/old keep\nf a/other/keep keep\n");
            run_result r = run_zelbo({ "-rR", "--delete", c.option, "--protocol=" + std::string(proto), "-e",
                rsh, "--zelbo-path=" + std::string(zelbo_binary()), "host:" + d.path + "/src/./a/b", dst });
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(names_below(dst), c.left);
        }
}

// A sender that does not apply the client's rules (here its own include rule
// comes first) cannot deliver what the client's own rules exclude, also when
// the rule is one for the sending side only (the client hands it over).
TEST(PullCheck, RefusesANameExcludedByTheClientsRules)
{
    scratch_dir d;
    make_tree(d.path + "/src", "f sub/g bad\nf sub/h ok\n");
    std::string rsh = d.path + "/incl-rsh";
    write_file(rsh, "#!/bin/sh\nshift\nprog=$1\nshift\nexec \"$prog\" --include=g \"$@\"\n");
    chmod(rsh.c_str(), 0755);
    int n = 0;
    for (const char* rule : { "--exclude=g", "--filter=H g", "--filter=-s g" })
        for (const char* proto : { "31", "29" }) {
            SCOPED_TRACE(std::string(rule) + " " + proto);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            run_result r = run_zelbo({ "-a", "--protocol=" + std::string(proto), rule, "-e", rsh,
                "--zelbo-path=" + std::string(zelbo_binary()), "host:" + d.path + "/src/", dst });
            EXPECT_EQ(r.code, 23) << r.err;
            // Said once, though with incremental lists both receiving processes read sub's list.
            EXPECT_EQ(count_of(r.err, "refusing unrequested file-list name from sender: sub/g\n"), 1u)
                << r.err;
            EXPECT_FALSE(exists(dst + "/sub/g"));
            EXPECT_EQ(read_file(dst + "/sub/h"), "ok");
        }
}

// Under --relative the sender sends the directories above a requested path
// itself, and with incremental lists each of them gets a list of its own. A
// sender given the top directory in place of the requested path fills those
// lists with names never asked for; only what lies along the requested path
// is accepted, in one list or many.
TEST(PullCheck, RefusesUnrequestedNamesInTheListsOfImpliedDirectories)
{
    scratch_dir d;
    make_tree(d.path + "/src",
        "f a/b/c/f wanted\nf a/b/c/deep/g wanted\nf a/b/other/x bad\nf a/evil/y bad\nf a/top bad\n"
        "f a/b/cc bad\n");
    std::string rsh = write_substituting_rsh(d, d.path + "/src/./a");
    const std::vector<std::string> runs[]
        = { { "--protocol=31" }, { "--protocol=29" }, { "--protocol=31", "--no-inc-recursive" } };
    int n = 0;
    for (const auto& options : runs) {
        SCOPED_TRACE(options.back());
        std::string dst = d.path + "/dst" + std::to_string(n++);
        std::vector<std::string> args
            = { "-a", "-R", "-e", rsh, "--zelbo-path=" + std::string(zelbo_binary()) };
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), { "host:" + d.path + "/src/./a/b/c", dst });
        run_result r = run_zelbo(args);
        EXPECT_EQ(r.code, 23) << r.err;
        for (const char* name : { "a/top", "a/evil", "a/b/other", "a/b/cc" })
            EXPECT_EQ(count_of(r.err,
                          "refusing unrequested file-list name from sender: " + std::string(name) + "\n"),
                1u)
                << name << "\n"
                << r.err;
        EXPECT_EQ(names_below(dst), "a a/b a/b/c a/b/c/deep a/b/c/deep/g a/b/c/f");
    }
}

// Requests the sender honours are all accepted: a directory and a file by
// name, a --relative path with its implied directories, a word with a
// trailing slash, and names that rules on the whole path let through.
TEST(PullCheck, RequestedNamesAreAccepted)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a.txt one\nf b.txt two\nf c.bin three\nf sub/deep/f four\n");
    std::string rsh = write_script(d, "rsh", "shift\nexec \"$@\"\n");
    std::string path_opt = "--zelbo-path=" + std::string(zelbo_binary());

    run_result r
        = run_zelbo({ "-a", "-R", "-e", rsh, path_opt, "host:" + src + "/./sub/deep", d.path + "/rel" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(d.path + "/rel/sub/deep/f"), "four");

    r = run_zelbo(
        { "-a", "-e", rsh, path_opt, "host:" + src + "/sub", "host:" + src + "/a.txt", d.path + "/two" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(d.path + "/two/sub/deep/f"), "four");
    EXPECT_EQ(read_file(d.path + "/two/a.txt"), "one");

    r = run_zelbo({ "-a", "--exclude=c.bin", "-e", rsh, path_opt, "host:" + src + "/", d.path + "/all" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(d.path + "/all/sub/deep/f"), "four");
    EXPECT_FALSE(exists(d.path + "/all/c.bin"));

    // A rule on the whole path matches the sender's own directory.
    r = run_zelbo({ "-a", "--filter=+/ " + src + "/a.*", "--filter=-/ " + src + "/sub", "--exclude=*.txt", "-e",
        rsh, path_opt, "host:" + src + "/", d.path + "/whole" });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(names_below(d.path + "/whole"), "a.txt c.bin");
}

// Honest --relative pulls keep every name they ask for: absolute paths, a
// "/./" split (also with "." elements and repeated slashes after it), and
// several words, sharing leading directories or not. With incremental lists
// the sender lists each implied directory once, whichever path it implied
// last.
TEST(PullCheck, RelativePullsAreAccepted)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a/b/c/f one\nf a/b/cd/g two\nf a/b/h three\nf a/x/w four\nf y/z five\n");
    std::string rsh = write_script(d, "rsh", "shift\nexec \"$@\"\n");
    std::string abs = src.substr(1);
    std::string abs_dirs;
    for (size_t at = abs.find('/'); at != std::string::npos; at = abs.find('/', at + 1))
        abs_dirs += abs.substr(0, at) + " ";
    abs_dirs += abs;
    const struct {
        std::vector<std::string> words;
        std::string tree;
    } cases[] = {
        { { src + "/./a/b/c" }, "a a/b a/b/c a/b/c/f" },
        { { src + "/.//a//./b/c" }, "a a/b a/b/c a/b/c/f" },
        { { src + "/./a/./b/c" }, "a a/b a/b/c a/b/c/f" },
        { { src + "/./a/b/c", src + "/./a/b/cd", src + "/./a/x" },
            "a a/b a/b/c a/b/c/f a/b/cd a/b/cd/g a/x a/x/w" },
        { { src + "/./a/b/c", src + "/./a/b/h" }, "a a/b a/b/c a/b/c/f a/b/h" },
        { { src + "/././a/b/h" }, "a a/b a/b/h" },
        { { src + "/./a/b/c", src + "/./y/z" }, "a a/b a/b/c a/b/c/f y y/z" },
        { { src + "/./a/b/c/f", src + "/./a/x/w" }, "a a/b a/b/c a/b/c/f a/x a/x/w" },
        { { src + "/a/b/c", src + "/a/x" },
            abs_dirs + " " + abs + "/a " + abs + "/a/b " + abs + "/a/b/c " + abs + "/a/b/c/f " + abs + "/a/x "
                + abs + "/a/x/w" },
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const char* proto : { "31", "29" }) {
            SCOPED_TRACE(c.words[0] + " " + proto);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            std::vector<std::string> args = { "-a", "-R", "--protocol=" + std::string(proto), "-e", rsh,
                "--zelbo-path=" + std::string(zelbo_binary()) };
            for (const std::string& w : c.words)
                args.push_back("host:" + w);
            args.push_back(dst);
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(names_below(dst), c.tree);
        }
    }
}

// With a local --files-from list the sender may send the listed names, the
// directories above them, the entries of a "dir/" entry and, with
// --recursive, whatever lies below a listed name. A sender given other
// options than the client's (more recursion, no relative names) sends more
// or other names, and those are refused.
TEST(PullCheck, LocalFilesFromListBoundsWhatTheSenderMaySend)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a/b/f one\nf c/g two\nf c/deep/x three\nf d/h four\nf top five\nf other six\n");
    std::string list = d.path + "/list";
    write_file(list, "a/b/f\nc/\nd\ntop\n");
    std::string honest = write_script(d, "rsh", "shift\nexec \"$@\"\n");
    // Runs the sender with one more option after its own option words.
    auto lying = [&](const std::string& option) {
        return write_script(d, "lie" + option,
            "shift\nprog=$1 a=$2 b=$3 c=$4\nshift 4\nexec \"$prog\" \"$a\" \"$b\" \"$c\" " + option
                + " \"$@\"\n");
    };
    const std::string base = "a a/b a/b/f c c/deep c/g d top";
    struct {
        std::string rsh;
        std::vector<std::string> options;
        int code;
        std::string tree; // names_below the destination
        std::vector<std::string> refused;
    } cases[] = {
        { honest, {}, 0, base, {} },
        { honest, { "-r" }, 0, "a a/b a/b/f c c/deep c/deep/x c/g d d/h top", {} },
        { honest, { "--no-relative" }, 0, "d deep f g top", {} },
        { lying("-r"), {}, 23, base, { "c/deep/x", "d/h" } },
        { lying("--no-relative"), {}, 23, "d top", { "f", "g", "deep" } },
    };
    int n = 0;
    for (const auto& c : cases) {
        for (const char* proto : { "31", "29" }) {
            SCOPED_TRACE(c.rsh + " " + (c.options.empty() ? "" : c.options[0]) + " " + proto);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            std::vector<std::string> args = { "-a", "--protocol=" + std::string(proto),
                "--files-from=" + list, "-e", c.rsh, "--zelbo-path=" + std::string(zelbo_binary()) };
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back("host:" + src + "/");
            args.push_back(dst);
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(names_below(dst), c.tree);
            for (const std::string& name : c.refused)
                EXPECT_EQ(
                    count_of(r.err, "refusing unrequested file-list name from sender: " + name + "\n"), 1u)
                    << r.err;
        }
    }
}

// A --relative name beginning "./" makes the sender send the transfer root
// as an implied directory, for a source word and for a local files-from line
// alike: it is accepted, but never as a directory whose contents were asked
// for, so --delete leaves the destination's other entries alone, also when a
// sender sends the root's whole contents in its place.
TEST(PullCheck, ALeadingDotNameBringsTheRootOnlyAsAnImpliedDirectory)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f top one\nf other two\n");
    std::string list = d.path + "/list";
    write_file(list, "./top\n");
    std::string honest = write_script(d, "rsh", "shift\nexec \"$@\"\n");
    std::string root = write_substituting_rsh(d, src + "/./");
    const struct {
        std::string rsh;
        bool files_from;
        int code;
    } cases[] = {
        { honest, false, 0 },
        { honest, true, 0 },
        { root, false, 23 },
    };
    int n = 0;
    for (const auto& c : cases)
        for (const char* proto : { "31", "29" }) {
            SCOPED_TRACE(c.rsh + (c.files_from ? " files-from " : " ") + proto);
            std::string dst = d.path + "/dst" + std::to_string(n++);
            make_tree(dst, "f precious keep\n");
            std::vector<std::string> args = { "-rR", "--delete", "--protocol=" + std::string(proto), "-e", c.rsh,
                "--zelbo-path=" + std::string(zelbo_binary()) };
            if (c.files_from)
                args.insert(args.end(), { "--files-from=" + list, "host:" + src + "/" });
            else
                args.push_back("host:" + src + "/././top");
            args.push_back(dst);
            run_result r = run_zelbo(args);
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(count_of(r.err, "refusing unrequested file-list name from sender: .\n"), 0u) << r.err;
            EXPECT_EQ(names_below(dst), "precious top");
        }
}

} // namespace
