// Stand-ins for stream-engine pieces that are not yet in this tree; the real
// definitions override these weak ones as soon as they are linked.
#include "protocol/io.h"
#include "protocol/protocol_state.h"

__attribute__((weak)) int sender_input_multiplexed = 0;

__attribute__((weak)) void apply_io_timeout(int)
{
}
