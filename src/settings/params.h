// Daemon parameters: the table of every global and module parameter, the
// block of global and default values, one block per module section, and the
// getters through which the rest of the program reads a value.
//
// The configuration reader (daemon/config_params.h) fills the blocks through
// the table; nothing else writes them. A module index of -1 (or out of
// range) gives the global section's value. Text getters never return null:
// they expand "%NAME%" references to environment variables at every call, so
// a value may name a variable the module service sets later. A text a getter
// returned stays valid for the life of the process.
#pragma once

#include <cstddef>

enum : int {
    PARAM_BOOL = 0,
    PARAM_BOOLREV = 1,
    PARAM_CHAR = 2,
    PARAM_INTEGER = 3,
    PARAM_OCTAL = 4,
    PARAM_PATH = 5,
    PARAM_STRING = 6,
    PARAM_ENUM = 7,
};
enum : int {
    PARAM_LOCAL = 0,  // a module parameter (its default lives in the global section)
    PARAM_GLOBAL = 1, // a parameter of the global section only
};

struct param_enum {
    int value;
    const char* name;
};

// One row of the parameter table; offset is the field's place in
// global_vars (PARAM_GLOBAL) or in local_vars (PARAM_LOCAL).
struct param_def {
    const char* label;
    int type;
    int param_class;
    size_t offset;
    const param_enum* enum_list;
    int flags;
};

struct global_vars {
    char* bind_address;   // "address"
    char* motd_file;      // "motd file"
    char* pid_file;       // "pid file"
    char* socket_options; // "socket options"
    int listen_backlog;   // "listen backlog" [5]
    int port;             // "port" [0: 873]
};

// One module's values (and the defaults for modules). Texts first, then
// integers, then booleans (-1 "unset" for "munge symlinks" and "numeric ids").
struct local_vars {
    char* auth_users;
    char* charset;
    char* comment;
    char* dont_compress;
    char* exclude;
    char* exclude_from;
    char* filter;
    char* gid;
    char* hosts_allow;
    char* hosts_deny;
    char* include;
    char* include_from;
    char* incoming_chmod;
    char* lock_file;
    char* log_file;
    char* log_format;
    char* name;
    char* outgoing_chmod;
    char* path;
    char* post_xfer_exec;
    char* pre_xfer_exec;
    char* refuse_options;
    char* secrets_file;
    char* temp_dir;
    char* uid;
    int max_connections;
    int max_verbosity;
    int syslog_facility;
    int timeout;
    int fake_super;
    int forward_lookup;
    int ignore_errors;
    int ignore_nonreadable;
    int list;
    int munge_symlinks;
    int numeric_ids;
    int read_only;
    int reverse_lookup;
    int strict_modes;
    int transfer_logging;
    int use_chroot;
    int write_only;
};
constexpr int LOCAL_TEXT_COUNT = 25; // the char* fields that open local_vars

struct all_vars_block {
    global_vars g;
    local_vars l;
};

constexpr int PARAM_COUNT = 48;
extern const param_def param_table[PARAM_COUNT + 1]; // ends with a null label
extern const param_enum syslog_facility_names[];
// The built-in defaults (texts are constants, never freed).
extern const all_vars_block default_vars;

// The global values and the defaults for modules. Its texts may be shared
// with saved copies and the built-in defaults: they are never freed.
extern all_vars_block all_vars;
// The module sections in file order; each block owns its texts.
extern local_vars* module_sections;
extern int module_sections_count;
extern int module_sections_allocated;

// The field of a row in a block of its class.
void* param_field(const param_def* p, global_vars* g, local_vars* l);

// Case-insensitive comparison that skips white space anywhere in both texts
// (parameter names, section names, boolean words); 0 when equal.
int compare_param_names(const char* a, const char* b);
// The text itself when it holds no "%", else a new heap text with "%%" as
// "%" and each "%NAME%" of a set variable replaced by its value (a reference
// to an unset variable stays). An expansion longer than the text plus 2048
// bytes goes to expand_overflow_callback (settings/callbacks.h).
char* expand_vars(const char* text);

int module_count();
// The index of the last module whose expanded "name" equals name exactly,
// -1 when none.
int find_module_by_name(const char* name);

const char* daemon_bind_address();
const char* daemon_motd_file();
const char* daemon_pid_file();
const char* daemon_socket_options();
int daemon_listen_backlog();
int daemon_port();

const char* module_auth_users(int i);
const char* module_charset(int i);
const char* module_comment(int i);
// Space-separated patterns of names sent without compression.
const char* module_dont_compress(int i);
const char* module_exclude(int i);
const char* module_exclude_from(int i);
const char* module_filter(int i);
const char* module_gid(int i);
const char* module_hosts_allow(int i);
const char* module_hosts_deny(int i);
const char* module_include(int i);
const char* module_include_from(int i);
const char* module_incoming_chmod(int i);
const char* module_lock_file(int i);
const char* module_log_file(int i);
const char* module_log_format(int i);
const char* module_name(int i);
const char* module_outgoing_chmod(int i);
const char* module_path(int i);
const char* module_post_xfer_exec(int i);
const char* module_pre_xfer_exec(int i);
// Option names and wildcard patterns the module refuses.
const char* module_refuse_options(int i);
const char* module_secrets_file(int i);
const char* module_temp_dir(int i);
const char* module_uid(int i);

int module_max_connections(int i);
int module_max_verbosity(int i);
int module_syslog_facility(int i);
int module_timeout(int i);

int module_fake_super(int i);
int module_forward_lookup(int i);
int module_ignore_errors(int i);
int module_ignore_nonreadable(int i);
int module_list(int i);
int module_munge_symlinks(int i);
int module_numeric_ids(int i);
int module_read_only(int i);
int module_reverse_lookup(int i);
int module_strict_modes(int i);
int module_transfer_logging(int i);
int module_use_chroot(int i);
int module_write_only(int i);

// Tests: frees every module block and puts the built-in defaults back.
void reset_daemon_params();
