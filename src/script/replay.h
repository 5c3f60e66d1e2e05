// The replay of an allocation trace: the trace reader's operations go to the
// executor, and what the trace itself gets wrong is told here.
#pragma once

#include "script/diagnostics.h"
#include "script/driver.h"
#include "script/script_reader.h"

// Replays the whole trace from a fresh allocator state under the settings'
// policy (a trace names none), leaving the heap as the trace left it.
void replay_trace(script_reader& in, diagnostics& diag, const run_settings& settings);
