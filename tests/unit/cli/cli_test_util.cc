/*
 * Turns a word list into classified client arguments: it resets the globals and the parser,
 * parses, then classifies what is left. Callers need a child process, since a failed parse ends
 * it.
 */
#include "cli_test_util.h"

#include <cstdlib>
#include <cstring>

#include "cli/options.h"
#include "runtime/exit.h"
#include "support/unit_support.h"

void parse_and_classify(const std::vector<std::string>& args, client_args* ca)
{
    reset_all_globals();
    reset_option_parser();
    unsetenv("ZELBO_PROTECT_ARGS");
    std::vector<const char*> v = { "zelbo" };
    for (auto& a : args)
        v.push_back(strdup(a.c_str()));
    v.push_back(nullptr);
    int argc = (int)v.size() - 1;
    const char** argv = v.data();
    if (!parse_arguments(&argc, &argv)) {
        report_option_error();
        exit_cleanup(EXIT_USAGE);
    }
    classify_client_args(argc, (char**)argv, ca);
}
