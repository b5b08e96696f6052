// Path helpers: bounded joining, lexical cleaning, confinement below a root,
// the process's record of its current directory, absolute forms, the quoted
// display form of a name, partial-directory paths and the symlink-escape test.
// Paths are bytes separated by "/"; buffers are MAXPATHLEN bytes.
//
// current_dir is the program's own record of its working directory: every
// change of directory goes through change_dir, which keeps it absolute and
// cleaned (no "." or ".." elements, no trailing slash), so relative names can
// be shown and made absolute without asking the system.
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

// a, "/" unless a is empty or ends in "/", then b; returns the length the
// whole result needs (compare with size to detect truncation).
size_t join_path(char* dest, size_t size, const char* a, const char* b);
// Concatenation of the texts up to a nullptr; returns the sum of their lengths.
size_t join_strings(char* dest, size_t size, ...);
// Number of elements; a "." element after a slash is not counted.
int count_path_elements(const char* path);
// Lexical cleaning in place under CLEAN_* flags; the new length, -1 for a ".."
// under CLEAN_REJECT_DOTDOT, 0 for a null path. Never looks at the disk.
int clean_path(char* path, int flags);
// Confines path below root (module_dir when null) allowing `depth` leading
// ".." elements. dest may be a buffer of MAXPATHLEN bytes (null when the
// result cannot fit), null (allocated), or path itself (cleaned in place).
char* sanitize_path(char* dest, const char* path, const char* root, int depth, int flags);
// chdir that keeps current_dir; record_only only records. 1, or 0 with errno.
// A null path only fills current_dir on first use.
int change_dir(const char* path, int record_only);
// Absolute, cleaned form: a relative path is joined to current_dir in new
// memory; an absolute one is cleaned in place unless force_copy. Null when too
// long.
char* normalize_path(char* path, int force_copy, unsigned int* len_ptr);
// The quoted display form used in messages; valid until the next call.
const char* full_fname(const char* name);
// partial_dir_path (which names one): transfer/finish.h.
// Creates (create != 0) or removes the directory part of a name returned by
// partial_dir_path; 1 on success or nothing to do, 0 on failure.
int make_or_remove_partial_dir(char* name, int create);
// 1 when a link with this target, at link_path within the transfer, would
// point outside the transferred tree. The test is lexical, so a ".." after an
// ordinary element is unsafe: that element may itself be a link (to "." or
// deeper) that lets the ".." climb further than the text shows.
int symlink_escapes_tree(const char* target, const char* link_path);


// Tests: the next change_dir asks the system for the directory again.
void reset_current_dir();
