#include "views/html_page.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "heap/free_index.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "views/json_writer.h"
#include "views/page_assets.h"
#include "views/page_codes.h"
#include "views/svg_writer.h"

namespace {

constexpr char base64_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
using namespace page_stream;

// Two base64 digits for every 12 bits, so three bytes take two lookups.
struct digit_pairs {
  char pair[4096][2];
  constexpr digit_pairs() : pair() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = base64_digits[v >> 6];
      pair[v][1] = base64_digits[v & 63];
    }
  }
};
constexpr digit_pairs pairs;

// Bytes as base64, written where they stand (inside a JSON string too).
// Six bytes at a time, read as one word, make eight characters; slices of
// 768 bytes fill the local buffer exactly.
void write_base64_inline(output_buffer& out, std::string_view bytes) {
  constexpr std::size_t slice = 768;
  char quads[slice / 3 * 4];
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (n - i >= 3) {
    const std::size_t stop = i + std::min(slice, (n - i) / 3 * 3);
    char* q = quads;
    // A word of eight bytes is read for six, so it stays inside the bytes.
    for (; i + 6 <= stop && i + 8 <= n; i += 6) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w = __builtin_bswap64(w);
      std::memcpy(q, pairs.pair[w >> 52], 2);
      std::memcpy(q + 2, pairs.pair[(w >> 40) & 4095], 2);
      std::memcpy(q + 4, pairs.pair[(w >> 28) & 4095], 2);
      std::memcpy(q + 6, pairs.pair[(w >> 16) & 4095], 2);
      q += 8;
    }
    for (; i < stop; i += 3) {
      const std::uint32_t v =
          (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | std::uint32_t{p[i + 2]};
      std::memcpy(q, pairs.pair[v >> 12], 2);
      std::memcpy(q + 2, pairs.pair[v & 4095], 2);
      q += 4;
    }
    out.write(quads, static_cast<std::size_t>(q - quads));
  }
  const std::size_t rest = n - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{p[i]} << 16;
  if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
  const char quad[4] = {base64_digits[(v >> 18) & 63], base64_digits[(v >> 12) & 63],
                        rest == 2 ? base64_digits[(v >> 6) & 63] : '=', '='};
  out.write(quad, 4);
}

void put_u(output_buffer& out, std::uint64_t v) { out.put_decimal(v); }

// The text of a block in use or of a mapping: the heap's view reads only
// the list's blocks.
std::string_view entry_text(const meta_struct* m) {
  return meta_mapped(m) ? text_of(m, meta_size(m)) : heap_view().block(m).text;
}

// The series the charts draw, in the page's order.
enum series_index { s_break, s_live, s_utilization, s_free_blocks, s_fragmentation, s_count };

}  // namespace

void write_page_head(output_buffer& out, std::string_view title) {
  out.write(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // Nothing may be fetched: no network, no other file.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">\n"
      "<title>");
  write_xml_text(out, title);
  out.write(" · heapfit</title>\n<style>\n");
  out.write(page_css);
  out.write("</style>\n</head>\n<body>\n<header><h1>");
  write_xml_text(out, title);
  out.write("</h1></header>\n");
}

void write_page_tail(output_buffer& out) {
  out.write("<script>\n");
  out.write(page_js);
  out.write("</script>\n</body>\n</html>\n");
}

base64_chunks::base64_chunks(output_buffer& out, std::string attributes)
    : out_(out), attributes_(std::move(attributes)), raw_(3 * std::size_t{16384}) {}

void base64_chunks::encode() {
  if (raw_used_ == 0) return;
  out_.write("<script type=\"application/octet-stream\" ");
  out_.write(attributes_);
  out_.write(">");
  write_base64_inline(out_,
                      std::string_view(reinterpret_cast<const char*>(raw_.data()), raw_used_));
  out_.write("</script>\n");
  bytes_ += raw_used_;
  raw_used_ = 0;
}

void base64_chunks::write(const void* data, std::size_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const std::size_t room = std::min(n, raw_.size() - raw_used_);
    std::memcpy(raw_.data() + raw_used_, bytes, room);
    raw_used_ += room;
    bytes += room;
    n -= room;
    if (raw_used_ == raw_.size()) encode();
  }
}

