// Writing received data, with optional sparse holes.
#pragma once

// Writes out bytes buffered for the descriptor; 0 when nothing was buffered,
// below 0 on failure.
int flush_write_buffer(int fd);
