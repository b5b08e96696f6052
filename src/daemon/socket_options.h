// Socket options by name, as "--sockopts" and the daemon's "socket options"
// give them: "NAME[=NUMBER]" tokens separated by spaces, tabs or commas.
#pragma once

enum socket_option_kind { SOCKOPT_BOOL, SOCKOPT_INT, SOCKOPT_ON };

struct socket_option_def {
    const char* name; // null ends the table
    int level;
    int option;
    int value; // the fixed value of an SOCKOPT_ON row
    socket_option_kind kind;
};

extern const socket_option_def socket_options[];

// Sets every option the text names on socket s; each unknown name, misused
// value or failed setsockopt is logged and the next token is still applied.
// A null or empty text does nothing.
void set_socket_options(int s, const char* options);
