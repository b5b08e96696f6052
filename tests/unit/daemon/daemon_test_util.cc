#include "daemon/daemon_test_util.h"

#include <regex>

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
    static const std::regex prefix("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \\[\\d+\\] ");
    std::string out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t nl = log.find('\n', pos);
        size_t end = nl == std::string::npos ? log.size() : nl + 1;
        std::string line = log.substr(pos, end - pos);
        std::smatch m;
        if (std::regex_search(line, m, prefix, std::regex_constants::match_continuous))
            line = line.substr(m.length(0));
        out += line;
        pos = end;
    }
    return out;
}
