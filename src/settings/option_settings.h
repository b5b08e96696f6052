// Option settings: one global per option or derived setting, read by every
// module. Defaults are those of a fresh process; reset_option_settings() puts
// every one of them back, so tests can parse option lists as tables.
//
// Tri-state settings hold -1 for "not given" (whole_file, relative_paths,
// protect_args, blocking_io, transfer_dirs). Counting options hold their
// count. max_size/min_size are 64-bit with -1 for no limit; max_delete holds
// INT32_MIN for no limit; compress_level holds -42 when no level was given.
#pragma once

#include <cstdint>
#include <sys/types.h>

// Path buffers hold MAXPATHLEN bytes (the same value runtime/paths.h uses).
#ifndef MAXPATHLEN
#define MAXPATHLEN 4096
#endif

constexpr int MAX_BASIS_DIRS = 20;

// preserve_times bits (after parsing)
enum { PRESERVE_FILE_TIMES = 1, PRESERVE_DIR_TIMES = 2, PRESERVE_LINK_TIMES = 4 };

// output and verbosity
extern int verbose;             // [0] count of -v
extern int quiet;               // [0] count of -q
extern int itemize_count;       // [0] count of -i
extern int human_readable;      // [1]
extern int do_stats;            // [0]
extern int do_progress;         // [0]
extern int show_motd;           // [1]
extern int eight_bit_output;    // [0]
extern int msgs2stderr;         // [0] (declared in log.h as well)
extern char* log_file;          // [null]
extern char* log_file_format;   // [null]
extern char* out_format;        // [null]
extern char* outbuf_mode;       // [null]
// Derived from out_format / log_file_format while options are checked.
extern int out_format_has_i;          // [0] 0 no "%i", else the itemize level
extern int out_format_has_o_or_i;     // [0]
extern int log_file_format_has_i;     // [0]
extern int log_file_format_has_o_or_i;// [0]
extern int log_item_early;            // [0] item lines are printed before the transfer

// what is transferred
extern int dry_run;             // [0]
extern int list_only;           // [0] bit 2 given, bit 1 implied
extern int recursive;           // [0] 1 implied by -a, 2 given
extern int allow_inc_recursive; // [1]
extern int transfer_dirs;       // [-1]
extern int relative_paths;      // [-1]
extern int implied_dirs;        // [1]
extern int transfer_data;       // [1] 0 with dry run
extern int preserve_perms;      // [0]
extern int preserve_executability; // [0]
extern int preserve_acls;       // [0]
extern int preserve_xattrs;     // [0]
extern int preserve_times;      // [0] PRESERVE_* bits after parsing
extern int omit_dir_times;      // [0]
extern int omit_link_times;     // [0]
extern int modify_window;       // [0]
extern int modify_window_set;   // [0]
extern int am_root;             // [0] set by main: 1 root, 2 --super, -1 --fake-super
extern int preserve_owner;      // [0]
extern int preserve_group;      // [0]
extern int preserve_devices;    // [0]
extern int preserve_specials;   // [0]
extern int preserve_links;      // [0]
extern int copy_links;          // [0]
extern int copy_unsafe_links;   // [0]
extern int safe_links;          // [0]
extern int munge_links;         // [0]
extern int copy_dirlinks;       // [0]
extern int keep_dirlinks;       // [0]
extern int preserve_hard_links; // [0]
extern int ignore_times;        // [0]
extern int size_only;           // [0]
extern int one_file_system;     // [0]
extern int update_only;         // [0]
extern int ignore_non_existing; // [0]
extern int ignore_existing;     // [0]
extern int64_t max_size;        // [-1]
extern int64_t min_size;        // [-1]
extern char* max_size_arg;      // [null]
extern char* min_size_arg;      // [null]
extern int sparse_files;        // [0]
extern int preallocate_files;   // [0]
extern int inplace;             // [0]
extern int append_mode;         // [0] 1 append, 2 append with verification
extern int whole_file;          // [-1]
extern int compare_by_checksum; // [0]
extern long block_size;         // [0] automatic
extern int fuzzy_basis;         // [0]
extern int numeric_ids;         // [0]
extern char* usermap;           // [null]
extern char* groupmap;          // [null]

// deletion
extern int delete_mode;         // [0]
extern int delete_during;       // [0] 1 during, 2 delayed
extern int delete_before;       // [0]
extern int delete_after;        // [0]
extern int delete_excluded;     // [0]
extern int missing_args;        // [0] bit 1 ignore, bit 2 delete
extern int remove_source_files; // [0]
extern int force_delete;        // [0]
extern int ignore_errors;       // [0]
extern int max_delete;          // [INT32_MIN] no limit

// filters
extern int cvs_exclude;         // [0]

// basis directories
extern int compare_dest;        // [0]
extern int copy_dest;           // [0]
extern int link_dest;           // [0]
extern char* basis_dir[MAX_BASIS_DIRS + 1];
extern int basis_dir_cnt;       // [0]
extern const char* alt_dest_opt;// [null]

// compression
extern int compress_mode;       // [0] 0 off, 1 shared history, 2 without
extern int compress_level;      // [-42]
extern char* skip_compress;     // [null]

// partial files, backups, temp files
extern int keep_partial;        // [0]
extern char* partial_dir;       // [null]
extern int delay_updates;       // [0]
extern int prune_empty_dirs;    // [0]
extern int make_backups;        // [0]
extern char* backup_dir;        // [null]
extern char* backup_suffix;     // [null]
extern char* temp_dir;          // [null]
extern int backup_suffix_len;   // [0]
extern int backup_dir_len;      // [0] with its final "/"; -1 when "." was given
extern int backup_dir_room;     // [MAXPATHLEN] room after the backup-dir prefix
extern char backup_path_buf[MAXPATHLEN]; // starts with backup_dir and "/"
extern char default_partial_dir[]; // ".~tmp~", the directory of --delay-updates

// batch files and name lists
extern char* batch_name;        // [null]
extern int read_batch;          // [0]
extern int write_batch;         // [0] 1 write, -1 only write
extern char* files_from;        // [null]
extern char* files_from_host;   // [null] host of a remote list; "" on a server reading it from the client
extern int files_from_fd;       // [-1]
extern int from0;               // [0]

// connection and remote side
extern int protect_args;        // [-1]
extern int io_timeout;          // [0]
extern int connect_timeout;     // [0]
extern char* shell_cmd;         // [null]
extern const char* remote_program; // ["zelbo"]
extern int preferred_family;    // [AF_INET]
extern int use_qsort;           // [0]
extern char* bind_address;      // [null]
extern int tcp_port;            // [0]
extern char* sockopts;          // [null]
extern char* password_file;     // [null]
extern int blocking_io;         // [-1]
extern char* bwlimit_arg;       // [null]
extern int bwlimit;             // [0] KiB per second
extern int throttle_write_max;  // [0] largest single write while throttling
extern char** remote_options;   // [null] slot 0 "ARG0", words, null
extern int remote_option_cnt;   // [0]
extern int checksum_seed;       // [0]

// daemon-table settings
extern char* config_file;       // [null]
extern int daemon_bwlimit;      // [0]
extern int no_detach;           // [0]
extern int daemon_opt;          // [0]

// parser state
extern int parsing_options;     // [1] 0 once a parse has finished

void reset_option_settings();
