// Small pieces of JSON written straight into an output buffer, so a document
// of any length streams out without being held in memory.
#pragma once

#include <cstdint>
#include <string_view>

#include "heap/heap_view.h"
#include "report/output_buffer.h"

// A string in quotes. Printable ASCII stands as it is (with \" and \\);
// every other byte is written as \u00XX of its value, so reading each code
// point back as one byte gives the exact bytes.
void json_string(output_buffer& out, std::string_view bytes);
void json_key(output_buffer& out, std::string_view key);  // "key":
// A number that reads back as the same double (0 for anything not finite).
void json_number(output_buffer& out, double value);

// The heap report as a JSON array: [{"free": 0|1, "size": N, "text": "..."}, ...].
void write_json_report(const heap_view& heap, output_buffer& out);
