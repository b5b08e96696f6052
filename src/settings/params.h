// Daemon parameters: global settings and one getter per module parameter.
// A module index of -1 (or out of range) gives the global section's value;
// text getters never return null.
#pragma once

const char* daemon_pid_file();
const char* module_name(int i);
const char* module_log_file(int i);
int module_syslog_facility(int i);
int module_use_chroot(int i);
// The module's "refuse options" text (option names and wildcard patterns).
const char* module_refuse_options(int i);
// The module's "dont compress" patterns (space-separated).
const char* module_dont_compress(int i);
// The module's "write only" setting.
int module_write_only(int i);
