// Helpers of the daemon tests: a scratch directory with a log file that
// catches the daemon's log-only messages, and reading those messages back
// without their time and process prefix.
#pragma once

#include <string>

#include "support/unit_support.h"

class daemon_log_test : public scratch_cwd_test {
protected:
    std::string log_path;
    void SetUp() override;
    void TearDown() override;
    // The log's lines without the "%Y/%m/%d %H:%M:%S [pid] " prefix.
    std::string log_text();
};
