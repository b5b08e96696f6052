// Options whose behaviour this build does not have yet. They parse and are
// checked like every other option, but a run that asks for one ends with a
// clear error (exit code 4) instead of silently doing less than was asked.
#pragma once

// The option name of the first such setting in force, or nullptr.
const char* first_unbuilt_option();
// Ends the process with "<option> is not supported yet" when one is in force.
void refuse_unbuilt_options();
