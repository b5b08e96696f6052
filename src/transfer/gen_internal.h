// What the generator's two source files share: the per-entry helpers and the
// state kept between entries. Not for other modules.
#pragma once

#include <cstdint>

#include "settings/option_settings.h"

struct file_entry;
struct file_list;
struct stat_holder;

extern const char* last_parent_dir; // directory part of the previous entry ("" unknown)
extern file_list* fuzzy_dir_lists[MAX_BASIS_DIRS + 1];
extern int fuzzy_lists_stale;
extern int generator_out_fd; // the stream toward the sender while generate_files runs, else -1

// Set by gen_regular_file when a hard-linked member without a basis was left
// for a later member of its group to carry (it then waits in that member's
// chain).
extern bool hlink_deferred;
// For a hard-linked entry, generates its group's next member instead.
void follow_on(file_entry* file, int itemizing, int code, int f_out);
// Tells the sender the file is finished (MSG_FILE_DONE) when
// --remove-source-files is when_rsf (0: any non-zero value) and it is not a
// dry run.
void report_done(int ndx, int when_rsf);
// The name messages show: the entry's own full name with a single-file
// destination, else fname.
const char* shown_name(const char* fname, const file_entry* file);
void free_fuzzy_lists();
// The regular-file part of recv_generator, after the common steps.
void gen_regular_file(char* fname, file_entry* file, int ndx, int itemizing, int code, int f_out,
    stat_holder* sxp, int statret, int stat_errno, uint16_t del_opts);
