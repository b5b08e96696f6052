// Shared helpers for the unit tests: running code that ends the process in a
// forked child with its output captured, small file helpers, and a reset of
// every global family so each case starts from a fresh process's state.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>

struct child_result {
    std::string out;
    std::string err;
    int exit_status;  // exit code, or 1000 + signal number
    pid_t pid;
};

// Runs fn in a forked child with stdout and stderr on pipes. fn is usually
// expected to end the process; a child that returns ends with return_status.
child_result run_in_child(const std::function<void()>& fn, int return_status = 0);

std::string read_file(const std::string& path);  // "<missing>" when it cannot be opened
void write_file(const std::string& path, const std::string& data, mode_t mode = 0644);
bool exists(const std::string& path);             // lstat succeeds
void remove_tree(const std::string& path);        // like rm -rf, never follows links

struct file_entry;
struct file_list;
// Appends an entry to a list that keeps no separate sorted order and makes
// every entry active (low..high) and counted in flist_entries_total.
void append_unsorted_entry(file_list* list, file_entry* e);
// A new entry `name` (in `dir_name`, or at the top) appended to the list as
// above (a size below 4 GiB); room for every extra word the layout has
// (setup_entry_layout first).
file_entry* append_test_entry(
    file_list* list, const char* dir_name, const char* name, mode_t mode, int64_t size);

// Resets the exit, logging, option, role, protocol and module state, the
// guarded layer, the recorded current directory, the busy-rename counter and
// time-setting step, the info/debug levels and run totals.
void reset_all_globals();

// A test that runs inside a fresh temporary directory (`top`) with every
// global reset; the directory is removed and the old one restored afterwards.
class scratch_cwd_test : public ::testing::Test {
protected:
    std::string top;
    int saved_cwd = -1;
    void SetUp() override;
    void TearDown() override;
};
