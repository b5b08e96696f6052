// The daemon configuration file reader: a character-level reader that knows
// nothing about parameters. It turns a file into calls of a section callback
// (one per "[name]" header) and a parameter callback (one per "name = value"
// line), and follows "&include" and "&merge" directives into further files or
// into every "*.conf" / "*.inc" file of a directory, in byte order.
//
// Text forms: "#" and ";" start comment lines; runs of white space inside a
// name become one blank and blanks around it are dropped; a backslash at the
// end of a line (white space may follow it) continues the line; carriage
// returns in values are dropped, so CRLF files read as LF files; a NUL byte
// ends the input. Lines of any length are read. Every message goes to the
// daemon's log (LOGCODE_LOG_ONLY); a message about a line is followed by one
// that names the file and the line number.
//
// "&include" runs the included file between the internal section names
// "]push", "]reset" (between files of a directory) and "]pop", so the values
// it sets for the global section are undone after it; "&merge" reads as if
// the text stood in place. Includes nest at most CONFIG_INCLUDE_DEPTH deep.
#pragma once

// Returns non-zero to go on reading, 0 to stop (the file then fails).
using config_section_fn = int (*)(const char* name);
// name and value point into a shared buffer, valid during the call only.
using config_param_fn = int (*)(const char* name, const char* value);

constexpr int CONFIG_INCLUDE_DEPTH = 16;

// Reads one file: 0 on failure, 1 when the whole file was read, 2 when
// reading stopped at a section header because section_fn is null (to read
// the global part only).
int pm_process(const char* fname, config_section_fn section_fn, config_param_fn param_fn);

// Where the reader is, for messages of the callbacks: the file being read
// ("" outside a read) and the line the current item began on.
const char* config_file_being_read();
int config_line_being_read();
