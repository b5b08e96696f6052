// Loading the daemon configuration into the parameter blocks
// (settings/params.h): the reader's callbacks, which store each value by its
// row's type, open module sections, and save and restore the global values
// around included files; and the "--dparam" overrides.
//
// How a daemon uses it:
//   1. The listener: load_config_file(name, 1) reads the global section only,
//      then apply_daemon_param_overrides(0).
//   2. Each connection: load_config_file(name, 0) once, with every module;
//      the overrides reach the defaults at the first module section.
//   3. find_module_by_name(), then the module_* getters.
#pragma once

#include "runtime/containers.h"

// The "--dparam" texts (char*, each "name=value"), collected by the option parser.
extern item_list dparam_args;

// 0 on failure, 1 when the whole file was read, 2 when reading stopped at the
// first section header (globals_only).
int load_config_file(const char* fname, int globals_only);
// Stores one value; unknown names and bad values are logged and skipped, so
// it always returns 1.
int apply_config_parameter(const char* name, const char* value);
// 1 to go on reading, 0 to stop.
int begin_config_section(const char* name);
// Applies the "--dparam" texts collected in dparam_args; with
// check_only set it only checks that every name is a known parameter. 0 when a
// name is unknown.
int apply_daemon_param_overrides(int check_only);

// Tests: forgets the saved global blocks and the section being read.
void reset_config_loading();