page_recorder::page_recorder(output_buffer& out, output_buffer* commands, int run,
                             std::string policy, page_steps steps)
    : out_(out),
      run_(run),
      policy_(std::move(policy)),
      window_(steps),
      stream_(out, "class=\"hf-stream\" data-run=\"" + std::to_string(run) + "\"") {
  if (commands != nullptr) commands_.emplace(*commands, "class=\"hf-commands\"");
  if (window_.first == 0) window_.first = 1;
  points_.reserve(page_series_points);
  record_point();  // step 0: the heap before the first command
}

// A trace's SIZE is unsigned and may use all 64 bits; a script's is signed.
void page_recorder::put_size(bool traced, std::int64_t size) {
  if (traced) {
    put_varint(static_cast<std::uint64_t>(size));
  } else {
    put_signed(size);
  }
}

// Offsets go as the difference from the last one: the blocks one command
// touches lie close together.
void page_recorder::put_offset(std::size_t offset) {
  put_signed(static_cast<std::int64_t>(offset) - static_cast<std::int64_t>(last_offset_));
  last_offset_ = offset;
}

template <class Sink>
void page_recorder::put_text(Sink& to, std::uint64_t& kept_so_far, std::string_view text) {
  std::size_t kept = std::min(text.size(), page_text_bytes);
  if (kept_so_far + kept > page_text_budget) kept = 0;
  kept_so_far += kept;
  put_varint(to, text.size());
  put_varint(to, kept);
  to.write(text.data(), kept);
}

// The heap as the window finds it, which the page's model starts from: the
// blocks in address order, each in use one with its entry, size asked and
// text, then the break, the live bytes and their peaks. The commands'
// stream starts with the steps left out and the reader's state after them.
void page_recorder::write_window_start() {
  window_started_ = true;
  const std::uint64_t skipped = steps_;
  if (commands_) {
    put_varint(*commands_, skipped);
    put_signed(*commands_, last_line_);
    put_signed(*commands_, next_entry_);
  }
  step_.put(traced_run_ ? 1 : 0);
  const heap_view heap;
  std::uint64_t count = 0;
  for (const block_view& b : heap) {
    (void)b;
    ++count;
  }
  put_varint(count);
  std::size_t previous = 0;
  for (const block_view& b : heap) {
    put_varint(b.offset - previous);
    previous = b.offset;
    put_varint(b.size);
    step_.put(b.free ? 1 : 0);
    if (b.free) continue;
    const auto found = in_use_.find(b.offset);
    const held_block held = found != in_use_.end() ? found->second : held_block{0, 0};
    put_signed(held.entry);
    put_size(traced_run_, held.asked);
    put_text(step_, text_kept_, b.text);
  }
  const list_order order = current_heap_model().order;
  if (order == list_order::lifo || order == list_order::fifo) {
    // The free blocks in list order, each as its rank among the free blocks
    // in address order: the join keys ascend along the list.
    std::vector<std::pair<std::uintptr_t, std::uint64_t>> joined;
    std::uint64_t rank = 0;
    for (const meta_struct* m = meta1; m != nullptr; m = meta_next(m)) {
      if (meta_free(m) == 0) continue;
      std::uintptr_t key = 0;
      free_index_join_key(m, key);
      joined.emplace_back(key, rank++);
    }
    std::sort(joined.begin(), joined.end());
    for (const auto& [key, free_rank] : joined) put_varint(free_rank);
  }
  put_varint(heap.height());
  put_varint(live_);
  put_varint(peak_break_);
  put_varint(peak_live_);
  if (current_heap_model().mmap_threshold != 0) {
    // The mappings held, oldest first, each named by its number; then the
    // numbers made so far and the heap's own live peak, which utilization is
    // made of.
    std::uint64_t held = 0;
    for (const meta_struct* m = map1; m != nullptr; m = meta_next(m)) ++held;
    put_varint(mappings_made_);
    put_varint(held);
    for (const meta_struct* m = map1; m != nullptr; m = meta_next(m)) {
      const held_mapping& h = mappings_.at(m);
      put_varint(h.number);
      put_varint(meta_size(m));
      put_signed(h.held.entry);
      put_size(traced_run_, h.held.asked);
      put_text(step_, text_kept_, text_of(m, meta_size(m)));
    }
    put_varint(metrics_.heap_live_peak());
  }
  in_use_ = {};
  last_offset_ = 0;
}

