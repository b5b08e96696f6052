// The stream services the transfer modules use from the protocol layer: the
// counted-string and block-sum-header encoders, the peer descriptor and
// payload totals, keep-alives and list forwarding, and the wire constants.
#pragma once

#include "filelist/flist_xfer.h"
#include "filelist/stream_seam.h"
#include "protocol/io.h"
#include "settings/protocol_state.h"

#include "protocol/direct_io.h"
#include "protocol/engine.h"
#include "protocol/numbers.h"
#include "protocol/wire.h"
