// Name order, lookup and cleaning of file lists.
//
// File indexes are positions in sorted lists, so both ends must sort with
// exactly this order. Below protocol 29 it is the bytewise order of the full
// names; from 29 a directory sorts as if its name ended in "/" (it comes right
// before its contents, a directory's files sort before its subdirectories, a
// top-level "." comes first, and a file and a directory of one name differ).
// Cleared entries sort before every active entry; in a sorted list they hold
// skip distances (forward in the depth word, backward in size_low) that
// lookups lengthen as they pass.
#pragma once

#include <cstdint>

struct file_entry;
struct file_list;

int entry_name_compare(const file_entry* a, const file_entry* b);
// The same over pointers to entry pointers (for the system sort).
int entry_ptr_compare(const void* a, const void* b);
// 1 when b's full name, taken as a directory, is a leading path of a's.
int entry_name_has_prefix(const file_entry* a, const file_entry* b);
void sort_entries(file_entry** array, int count);
// Stable merge sort; scratch holds (count + 1) / 2 pointers.
void merge_sort_entries(file_entry** array, int count, file_entry** scratch);
int flist_lookup(file_list* flist, file_entry* sought);
int flist_lookup_any_type(file_list* flist, file_entry* sought);
// Sorts a complete list and removes duplicates (receiving side), strips
// leading slashes (strip set) and prunes empty directories.
void flist_sort_and_dedup(file_list* flist, int strip_root);
