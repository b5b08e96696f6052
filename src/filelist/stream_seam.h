// The stream primitives that the file-list code reads and writes with: the
// protocol layer's number encodings on top of write_bytes and read_bytes.
#pragma once

#include "protocol/direct_io.h"
#include "protocol/io.h"
#include "protocol/numbers.h"
