// Host parts of arguments: "[USER@]HOST:PATH" (remote shell),
// "[USER@]HOST::PATH" and "zelbo://[USER@]HOST[:PORT]/PATH" (daemon). A host
// may be written as a bracketed literal ("[::1]"); the brackets are removed.
#pragma once

// The path part of `word` when it names a host, else null. *host_out gets a
// new heap string of the user part (with its "@") and the host. With a port
// pointer: the URL form stores its port; both daemon forms turn a port still 0
// into 873; the single-colon form sets 0.
char* find_host_spec(char* word, char** host_out, int* port_ptr);
// Scans one host part of `text`; with a port pointer in URL form (the text
// after the scheme), else in colon form. The new host string, or null when the
// text names no host; *path_start gets the start of the path part.
char* split_host_spec(char* text, char** path_start, int* port_ptr);
