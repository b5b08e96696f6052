// What the settings layer calls in the layers above it (set by them from a
// static initialiser, so every forked process inherits it).
#pragma once

// An expansion of "%NAME%" references outgrew its room: reports the text and
// ends the process (daemon/config_params.cc). Left null, the text is used
// unexpanded.
extern void (*expand_overflow_callback)(const char* text);
