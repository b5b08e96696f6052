// Helpers shared by the filter tests: a clean filter state, a compact text
// form of a rule list, temporary trees, and runs in a forked child for cases
// that end the process.
#pragma once

#include <functional>
#include <string>

#include "filter/filter.h"

namespace filter_test {

// Every filter, option, role and debug setting back to a fresh process's.
void fresh_filter_state();

// "prefix pattern[/]" per rule from head, joined with "|".
std::string describe(const filter_list* list);

// Parses `text` into a new empty list that the caller frees with
// clear_rule_list.
std::string parse_and_describe(const char* text, uint32_t tmpl, int options);

struct child_result {
    int exit_code; // 200 when fn returned, 1000 + signal when killed
    std::string out;
    std::string err;
};
child_result run_in_child(const std::function<void()>& fn);

// A new empty directory under the system's temporary directory.
std::string make_temp_dir();
void write_file(const std::string& path, const std::string& content);
void make_dir(const std::string& path);

} // namespace filter_test