void page_recorder::begin_step(const alloc_command* c, long line) {
  in_step_ = true;
  placed_ = false;
  moved_ = false;
  const command_op op = c != nullptr ? c->op : command_op::reserve;
  const bool traced = c != nullptr && c->traced;
  if (traced) traced_run_ = true;
  const std::int64_t entry = c != nullptr ? c->entry : 0;
  const std::uint64_t step = steps_ + 1;
  holding_ = step >= window_.first && step <= window_.last;
  if (holding_ && !window_started_) write_window_start();
  steps_ = step;
  if (!holding_ || !commands_) {
    // The reader's state goes on, for a window that starts later.
    last_line_ = line;
    if ((op == command_op::text || op == command_op::reserve) && !traced) next_entry_ = entry + 1;
    return;
  }
  base64_chunks& to = *commands_;
  const bool next_line = line == last_line_ + 1;
  std::uint8_t flags = static_cast<std::uint8_t>(op);
  if (traced) flags |= c_traced;
  if (next_line) flags |= c_next_line;
  to.put(flags);
  if (!next_line) put_signed(to, line - last_line_);
  last_line_ = line;
  if ((op == command_op::text || op == command_op::reserve) && !traced) {
    // A text or reserve makes the next entry: 0 says so in a byte.
    put_signed(to, entry - next_entry_);
    next_entry_ = entry + 1;
  } else {
    put_signed(to, entry);
  }
  if (op != command_op::release && traced) {
    put_varint(to, static_cast<std::uint64_t>(c->size));
  } else if (op != command_op::release) {
    put_signed(to, c != nullptr ? c->size : 0);
  }
  if (op == command_op::text) {
    put_text(to, command_text_kept_, c != nullptr ? c->text : std::string_view());
  }
}

void page_recorder::end_step(const alloc_command* c) {
  in_step_ = false;
  if (!holding_) {
    if (live_ > peak_live_) peak_live_ = live_;
    record_point();
    return;
  }
  const command_outcome outcome = c != nullptr ? c->outcome : command_outcome::done;
  // The outcome rides on the end marker: 0 done, 1 failed, 2 skipped.
  const auto outcome_bits = static_cast<std::uint8_t>(static_cast<unsigned>(outcome) << high_shift);
  // A block just handed out shows what its bytes hold; a text says it
  // already, any other placement (a reserve, a move) needs its bytes read.
  std::string_view text;
  if (placed_ && c != nullptr && c->result != nullptr && c->op != command_op::text) {
    text = entry_text(c->result);
  }
  // The step's end, as a byte of its own or as flags on its last decision.
  stream_kind end_kind = end_of_step;
  if (text.empty()) {
    // Nothing follows the end.
  } else if (moved_ && text.size() == moved_length_ && text.starts_with(moved_start_)) {
    // As the page keeps texts, the block moved to holds what the old one did.
    end_kind = end_with_moved_text;
  } else {
    end_kind = end_with_text;
  }
  if (outcome == command_outcome::done && last_decision_ != no_decision &&
      (step_.bytes[last_decision_] & kind_mask) != k_fail) {
    step_.bytes[last_decision_] =
        static_cast<char>(step_.bytes[last_decision_] | ending_flag(end_kind));
  } else {
    step_.put(end_kind | outcome_bits);
  }
  if (end_kind == end_with_text) put_text(step_, text_kept_, text);
  flush_step();
  record_point();
}

void page_recorder::flush_step() {
  stream_.write(step_.bytes.data(), step_.bytes.size());
  step_.bytes.clear();
  last_decision_ = no_decision;
}

