// A pulling client accepts from the sender only the top-level names it asked
// for: a crafted remote shell runs a real sender on other paths than the ones
// requested, and what was not asked for is refused and never created.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace {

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

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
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

// A sender that does not apply the client's rules (here its own include rule
// comes first) cannot deliver what the client's own rules exclude.
TEST(PullCheck, RefusesANameExcludedByTheClientsRules)
{
    scratch_dir d;
    make_tree(d.path + "/src", "f sub/g bad\nf sub/h ok\n");
    std::string rsh = d.path + "/incl-rsh";
    write_file(rsh, "#!/bin/sh\nshift\nprog=$1\nshift\nexec \"$prog\" --include=g \"$@\"\n");
    chmod(rsh.c_str(), 0755);
    for (const char* proto : { "31", "29" }) {
        SCOPED_TRACE(proto);
        std::string dst = d.path + "/dst" + proto;
        run_result r = run_zelbo({ "-a", "--protocol=" + std::string(proto), "--exclude=g", "-e", rsh,
            "--zelbo-path=" + std::string(zelbo_binary()), "host:" + d.path + "/src/", dst });
        EXPECT_EQ(r.code, 23) << r.err;
        EXPECT_NE(r.err.find("refusing unrequested file-list name from sender: sub/g\n"), std::string::npos)
            << r.err;
        EXPECT_FALSE(exists(dst + "/sub/g"));
        EXPECT_EQ(read_file(dst + "/sub/h"), "ok");
    }
}

// Requests the sender honours are all accepted: a directory and a file by
// name, a --relative path with its implied directories, and a word with
// a trailing slash.
TEST(PullCheck, RequestedNamesAreAccepted)
{
    scratch_dir d;
    std::string src = d.path + "/src";
    make_tree(src, "f a.txt one\nf b.txt two\nf c.bin three\nf sub/deep/f four\n");
    std::string rsh = d.path + "/rsh";
    write_file(rsh, "#!/bin/sh\nshift\nexec \"$@\"\n");
    chmod(rsh.c_str(), 0755);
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
}

} // namespace
