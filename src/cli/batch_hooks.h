// Stub of the batch-file module that negotiation calls. The batch-file module
// builds it later and replaces this file.
#pragma once

// Sets the stream-shaping options from the option bits of the batch being
// replayed, once its protocol version is known.
void apply_batch_option_bits();
