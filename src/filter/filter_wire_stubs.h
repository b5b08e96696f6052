// Filter rules on the wire as the server side of start-up uses them.
// The rule exchange stands in cli/transfer_pending.cc until it is built.
#pragma once

// Reads the client's filter rules from the stream.
void recv_rules(int f_in);
