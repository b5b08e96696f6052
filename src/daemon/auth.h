// Daemon logins: the challenge and response, the module's "auth users" rules
// and its secrets file (server side), and the client's answer with its
// password from "--password-file", ZELBO_PASSWORD or the terminal.
//
// The digest is the running sum of the protocol in force (MD5 from protocol
// 30, below it MD4 of four zero bytes and the data), written in Base64
// without padding: 22 characters. The challenge is the digest of the
// client's address, the time, the process id and 16 fresh random bytes, so
// no two connections get the same one; the response is the digest of the
// password followed by the challenge. Passwords and responses are never
// logged, are compared in constant time, and are wiped after use.
//
// How a daemon connection uses it:
//   1. user = auth_server(f_in, f_out, module, host, addr, "@VAVOZA: AUTHREQD ");
//   2. null: send "@ERROR: auth failed on module %s\n" (the reason is logged);
//      "" : the module needs no login; else the user, and read_only may have
//      been changed by the user's rule.
#pragma once

#include <cstddef>

constexpr int AUTH_DIGEST_TEXT_LEN = 22; // Base64 of a 16-byte digest, unpadded
constexpr size_t AUTH_USER_NAME_MAX = 255; // longer names from a client are refused

// Returns the user name (heap), the empty text when the module needs no
// login, or null when the login failed.
char* auth_server(int f_in, int f_out, int module, const char* host, const char* addr, const char* leader);
// Writes the challenge text (22 characters and a NUL) into challenge (at
// least 23 bytes); 0 when no random bytes could be had.
int make_auth_challenge(const char* addr, char* challenge);
// Writes the response text (22 characters and a NUL) into response.
void hash_password_response(const char* password, const char* challenge, char* response);
// Null when a secrets-file line accepts the response, else the reason.
const char* check_secret_file(
    int module, const char* user, const char* group, const char* challenge, const char* response);
// (len * 8 + 5) / 6 characters of the alphabet A-Z a-z 0-9 + /, then with pad
// "=" up to a multiple of 4, and a NUL.
void encode_base64(const void* data, size_t len, char* out, int pad);

// The names of the groups of a user (at most max, heap copies, primary group
// first); 0 when the user or its groups cannot be listed.
int auth_user_group_names(const char* user, char** names, int max);

// Client: answers a challenge with "%s %s\n" (the user, "nobody" when none,
// and the response).
void send_auth_response(int f_out, const char* user, const char* challenge);
// The password of a file ("-" standard input), heap; null for a null name.
// The file must be neither readable nor writable by others and, for root,
// owned by root; problems end the run with code 1.
char* read_password_file(const char* fname);
// Reads one line with echo off on the terminal (standard input and error,
// with a warning, when there is none); a static buffer, or null.
char* prompt_password(const char* prompt);
