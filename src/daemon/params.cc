#include "daemon/params.h"

#include <syslog.h>

// Until the configuration file is read every getter gives the built-in default.
const char* daemon_pid_file() { return ""; }
const char* module_name(int) { return ""; }
const char* module_log_file(int) { return ""; }
int module_syslog_facility(int) { return LOG_DAEMON; }
int module_use_chroot(int) { return 1; }