// What the page's model keeps beside the heap, kept here while the page
// holds no steps yet, so the window can start from it.
void page_recorder::track_before_window(const alloc_event& e) {
  const heap_view heap;
  const alloc_command* c = command_of(e);
  switch (e.kind) {
    case alloc_event_kind::grow:
    case alloc_event_kind::reuse:
    case alloc_event_kind::split: {
      const std::int64_t asked = c != nullptr ? c->size : 0;
      in_use_[heap.offset(e.block)] = {c != nullptr ? c->entry : 0, asked};
      live_ += static_cast<std::uint64_t>(asked);
      if (e.kind == alloc_event_kind::grow) {
        peak_break_ = std::max<std::uint64_t>(peak_break_, heap.offset(e.block) + H + e.size);
      }
      break;
    }
    case alloc_event_kind::release: {
      const auto found = in_use_.find(heap.offset(e.block));
      if (found != in_use_.end()) {
        live_ -= static_cast<std::uint64_t>(found->second.asked);
        in_use_.erase(found);
      }
      break;
    }
    case alloc_event_kind::grow_in_place:
      peak_break_ = std::max<std::uint64_t>(peak_break_, heap.height());
      [[fallthrough]];
    case alloc_event_kind::stay:
    case alloc_event_kind::shrink_in_place: {
      held_block& held =
          meta_mapped(e.block) ? mappings_[e.block].held : in_use_[heap.offset(e.block)];
      const std::int64_t asked = c != nullptr ? c->size : 0;
      live_ += static_cast<std::uint64_t>(asked) - static_cast<std::uint64_t>(held.asked);
      held.asked = asked;
      break;
    }
    default:
      break;
  }
}

void page_recorder::on_alloc_event(const alloc_event& e) {
  free_blocks_before_ = metrics_.free_blocks().blocks();
  metrics_.on_alloc_event(e);
  timeline_.on_alloc_event(e);
  if (e.kind == alloc_event_kind::command_begin) {
    begin_step(command_of(e), command_line(e));
    return;
  }
  if (!in_step_) return;  // a decision outside a command has no step
  if (e.kind == alloc_event_kind::command_end) {
    end_step(command_of(e));
    return;
  }
  if (holding_) {
    record_decision(e);
  } else if (!window_started_) {
    track_before_window(e);
  }
  if (e.kind == alloc_event_kind::map || e.kind == alloc_event_kind::unmap) track_mapping(e);
}

// The mappings' numbers, kept in the window and before it, and what each
// one's entry asked, kept before it; told after the decision is recorded.
void page_recorder::track_mapping(const alloc_event& e) {
  if (e.kind == alloc_event_kind::map) {
    const alloc_command* c = command_of(e);
    const std::int64_t asked = c != nullptr ? c->size : 0;
    mappings_[e.block] = {mappings_made_++, {c != nullptr ? c->entry : 0, asked}};
    if (!window_started_) live_ += static_cast<std::uint64_t>(asked);
    return;
  }
  const auto found = mappings_.find(e.block);
  if (found == mappings_.end()) return;
  if (!window_started_) live_ -= static_cast<std::uint64_t>(found->second.held.asked);
  mappings_.erase(found);
}

// A mapping, named by how many mappings were made after it.
void page_recorder::put_mapping(const meta_struct* m) {
  const auto found = mappings_.find(m);
  put_varint(found != mappings_.end() ? mappings_made_ - 1 - found->second.number : 0);
}

void page_recorder::mapping_decision(const alloc_event& e) {
  switch (e.kind) {
    case alloc_event_kind::map: {
      placed_ = true;
      const std::int64_t difference = request_difference(e);
      decision(static_cast<std::uint8_t>(k_mapped | (difference != 0 ? f_request : 0)));
      step_.put(m_map);
      if (difference != 0) put_signed(difference);
      break;
    }
    case alloc_event_kind::unmap:
      decision(k_mapped);
      step_.put(m_unmap);
      put_mapping(e.block);
      break;
    case alloc_event_kind::stay: {
      // Told before the size changes: a text that ran to the old size may
      // run on, and one longer than the new size is cut.
      const std::size_t text = text_of(e.block, e.block_size).size();
      const bool new_text = text == e.block_size || e.size < text;
      const std::int64_t difference = request_difference(e);
      decision(static_cast<std::uint8_t>(k_mapped | (difference != 0 ? f_request : 0) |
                                         (new_text ? f_new_text : 0)));
      step_.put(m_stay);
      put_mapping(e.block);
      if (difference != 0) put_signed(difference);
      if (new_text) placed_ = true;
      break;
    }
    default: {  // a move from a mapping
      decision(k_mapped);
      step_.put(m_move_from);
      put_mapping(e.other);
      const std::string_view old_text = text_of(e.other, meta_size(e.other));
      moved_ = true;
      moved_length_ = old_text.size();
      moved_start_.assign(old_text.substr(0, page_text_bytes));
      break;
    }
  }
}

