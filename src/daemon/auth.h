// Daemon logins, the client's half: the answer to a daemon's challenge, the
// password sources, and the Base64 encoder that the proxy authorisation uses
// too.
//
// A daemon that wants a login sends a one-time challenge; the client answers
// with "USER RESPONSE\n", the response being the digest of the password
// followed by the challenge (MD5 from protocol 30, MD4 with four zero seed
// bytes first below it) in Base64 without padding. The password never
// travels and is wiped from memory once the answer is sent.
//
// Password sources, first found wins: "--password-file" ("-" reads standard
// input), ZELBO_PASSWORD, a prompt on the terminal.
#pragma once

#include <cstddef>

// Characters of a digest in Base64 without padding.
constexpr int AUTH_DIGEST_TEXT_LEN = 22;
// Longest password read from a file or standard input.
constexpr size_t PASSWORD_FILE_MAX = 511;
// Room of the prompt's line buffer (one less for the password).
constexpr size_t PROMPT_LINE_SIZE = 256;

// (len * 8 + 5) / 6 characters, then "=" up to a multiple of 4 when pad is
// set; out is NUL-terminated and needs room for that.
void encode_base64(const void* data, size_t len, char* out, int pad);
// The response text for password (null counts as empty) and challenge;
// out needs AUTH_DIGEST_TEXT_LEN + 1 bytes.
void hash_password_response(const char* password, const char* challenge, char* out);
// Answers one challenge on fd: "%s %s\n" with the user ("nobody" when null
// or empty) and the response.
void send_auth_response(int f_out, const char* user, const char* challenge);
// The first line of the password file (a heap copy), or null for a null
// name. Ends the run (exit 1) when the file cannot be read, is accessible to
// others, is not root's while running as root, or holds no line.
char* read_password_file(const char* fname);
// Asks on /dev/tty (else standard input and error, with a warning that the
// text will be visible) with echo off; the line without its newline in a
// static buffer, or null when none came.
char* prompt_password(const char* prompt);
