// Path helpers: bounded joining, lexical cleaning, confinement below a root,
// the process's record of its current directory, absolute forms, the quoted
// display form of a name, partial-directory paths and the symlink-escape test.
// Paths are bytes separated by "/"; buffers are MAXPATHLEN bytes.
#pragma once

#include <cstddef>

#ifndef MAXPATHLEN
#define MAXPATHLEN 4096
#endif

// clean_path flags
enum {
    CLEAN_KEEP_DOTS = 0x1,
    CLEAN_KEEP_SLASH = 0x2,
    CLEAN_DROP_FINAL_DOT = 0x4,
    CLEAN_RESOLVE_DOTDOT = 0x8,
    CLEAN_REJECT_DOTDOT = 0x10,
};
// sanitize_path flags
enum { SANITIZE_KEEP_DOTS = 0x1 };

extern char current_dir[MAXPATHLEN];
extern unsigned int current_dir_len;
extern unsigned int current_dir_depth;
extern int chdir_skipped;
extern char partial_path_buf[MAXPATHLEN];

size_t join_path(char* dest, size_t size, const char* a, const char* b);
size_t join_strings(char* dest, size_t size, ...);  // texts..., nullptr
int count_path_elements(const char* path);
int clean_path(char* path, int flags);
char* sanitize_path(char* dest, const char* path, const char* root, int depth, int flags);
int change_dir(const char* path, int record_only);
char* normalize_path(char* path, int force_copy, unsigned int* len_ptr);
const char* full_fname(const char* name);
char* partial_dir_path(const char* fname);
int make_or_remove_partial_dir(char* name, int create);
int symlink_escapes_tree(const char* target, const char* link_path);
