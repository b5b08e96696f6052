#include "settings/params.h"

#include <syslog.h>

// Until the configuration file is read every getter gives the built-in default.
const char* daemon_pid_file() { return ""; }
const char* module_name(int) { return ""; }
const char* module_log_file(int) { return ""; }
int module_syslog_facility(int) { return LOG_DAEMON; }
int module_use_chroot(int) { return 1; }
const char* module_dont_compress(int)
{
    return "*.gz *.zip *.z *.rpm *.deb *.iso *.bz2 *.t[gb]z *.7z *.mp[34] *.mov *.avi *.ogg *.jpg *.jpeg *.png "
           "*.lzo *.rzip *.lzma *.rar *.ace *.gpg *.xz *.txz *.lz *.tlz";
}

// Built later with the parameter table: no module refuses anything yet.
const char* module_refuse_options(int) { return ""; }
