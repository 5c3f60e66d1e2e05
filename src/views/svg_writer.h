// The final heap and its history as one standalone SVG document: the heap
// map on top (every block in address order, as wide as its extent, its
// header shaded apart) and the timeline below it (steps across, addresses
// up, the break drawn over them). Free and in-use bytes differ in lightness
// and pattern both, so the picture reads without colour.
//
// Each block of the map is one <rect class="block"> carrying data-offset
// (its header's offset), data-size (its recorded size) and data-free (0 or
// 1); nothing else in the document has the class "block". A heap of more
// than map_blocks blocks is drawn as shaded columns instead, with no block
// elements. Under a mapping threshold a lane above the timeline shows the
// mappings, each a <rect class="mapping"> with data-size (the request) and
// data-length (its bytes). The document
// references nothing outside itself and holds no script.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "heap/heap_view.h"
#include "report/output_buffer.h"
#include "views/timeline.h"

struct svg_options {
  std::string title;    // the document's title; empty: "heapfit heap"
  std::string policy;   // the placement policy's name, shown under the title; empty: none
  double width = 1000;  // of the document, in pixels (at least 400)
  // When the heap holds at most this many blocks, each gets a tooltip with
  // its state, size and up to tooltip_text_bytes bytes of its text.
  // A heap of more blocks than this is drawn as columns of bytes, each as
  // dark as the share of it in use, and then has no block elements.
  std::size_t map_blocks = 50000;
  std::size_t tooltip_blocks = 2000;
  std::size_t tooltip_text_bytes = 80;
};

// The timeline must be finished. Writes the whole document.
void write_svg(const heap_view& heap, const timeline_recorder& timeline, const svg_options& options,
               output_buffer& out);

// Bytes as XML character data or an attribute value: & < > " ' as entities;
// control bytes, the backslash, bytes of invalid UTF-8 and characters XML
// does not allow as \xNN, one a byte, so the bytes can be read back exactly.
void write_xml_text(output_buffer& out, std::string_view bytes);
