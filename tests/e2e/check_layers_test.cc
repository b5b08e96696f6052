// scripts/check-layers on small source trees: it lists each include that
// points from a folder to one above it in the layer order, and only those.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

run_result check_layers(const std::string& src)
{
    return run_program("python3", { std::string(ZELBO_SOURCE_DIR) + "/scripts/check-layers", src });
}

TEST(CheckLayers, ListsOnlyIncludesThatPointUp)
{
    struct {
        const char* tree;
        int code;
        const char* out;
    } cases[] = {
        // Own folder, lower folders, system headers and tests' helpers pass.
        { "f runtime/log.cc #include \"runtime/log.h\"\\n#include \"settings/roles.h\"\\n#include <cstdio>\n"
          "f cli/main.cc #include \"transfer/sender.h\"\\n#include \"settings/stats.h\"\\n#include "
          "\"local.h\"\n",
            0, "" },
        { "f runtime/exit.cc #include \"runtime/exit.h\"\\n#include \"transfer/finish.h\"\n", 1,
            "src/runtime/exit.cc:2: runtime/ includes transfer/finish.h\n" },
        // A header counts as much as a source file; spaces after the hash too.
        { "f settings/stats.h #pragma once\\n#  include \"runtime/log.h\"\n", 1,
            "src/settings/stats.h:2: settings/ includes runtime/log.h\n" },
        { "f filter/match.cc #include \"filelist/flist.h\"\n", 1,
            "src/filter/match.cc:1: filter/ includes filelist/flist.h\n" },
        { "f extra/x.cc #include \"runtime/log.h\"\n", 1, "src/extra/: folder not in the layer list\n" },
    };
    for (const auto& c : cases) {
        scratch_dir d;
        make_tree(d.path + "/src", c.tree);
        run_result r = check_layers(d.path + "/src");
        EXPECT_EQ(r.code, c.code) << c.tree << r.err;
        EXPECT_EQ(r.out, c.out) << c.tree;
    }
}

} // namespace
