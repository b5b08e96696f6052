/*
 * Points log_file at a file in a per-test scratch directory and reads it back as plain messages;
 * log_file borrows log_path's buffer, so log_path must stay unchanged until TearDown clears the
 * pointer.
 */
#include "daemon/daemon_test_util.h"

#include "runtime/log.h"
#include "settings/option_settings.h"

void daemon_log_test::SetUp()
{
    scratch_cwd_test::SetUp();
    log_path = top + "/daemon.log";
    log_file = const_cast<char*>(log_path.c_str());
}

void daemon_log_test::TearDown()
{
    reset_logging_state();
    log_file = nullptr;
    scratch_cwd_test::TearDown();
}

std::string daemon_log_test::log_text()
{
    if (logfile_fp)
        fflush(logfile_fp);
    std::string log = read_file(log_path);
    if (log == "<missing>")
        return "";
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        size_t end = nl == std::string::npos ? log.size() : nl + 1;
        std::string line = log.substr(pos, end - pos);
        // "2026/01/02 03:04:05 [123] "
        bool stamped = line.size() > 21 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':'
            && line[16] == ':' && line[19] == ' ' && line[20] == '[';
        // In the sample the "[" is at 20, the digits at 21 to 23 and "] " at 24, so the text from
        // 26 on is kept.
        size_t close = stamped ? line.find("] ", 21) : std::string::npos;
        if (close != std::string::npos && line.find_first_not_of("0123456789", 21) == close)
            line = line.substr(close + 2);
        out += line;
        pos = end;
    }
    return out;
}
