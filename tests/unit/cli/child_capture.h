// Test helper: runs a function in a forked child with standard output and
// standard error on pipes, and hands back both texts and the exit status.
// Behaviour that ends the process (help texts, usage errors) is tested here.
#pragma once

#include <functional>
#include <string>

namespace cli_capture {

struct child_result {
    int exit_code; // exit status, or -1 when the child did not exit normally
    std::string out; // standard output
    std::string err; // standard error
};

// Runs fn in a child; a child that returns from fn exits with `fallthrough`.
child_result run_in_child(const std::function<void()>& fn, int fallthrough = 99);

} // namespace cli_capture

using cli_capture::child_result;
using cli_capture::run_in_child;
