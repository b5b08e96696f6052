// The program's help texts: the version banner (--version, and the head of
// both usage texts), the client usage text (--help, a lone -h, and usage
// errors) and the daemon usage text (--daemon --help). Each is written line by
// line with log_printf at the given log code: LOGCODE_INFO for help the user
// asked for (standard output), LOGCODE_ERROR for usage after an error.
//
// In the option listing the help text starts in column 29: the letter part
// (" -x, " or five blanks) and the long option fill 29 characters, or the
// option is followed by a single blank when it is longer.
#pragma once

// One line of the client option listing. A row without a long name is a
// letter-only line whose text is complete in `help`.
struct usage_row {
    char letter; // 0 when the option has no letter
    const char* name; // long name without dashes
    const char* arg; // argument name after "=", or null
    const char* help;
};

extern const usage_row client_usage_rows[]; // ends with a row of all nulls

void print_version_banner(int code);
void print_usage(int code);
void print_daemon_usage(int code);