void page_recorder::record_decision(const alloc_event& e) {
  const heap_view heap;
  switch (e.kind) {
    case alloc_event_kind::map:
    case alloc_event_kind::unmap:
      mapping_decision(e);
      return;
    case alloc_event_kind::stay:
    case alloc_event_kind::move:
      if (meta_mapped(e.kind == alloc_event_kind::stay ? e.block : e.other)) {
        mapping_decision(e);
        return;
      }
      break;
    default:
      break;
  }
  switch (e.kind) {
    case alloc_event_kind::grow:
    case alloc_event_kind::reuse:
    case alloc_event_kind::split:
      placement(e, e.kind == alloc_event_kind::grow    ? k_grow
                   : e.kind == alloc_event_kind::reuse ? k_reuse
                                                       : k_split);
      break;
    case alloc_event_kind::release: {
      const std::size_t offset = heap.offset(e.block);
      if (last_decision_ != no_decision &&
          static_cast<std::uint8_t>(step_.bytes[last_decision_]) == k_move &&
          offset == last_offset_) {
        // The block the move just left, whose offset the move gave.
        step_.bytes[last_decision_] = static_cast<char>(unsigned{k_move} | f_then_released);
      } else {
        decision(k_release);
        put_offset(offset);
      }
      break;
    }
    case alloc_event_kind::merge:
      decision(k_merge);
      put_offset(heap.offset(e.block));
      put_offset(heap.offset(e.other));
      break;
    case alloc_event_kind::trim:
      decision(k_trim);
      put_offset(heap.offset(e.block));
      break;
    case alloc_event_kind::fail:
      decision(static_cast<std::uint8_t>(k_fail | (static_cast<unsigned>(e.reason) << high_shift)));
      if (e.context != nullptr && command_of(e.context).traced) {
        put_varint(e.size);
      } else {
        put_signed(static_cast<std::int64_t>(e.size));
      }
      put_varint(e.examined);
      if (placement_mode() == 4 && e.reason == alloc_fail_reason::no_room) put_search_start(e);
      break;
    case alloc_event_kind::coalesce_pass:
      decision(k_mapped);
      step_.put(x_coalesce_pass);
      put_varint(e.block_size);
      put_signed(request_difference(e));
      put_varint(e.examined);
      break;
    case alloc_event_kind::stay: {
      const std::int64_t difference = request_difference(e);
      decision(static_cast<std::uint8_t>(k_stay | (difference != 0 ? f_request : 0)));
      put_offset(heap.offset(e.block));
      if (difference != 0) put_signed(difference);
      break;
    }
    case alloc_event_kind::move: {
      // The new block is the one just handed out; the old one is released
      // next.
      decision(k_move);
      put_offset(heap.offset(e.other));
      const std::string_view old_text = heap.block(e.other).text;
      moved_ = true;
      moved_length_ = old_text.size();
      moved_start_.assign(old_text.substr(0, page_text_bytes));
      break;
    }
    case alloc_event_kind::shrink_in_place: {
      // The tail lies at the block's end, of the size the page works out;
      // a text that runs to the new size may have been cut with it.
      const block_view b = heap.block(e.block);
      in_place_resize(e, k_shrink_in_place, b.text.size() == b.size);
      break;
    }
    case alloc_event_kind::grow_in_place: {
      // Told before the list changes: a text that ran to the old size may
      // run on into the bytes the block takes.
      const block_view b = heap.block(e.block);
      const bool absorbs = e.other != nullptr;
      in_place_resize(e, absorbs ? k_grow_in_place_absorbing : k_grow_in_place,
                      b.text.size() == e.block_size);
      if (absorbs) put_offset(heap.offset(e.other));
      break;
    }
    default:
      break;
  }
}

// A request as its difference from the command's size, which it nearly
// always equals. Unsigned arithmetic wraps; the page adds the difference
// back the same way.
std::int64_t page_recorder::request_difference(const alloc_event& e) {
  const std::uint64_t asked =
      e.context != nullptr ? static_cast<std::uint64_t>(command_of(e.context).size) : 0;
  return static_cast<std::int64_t>(e.size - asked);
}

