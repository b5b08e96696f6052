// Shared by the command-line tests: parsing a command line the way start-up
// does, inside a forked child.
#pragma once

#include <string>
#include <vector>

#include "cli/startup.h"

// Resets every global and parses "zelbo ARGS..." (ZELBO_PROTECT_ARGS unset);
// a parse failure is reported and ends the child with exit code 1. Then the
// words left are classified into *ca.
void parse_and_classify(const std::vector<std::string>& args, client_args* ca);
