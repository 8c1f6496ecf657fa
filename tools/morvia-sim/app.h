#pragma once
// `morvia-sim app ...` inside a player: tells the demo application how to
// misbehave through its behaviour file, which every process of the
// application reads when it starts.
#include <vector>

// args: the words after "app". Returns morvia-sim's exit status.
int sim_app_control(const std::vector<const char*>& args);