// An in-place resize's record: its block, and the request when it differs
// from the size asked. A block whose text may change ends the step with it.
void page_recorder::in_place_resize(const alloc_event& e, std::uint8_t kind, bool new_text) {
  const std::int64_t difference = request_difference(e);
  decision(static_cast<std::uint8_t>(kind | (difference != 0 ? f_request : 0) |
                                     (new_text ? f_new_text : 0)));
  put_offset(heap_view().offset(e.block));
  if (difference != 0) put_signed(difference);
  if (new_text) placed_ = true;
}

void page_recorder::placement(const alloc_event& e, std::uint8_t kind) {
  placed_ = true;
  const std::int64_t difference = request_difference(e);
  const bool all_examined = e.examined == free_blocks_before_;
  decision(static_cast<std::uint8_t>(kind | (difference != 0 ? f_request : 0) |
                                     (all_examined ? 0 : f_examined)));
  const std::size_t offset = heap_view().offset(e.block);
  if (kind == k_grow) {
    // A new block lies at the old break, which the page knows.
    last_offset_ = offset;
  } else {
    put_offset(offset);
  }
  if (difference != 0) put_signed(difference);
  if (!all_examined) put_varint(e.examined);
  if (placement_mode() == 4) put_search_start(e);
}

// Next fit's rover before the decision, and the free block its search began
// at (its offset and 1, or 0 for the lowest one), as offsets from the heap's
// start: the page cannot work out the search's start from what it holds.
void page_recorder::put_search_start(const alloc_event& e) {
  const std::uintptr_t rover = next_fit_rover();
  const auto base = reinterpret_cast<std::uintptr_t>(break_base());
  put_varint(rover < base ? 0 : rover - base);
  put_varint(e.search_start != nullptr ? heap_view().offset(e.search_start) + 1 : 0);
}

void page_recorder::record_point() {
  const std::uint64_t free_bytes = metrics_.free_blocks().bytes();
  // Between commands every free block is in the free index.
  const std::uint64_t largest = heap_view().largest_free();
  const double v[s_count] = {
      static_cast<double>(metrics_.height()),
      static_cast<double>(metrics_.live_bytes()),
      // The heap's own live bytes: with nothing mapped, all of them.
      metrics_.heap_peak() == 0 ? 0
                                : static_cast<double>(metrics_.heap_live_peak()) /
                                      static_cast<double>(metrics_.heap_peak()),
      static_cast<double>(metrics_.free_blocks().blocks()),
      free_bytes == 0 ? 0 : 1 - static_cast<double>(largest) / static_cast<double>(free_bytes),
  };
  if (in_point_ == 0) {
    if (points_.size() == page_series_points) {
      // Every point is whole here: merge neighbours, and each point now
      // stands for twice the steps.
      for (std::size_t i = 0; i < points_.size() / 2; ++i) {
        series_point p = points_[2 * i];
        const series_point& q = points_[2 * i + 1];
        for (int s = 0; s < s_count; ++s) {
          p.low[s] = std::min(p.low[s], q.low[s]);
          p.high[s] = std::max(p.high[s], q.high[s]);
          p.last[s] = q.last[s];
        }
        points_[i] = p;
      }
      points_.resize(points_.size() / 2);
      per_point_ *= 2;
    }
    series_point p;
    for (int s = 0; s < s_count; ++s) p.low[s] = p.high[s] = p.last[s] = v[s];
    points_.push_back(p);
  } else {
    series_point& p = points_.back();
    for (int s = 0; s < s_count; ++s) {
      p.low[s] = std::min(p.low[s], v[s]);
      p.high[s] = std::max(p.high[s], v[s]);
      p.last[s] = v[s];
    }
  }
  if (++in_point_ == per_point_) in_point_ = 0;
}

