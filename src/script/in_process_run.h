// A script (or trace) run in this process with observers listening: the one
// way the views, each run of a comparison, the shrinker and the tests run one.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "heap/alloc.h"
#include "script/diagnostics.h"
#include "script/driver.h"
#include "script/script_reader.h"

// Runs the input as run_commands does, the observers given (null ones left
// out) listening for the length of the run and never longer, an exception
// included. Returns the exit status.
int run_in_process(script_reader& in, diagnostics& diag, const run_settings& settings,
                   std::initializer_list<alloc_observer*> observers);

// The same for input held in memory, its diagnostics, under `name`, kept in
// `errors`.
int run_in_process(std::string_view input, std::string& errors, const run_settings& settings,
                   std::initializer_list<alloc_observer*> observers, const std::string& name = "-");
