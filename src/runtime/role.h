// The role text used in messages: "client"/"server" while options are parsed,
// then "sender", "generator", "receiver", or "Receiver" before the split.
#pragma once

const char* role_name();
