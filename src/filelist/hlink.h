// Hard-link tables: (device, inode) -> a 32-bit number, shared by the list
// writer (first member's index + 1) and, below protocol 30, the list reader
// (group number + 1). A node value of 0 means the node is new. The grouping of
// received lists and the generator's linking build on these tables.
#pragma once

#include <cstdint>

// Creates the tables the role and protocol need (first list only).
void create_hlink_tables();
// The 32-bit value of the node of (dev, ino), created when absent. dev + 1
// and ino must not be 0 (the table refuses key 0); callers check first.
uint32_t* find_dev_ino_node(int64_t dev, int64_t ino);
void free_dev_ino_tables();