void page_recorder::finish() {
  if (!window_started_) write_window_start();
  flush_step();
  if (commands_) commands_->finish();
  stream_.finish();
  timeline_.finish();
  heap_metrics m = metrics_.finish();
  if (!policy_.empty()) m.policy = policy_;

  out_.write("<script type=\"application/json\" class=\"hf-run\" data-run=\"");
  put_u(out_, static_cast<std::uint64_t>(run_));
  out_.write("\">");
  json_out j(out_);
  j.begin_object();
  j.key("policy").value(m.policy);
  if (!label_.empty()) j.key("configuration").value(label_);
  j.key("header").value(std::uint64_t{H});
  j.key("limit").value(std::uint64_t{break_limit()});
  j.key("steps").value(steps_);
  // The steps held in full: the heap after `first` - 1 commands, and the
  // commands and decisions of `first` to `last`.
  j.key("first").value(std::min(window_.first, steps_ + 1));
  j.key("last").value(std::min(window_.last, steps_));
  j.key("stream_bytes").value(stream_.bytes());
  j.key("text_bytes").value(std::uint64_t{page_text_bytes});
  j.key("stats");
  write_stats_json(m, j);
  j.next_line().key("series");
  write_series(j);
  j.next_line().key("timeline");
  write_timeline(j);
  j.end_object();
  out_.write("</script>\n");
}

void page_recorder::write_series(json_out& j) const {
  j.begin_object();
  j.key("per_point").value(per_point_);
  // Counts as they are, the two ratios in millionths.
  j.key("names").begin_array();
  for (const char* name : {"break", "live", "utilization", "free_blocks", "fragmentation"}) {
    j.value(name);
  }
  j.end_array();
  j.key("ratio_scale").value(std::uint64_t{1000000});
  const char* parts[] = {"low", "high", "last"};
  for (int part = 0; part < 3; ++part) {
    j.key(parts[part]).begin_array();
    for (int s = 0; s < s_count; ++s) {
      const bool is_ratio = s == s_utilization || s == s_fragmentation;
      j.begin_array();
      for (const series_point& p : points_) {
        const double v = part == 0 ? p.low[s] : part == 1 ? p.high[s] : p.last[s];
        j.value(static_cast<std::uint64_t>(std::llround(is_ratio ? v * 1e6 : v)));
      }
      j.end_array();
    }
    j.end_array();
  }
  j.end_object();
}

void page_recorder::write_timeline(json_out& j) const {
  j.begin_object();
  j.key("steps").value(timeline_.steps());
  j.key("peak").value(timeline_.peak_height());
  j.key("exact").value(timeline_.exact());
  if (timeline_.exact()) {
    // start, end, offset, extent, free: five numbers a segment.
    j.key("segments").begin_array();
    for (const timeline_segment& s : timeline_.segments()) {
      j.value(s.start).value(s.end).value(s.offset).value(s.extent);
      j.value(std::uint64_t{s.free ? 1u : 0u});
    }
    j.end_array();
  } else {
    j.key("columns").value(timeline_.columns());
    j.key("rows").value(timeline_.rows());
    j.key("steps_per_column").value(timeline_.steps_per_column());
    j.key("bytes_per_row").value(timeline_.bytes_per_row());
    // Base64 needs no escapes in a string.
    output_buffer& cells = j.key("cells").raw();
    cells.put('"');
    write_base64_inline(cells, timeline_cells());
    cells.put('"');
  }
  j.end_object();
}

// Per cell, column by column: the share of it inside the heap, and the share
// of that in use, each 0 to 255.
std::string page_recorder::timeline_cells() const {
  const double cell_area = static_cast<double>(timeline_.steps_per_column()) *
                           static_cast<double>(timeline_.bytes_per_row());
  const std::size_t columns = timeline_.columns();
  const std::size_t rows = timeline_.rows();
  std::string plane(2 * columns * rows, '\0');
  char* at = plane.data();
  for (std::size_t col = 0; col < columns; ++col) {
    const timeline_recorder::area* cells = timeline_.column_areas(col);
    for (std::size_t row = 0; row < rows; ++row) {
      const double used = cells[row].used;
      const double inside = used + cells[row].free;
      const double heap_share = std::clamp(inside / cell_area, 0.0, 1.0);
      const double used_share = inside > 0 ? std::clamp(used / inside, 0.0, 1.0) : 0.0;
      *at++ = static_cast<char>(static_cast<std::uint8_t>(heap_share * 255 + 0.5));
      *at++ = static_cast<char>(static_cast<std::uint8_t>(used_share * 255 + 0.5));
    }
  }
  return plane;
}
