// State of the daemon module being served (set by the module service, read
// everywhere). Outside a daemon module_id is -1.
#pragma once

struct filter_list;

extern int module_id;              // [-1]
extern char* auth_user;            // [null]
extern int read_only;              // [0] the module is read-only (a guard of the file-system layer)
extern char* module_dir;           // [null]
extern unsigned int module_dir_len;// [0]
extern char* module_full_path;     // [null]
extern int sanitize_paths;         // [0] received paths are confined below the module

void reset_module_state();
