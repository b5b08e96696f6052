// The file-list side of "--chmod": the parsed rules and the function that
// applies them. The chmod module provides both; until it is linked in, weak
// stand-ins (no rules, mode unchanged) keep the list code working.
#pragma once

struct chmod_rule;

extern chmod_rule* chmod_rules;
int apply_chmod_rules(int mode, const chmod_rule* rules);
