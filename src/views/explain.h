// The story of each command: what it asked, each decision the allocator made
// for it in plain words, and what the entry holds afterwards; as text for a
// reader or as one JSON object a step. Offsets are bytes from the heap's
// start, so the story reads the same on every run.
#pragma once

#include <cstddef>
#include <string>

#include "heap/alloc.h"
#include "report/output_buffer.h"
#include "script/command.h"
#include "views/heap_map.h"
#include "views/heap_picture.h"
#include "views/json_writer.h"
#include "views/metrics.h"
#include "views/text_line.h"

class heap_view;

struct explain_options {
  bool json = false;
  // Characters of the heap picture after each command; 0 draws none.
  std::size_t picture_width = 64;
  // Text: the heap map in rows after each command, instead of the picture.
  bool map = false;
};

class explain_writer : public alloc_observer {
 public:
  explain_writer(output_buffer& out, explain_options options);
  ~explain_writer() override;
  explain_writer(const explain_writer&) = delete;
  explain_writer& operator=(const explain_writer&) = delete;
  void on_alloc_event(const alloc_event& e) override;
  // Text: the legend of the pictures, before the first command.
  void start();

 private:
  void text_event(const alloc_event& e);
  void json_event(const alloc_event& e);
  // Parts of the two above, inline where they are called in explain.cpp: out
  // of line, --explain ran 1 to 3 % more instructions at 50,000 commands.
  // After a command, the picture or the map as the options ask.
  inline void draw_heap(text_line& w, const heap_view& heap);
  // A step's JSON object: its opening (the command as read) and its close.
  inline void json_step_begin(json_out::burst& j, const alloc_event& e);
  inline void json_step_end(json_out::burst& j, const alloc_event& e, const heap_view& heap);

  output_buffer& out_;
  explain_options options_;
  heap_picture picture_;
  heap_map_keeper map_;  // with `map`: the map after each command
  free_tally free_;
  line_scratch scratch_;
  // The steps, as elements of the array the caller has opened.
  json_out json_{out_};
  bool in_step_ = false;
  // Whether the settings make each search worth telling (next fit, a list
  // order), judged at the first event, once the policy is chosen.
  bool settings_seen_ = false;
  bool search_told_ = false;
};

// A command as written: "s TEXT", "r SIZE", "f INDEX SIZE"; bytes outside
// printable ASCII, and the backslash, as \xNN.
std::string command_as_written(const alloc_command& c);
