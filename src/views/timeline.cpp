#include "views/timeline.h"

#include <algorithm>
#include <bit>

#include "heap/heap_view.h"

namespace {

constexpr std::uint64_t vacant = UINT64_MAX;
constexpr std::uint64_t free_bit = std::uint64_t{1} << 63;
constexpr std::size_t first_table = 1024;
constexpr std::size_t first_grid = 16;
// Headers lie more than H bytes apart, so no two share a granule of 2^key_shift
// bytes. The table keeps the granules of each region of 2^region_shift bytes
// of the heap in one run of slots, in address order, and scatters the
// regions: the blocks a command touches mostly lie in a few regions, so
// their slots share cache lines, while no layout of the heap can pile
// regions onto one part of the table.
constexpr int key_shift = std::bit_width(H) - 1;
constexpr int region_shift = key_shift + 7;

// Differences of a run of cells: a cell's share of the run is the sum of the
// values at positions up to its own.
struct differences {
  std::uint64_t at[4];
  double value[4];
  int count = 0;
  void add(std::uint64_t position, double v) {
    if (v == 0) return;
    at[count] = position;
    value[count] = v;
    ++count;
  }
};

// The steps from `from` on, in columns of 2^shift steps.
differences steps_from(std::uint64_t from, int shift) {
  const std::uint64_t column = from >> shift;
  const std::uint64_t part = ((column + 1) << shift) - from;
  differences d;
  d.add(column, static_cast<double>(part));
  d.add(column + 1, static_cast<double>((std::uint64_t{1} << shift) - part));
  return d;
}

// The bytes [from, to), in rows of 2^shift bytes: the overlap is constant
// between the first and the last row, so four positions hold every change.
differences bytes_between(std::uint64_t from, std::uint64_t to, int shift) {
  const std::uint64_t first = from >> shift;
  const std::uint64_t last = (to - 1) >> shift;
  const std::uint64_t cell = std::uint64_t{1} << shift;
  differences d;
  if (first == last) {
    d.add(first, static_cast<double>(to - from));
    d.add(first + 1, -static_cast<double>(to - from));
    return d;
  }
  const auto head = static_cast<double>(((first + 1) << shift) - from);
  const auto tail = static_cast<double>(to - (last << shift));
  const double middle = first + 1 < last ? static_cast<double>(cell) : tail;
  d.add(first, head);
  d.add(first + 1, middle - head);
  if (first + 1 < last) d.add(last, tail - static_cast<double>(cell));
  d.add(last + 1, -tail);
  return d;
}

std::size_t power_of_two_at_least(std::size_t n, std::size_t least, std::size_t most) {
  return std::min(std::bit_ceil(std::max(n, least)), most);
}

}  // namespace

timeline_recorder::timeline_recorder(std::size_t max_segments) : max_segments_(max_segments) {
  table_.assign(first_table, slot{vacant, 0, 0});
  resize_grid(first_grid, first_grid);
}

void timeline_recorder::on_alloc_event(const alloc_event& e) {
  if (finished_) return;
  switch (e.kind) {
    case alloc_event_kind::command_begin:
      settle();
      ++steps_;
      fit_columns();
      return;
    case alloc_event_kind::command_end:
      settle();
      return;
    case alloc_event_kind::map:
      on_map(e);
      return;
    case alloc_event_kind::unmap:
      on_unmap(e);
      return;
    default:
      break;
  }
  // Each decision says what its blocks were before it, so the raster needs
  // no record of the blocks: the table serves the exact segments alone.
  // Only free blocks are read whole, as a block in use would have its text
  // searched for nothing.
  const heap_view heap;
  switch (e.kind) {
    case alloc_event_kind::grow: {
      height_ = heap.height();
      if (height_ > peak_) {
        peak_ = height_;
        fit_rows();
      }
      const std::uint64_t at = heap.offset(e.block);
      touch(at, {0, false, false}).now = {height_ - at, false, true};
      break;
    }
    case alloc_event_kind::split: {
      const std::uint64_t at = heap.offset(e.block);
      const std::uint64_t rest = heap.offset(e.other);
      const std::uint64_t rest_extent = H + heap.block(e.other).space;
      touch(at, {rest + rest_extent - at, true, true}).now = {rest - at, false, true};
      touch(rest, {0, false, false}).now = {rest_extent, true, true};
      break;
    }
    case alloc_event_kind::reuse: {
      const std::uint64_t at = heap.offset(e.block);
      if (change* c = touched(at)) {
        c->now.free = false;
        break;
      }
      const std::uint64_t extent = H + heap.block(e.block).space;
      touch(at, {extent, true, true}).now = {extent, false, true};
      break;
    }
    case alloc_event_kind::release: {
      const std::uint64_t extent = H + heap.block(e.block).space;
      touch(heap.offset(e.block), {extent, false, true}).now = {extent, true, true};
      break;
    }
    case alloc_event_kind::merge: {
      // Two free blocks, `other` directly after `block`, become one.
      const block_view b = heap.block(e.block);
      const std::uint64_t absorbed = heap.offset(e.other);
      const std::uint64_t end = b.offset + H + b.space;
      touch(b.offset, {absorbed - b.offset, true, true}).now = {end - b.offset, true, true};
      touch(absorbed, {end - absorbed, true, true}).now = {0, false, false};
      break;
    }
    case alloc_event_kind::trim: {
      // The block still stands; the break falls to its header. The block
      // before keeps its extent, as its space ran to this header already.
      const std::uint64_t at = heap.offset(e.block);
      touch(at, {heap.height() - at, true, true}).now = {0, false, false};
      height_ = at;
      break;
    }
    case alloc_event_kind::shrink_in_place: {
      const std::uint64_t at = heap.offset(e.block);
      const block_view tail = heap.block(e.other);
      const std::uint64_t end = tail.offset + H + tail.space;
      touch(at, {end - at, false, true}).now = {tail.offset - at, false, true};
      touch(tail.offset, {0, false, false}).now = {end - tail.offset, true, true};
      break;
    }
    case alloc_event_kind::grow_in_place: {
      // Told before the list changes, with the break already raised.
      const in_place_growth g = growth_of(e);
      const std::uint64_t at = heap.offset(e.block);
      height_ = heap.height();
      if (height_ > peak_) {
        peak_ = height_;
        fit_rows();
      }
      const std::uint64_t old_break = height_ - g.raise;
      std::uint64_t old_end = old_break;
      std::uint64_t end = height_;
      if (e.other != nullptr) {
        old_end = heap.offset(e.other);
        if (e.other != meta2) end = old_end + H + heap.block(e.other).space;
        touch(old_end, {(e.other == meta2 ? old_break : end) - old_end, true, true}).now = {
            0, false, false};
      }
      const std::uint64_t new_end = g.rest != 0 ? at + H + g.size : end;
      touch(at, {old_end - at, false, true}).now = {new_end - at, false, true};
      if (g.rest != 0) touch(new_end, {0, false, false}).now = {end - new_end, true, true};
      break;
    }
    default:
      // fail, stay and move change no block themselves; a move's placement
      // and release come as their own decisions.
      break;
  }
}

void timeline_recorder::on_map(const alloc_event& e) {
  mapped_now_ += e.block_size;
  mapped_peak_ = std::max(mapped_peak_, mapped_now_);
  if (!mappings_exact_) return;
  if (mappings_.size() >= max_segments_) {
    mappings_exact_ = false;
    mappings_.clear();
    mappings_.shrink_to_fit();
    open_mappings_.clear();
    return;
  }
  open_mappings_[e.block] = mappings_.size();
  mappings_.push_back({steps_, 0, e.block_size, e.size});
}

void timeline_recorder::on_unmap(const alloc_event& e) {
  mapped_now_ -= e.block_size;
  if (!mappings_exact_) return;
  const auto it = open_mappings_.find(e.block);
  if (it == open_mappings_.end()) return;
  mappings_[it->second].end = steps_;
  open_mappings_.erase(it);
}

std::vector<timeline_mapping> timeline_recorder::open_mappings() const {
  // Their places in mappings_ are the order they were made.
  std::vector<std::size_t> places;
  for (const auto& held : open_mappings_) places.push_back(held.second);
  std::sort(places.begin(), places.end());
  std::vector<timeline_mapping> open;
  for (const std::size_t at : places) {
    open.push_back(mappings_[at]);
    open.back().end = steps_ + 1;
  }
  return open;
}

std::uint64_t timeline_recorder::column_mapped(std::size_t column) const {
  return column < column_mapped_.size() ? column_mapped_[column] : 0;
}

timeline_recorder::change* timeline_recorder::touched(std::uint64_t offset) {
  for (change& c : changes_) {
    if (c.offset == offset) return &c;
  }
  return nullptr;
}

// A command touches a few blocks, so its changes are searched in a row. The
// first decision to touch a block says what it was when the command began.
timeline_recorder::change& timeline_recorder::touch(std::uint64_t offset, block_state before) {
  if (change* c = touched(offset)) return *c;
  changes_.push_back({offset, before, before});
  return changes_.back();
}

// Each block the command touched that ends otherwise than it began takes
// its old area away from the raster from this step on and adds its new one;
// a block that ends as it began keeps its segment.
void timeline_recorder::settle() {
  for (const change& c : changes_) {
    if (c.before == c.now) continue;
    if (c.before.exists) add_from(steps_, c.offset, c.before.extent, c.before.free, -1);
    if (c.now.exists) add_from(steps_, c.offset, c.now.extent, c.now.free, 1);
    if (!exact_) continue;
    const std::size_t at = locate(c.offset, c.now.exists);
    if (at == table_.size()) continue;
    const slot s = table_[at];
    if (s.extent != 0) {
      close(s.start, steps_, c.offset, s.extent & ~free_bit, (s.extent & free_bit) != 0);
    }
    if (c.now.exists) {
      table_[at] = slot{c.offset, steps_, c.now.extent | (c.now.free ? free_bit : 0)};
    } else {
      erase_at(at);
    }
  }
  changes_.clear();
  if (exact_) check_limit();
  const std::size_t column = steps_ >> column_shift_;
  column_breaks_[column] = std::max(column_breaks_[column], height_);
  column_mapped_[column] = std::max(column_mapped_[column], mapped_now_);
}

// Keeps a closed segment. Each open segment will close too, so once those
// closed and open after a command outnumber the limit, the segments, and the
// table kept for them, are dropped.
void timeline_recorder::close(std::uint64_t start, std::uint64_t end, std::uint64_t offset,
                              std::uint64_t extent, bool free) {
  if (end <= start) return;
  segments_.push_back({start, end, offset, extent, free});
}

void timeline_recorder::check_limit() {
  if (segments_.size() + table_used_ <= max_segments_) return;
  exact_ = false;
  segments_.clear();
  segments_.shrink_to_fit();
  table_.clear();
  table_.shrink_to_fit();
  table_used_ = 0;
}

// The blocks still standing count in the raster for ever; the steps past
// the last are taken out of the last column, whose share of each row is
// what every column after it holds.
void timeline_recorder::finish() {
  if (finished_) return;
  settle();
  // Closing what is open moves segments from the table to the list; the
  // count stays within the limit.
  for (const slot& s : table_) {
    if (s.offset != vacant) {
      segments_.push_back(
          {s.start, steps_ + 1, s.offset, s.extent & ~free_bit, (s.extent & free_bit) != 0});
    }
  }
  table_.clear();
  table_.shrink_to_fit();
  table_used_ = 0;
  for (const auto& held : open_mappings_) mappings_[held.second].end = steps_ + 1;
  open_mappings_.clear();
  // A mapping made and given back within one command was never held after
  // a command, as a segment that closes where it opens is none.
  std::erase_if(mappings_, [](const timeline_mapping& m) { return m.end <= m.start; });

  cells();
  const std::size_t last = columns() - 1;
  const std::uint64_t past = (std::uint64_t{last + 1} << column_shift_) - (steps_ + 1);
  if (past > 0) {
    const double share = static_cast<double>(past) / static_cast<double>(steps_per_column());
    const std::size_t stride = grid_rows_ + 1;
    area* column = cells_.data() + last * stride;
    const area* after = column + stride;
    for (std::size_t r = 0; r < stride; ++r) {
      column[r].used -= after[r].used * share;
      column[r].free -= after[r].free * share;
    }
  }
  differences_.clear();
  differences_.shrink_to_fit();
  finished_ = true;
  std::sort(segments_.begin(), segments_.end(),
            [](const timeline_segment& a, const timeline_segment& b) {
              return a.offset != b.offset ? a.offset < b.offset : a.start < b.start;
            });
}

std::vector<timeline_segment> timeline_recorder::open_segments() const {
  std::vector<timeline_segment> open;
  for (const slot& s : table_) {
    if (s.offset != vacant && s.extent != 0) {
      open.push_back(
          {s.start, steps_ + 1, s.offset, s.extent & ~free_bit, (s.extent & free_bit) != 0});
    }
  }
  std::sort(open.begin(), open.end(), [](const timeline_segment& a, const timeline_segment& b) {
    return a.offset < b.offset;
  });
  return open;
}

// ---- the table of blocks: linear probing, deletion by backward shift ----

std::size_t timeline_recorder::home(std::uint64_t offset) const {
  const std::uint64_t region = (offset >> region_shift) * 0x9e3779b97f4a7c15ull >> 24;
  const std::uint64_t granule = (offset >> key_shift) & ((1u << (region_shift - key_shift)) - 1);
  return static_cast<std::size_t>((region << (region_shift - key_shift)) + granule) &
         (table_.size() - 1);
}

std::size_t timeline_recorder::locate(std::uint64_t offset, bool add) {
  if (add && 5 * (table_used_ + 1) > 3 * table_.size()) rebuild_table(2 * table_.size());
  const std::size_t mask = table_.size() - 1;
  for (std::size_t i = home(offset);; i = (i + 1) & mask) {
    if (table_[i].offset == offset) return i;
    if (table_[i].offset != vacant) continue;
    if (!add) return table_.size();
    table_[i] = slot{offset, 0, 0};  // no segment yet
    ++table_used_;
    return i;
  }
}

void timeline_recorder::erase_at(std::size_t at) {
  const std::size_t mask = table_.size() - 1;
  for (std::size_t j = (at + 1) & mask; table_[j].offset != vacant; j = (j + 1) & mask) {
    // An entry may fill the hole unless its home lies cyclically in (at, j].
    const std::size_t h = home(table_[j].offset);
    const bool stays = at <= j ? (h > at && h <= j) : (h > at || h <= j);
    if (stays) continue;
    table_[at] = table_[j];
    at = j;
  }
  table_[at].offset = vacant;
  --table_used_;
}

void timeline_recorder::rebuild_table(std::size_t size) {
  decltype(table_) old(size, slot{vacant, 0, 0});
  old.swap(table_);
  const std::size_t mask = table_.size() - 1;
  for (const slot& s : old) {
    if (s.offset == vacant) continue;
    std::size_t i = home(s.offset);
    while (table_[i].offset != vacant) i = (i + 1) & mask;
    table_[i] = s;
  }
}

// ---- the raster ----

std::size_t timeline_recorder::columns() const {
  return static_cast<std::size_t>((steps_ >> column_shift_) + 1);
}

std::size_t timeline_recorder::rows() const {
  return static_cast<std::size_t>((peak_ + bytes_per_row() - 1) >> row_shift_);
}

void timeline_recorder::fit_columns() {
  while (steps_ >= most_columns * steps_per_column()) merge_columns();
  if (columns() > grid_columns_) {
    resize_grid(power_of_two_at_least(columns(), grid_columns_, most_columns), grid_rows_);
  }
}

void timeline_recorder::fit_rows() {
  while (peak_ > most_rows * bytes_per_row()) merge_rows();
  if (rows() > grid_rows_) {
    resize_grid(grid_columns_, power_of_two_at_least(rows(), grid_rows_, most_rows));
  }
}

// With every difference kept, a bigger grid only needs the entries copied:
// what lies past the old capacity is what lay at its edge.
void timeline_recorder::resize_grid(std::size_t columns, std::size_t rows) {
  decltype(differences_) grown((columns + 1) * (rows + 1), area{0, 0});
  if (!differences_.empty()) {
    for (std::size_t c = 0; c <= grid_columns_; ++c) {
      std::copy_n(differences_.begin() + static_cast<std::ptrdiff_t>(c * (grid_rows_ + 1)),
                  grid_rows_ + 1, grown.begin() + static_cast<std::ptrdiff_t>(c * (rows + 1)));
    }
  }
  differences_.swap(grown);
  grid_columns_ = columns;
  grid_rows_ = rows;
  column_breaks_.resize(columns, 0);
  column_mapped_.resize(columns, 0);
  cells_valid_ = false;
}

// Cells 2j and 2j + 1 become cell j, of their sum. On differences d that is
// d'(j) = d(2j - 1) + 2 d(2j) + d(2j + 1), so nothing is summed over the grid.
// The capacity is even, so the first entry has no d(2j - 1) and the last,
// the extra one, no d(2j + 1); each sum is added up in that order.
void timeline_recorder::merge_columns() {
  const std::size_t stride = grid_rows_ + 1;
  auto column = [&](std::size_t c) { return differences_.data() + c * stride; };
  const std::size_t last = grid_columns_;  // the extra column
  {
    area* to = column(0);
    const area* after = column(1);
    for (std::size_t r = 0; r < stride; ++r) {
      to[r] = area{2 * to[r].used + after[r].used, 2 * to[r].free + after[r].free};
    }
  }
  for (std::size_t j = 1; 2 * j < last; ++j) {
    area* to = column(j);
    const area* before = column(2 * j - 1);
    const area* mid = column(2 * j);
    const area* after = column(2 * j + 1);
    for (std::size_t r = 0; r < stride; ++r) {
      to[r] = area{2 * mid[r].used + before[r].used + after[r].used,
                   2 * mid[r].free + before[r].free + after[r].free};
    }
  }
  {
    area* to = column(last / 2);
    const area* before = column(last - 1);
    const area* mid = column(last);
    for (std::size_t r = 0; r < stride; ++r) {
      to[r] = area{2 * mid[r].used + before[r].used, 2 * mid[r].free + before[r].free};
    }
  }
  std::fill(differences_.begin() + static_cast<std::ptrdiff_t>((last / 2 + 1) * stride),
            differences_.end(), area{0, 0});
  for (std::vector<std::uint64_t>* tops : {&column_breaks_, &column_mapped_}) {
    std::vector<std::uint64_t>& v = *tops;
    for (std::size_t j = 0; j < v.size(); ++j) {
      const std::uint64_t a = 2 * j < v.size() ? v[2 * j] : 0;
      const std::uint64_t b = 2 * j + 1 < v.size() ? v[2 * j + 1] : 0;
      v[j] = std::max(a, b);
    }
  }
  ++column_shift_;
  cells_valid_ = false;
}

void timeline_recorder::merge_rows() {
  const std::size_t stride = grid_rows_ + 1;
  const std::size_t last = grid_rows_;  // the extra row; even, as for columns
  for (std::size_t c = 0; c <= grid_columns_; ++c) {
    area* d = differences_.data() + c * stride;
    d[0] = area{2 * d[0].used + d[1].used, 2 * d[0].free + d[1].free};
    // Entry i reads 2i - 1 to 2i + 1, none of which an earlier entry wrote.
    for (std::size_t i = 1; 2 * i < last; ++i) {
      d[i] = area{2 * d[2 * i].used + d[2 * i - 1].used + d[2 * i + 1].used,
                  2 * d[2 * i].free + d[2 * i - 1].free + d[2 * i + 1].free};
    }
    d[last / 2] = area{2 * d[last].used + d[last - 1].used, 2 * d[last].free + d[last - 1].free};
    std::fill(d + last / 2 + 1, d + stride, area{0, 0});
  }
  ++row_shift_;
  cells_valid_ = false;
}

// A block's area, `sign` times, in every step from `step` on: its header in
// use, and its space in use or free.
void timeline_recorder::add_from(std::uint64_t step, std::uint64_t offset, std::uint64_t extent,
                                 bool free, double sign) {
  const std::size_t stride = grid_rows_ + 1;
  const std::uint64_t row = offset >> row_shift_;
  cells_valid_ = false;
  if (((offset + extent - 1) >> row_shift_) == row) {
    // Most blocks lie within one row, so the steps' differences are applied
    // as they are found: the part of the step's column from the step on
    // (never none), then the rest of a column in the next one.
    const auto used = static_cast<double>(free ? H : extent);
    const auto unused = static_cast<double>(free ? extent - H : 0);
    const std::uint64_t column = step >> column_shift_;
    const std::uint64_t part = ((column + 1) << column_shift_) - step;
    const std::uint64_t rest = (std::uint64_t{1} << column_shift_) - part;
    area* cell = differences_.data() + column * stride + row;
    double v = sign * static_cast<double>(part);
    cell[0].used += v * used;
    cell[0].free += v * unused;
    cell[1].used -= v * used;
    cell[1].free -= v * unused;
    if (rest == 0) return;
    cell += stride;
    v = sign * static_cast<double>(rest);
    cell[0].used += v * used;
    cell[0].free += v * unused;
    cell[1].used -= v * used;
    cell[1].free -= v * unused;
    return;
  }
  add_across_rows(step, offset, extent, free, sign);
}

// add_from for a block over more than one row.
void timeline_recorder::add_across_rows(std::uint64_t step, std::uint64_t offset,
                                        std::uint64_t extent, bool free, double sign) {
  const std::size_t stride = grid_rows_ + 1;
  const differences across = steps_from(step, column_shift_);
  const differences used = bytes_between(offset, free ? offset + H : offset + extent, row_shift_);
  differences unused;
  if (free && extent > H) unused = bytes_between(offset + H, offset + extent, row_shift_);
  for (int i = 0; i < across.count; ++i) {
    area* column = differences_.data() + across.at[i] * stride;
    const double v = sign * across.value[i];
    for (int j = 0; j < used.count; ++j) column[used.at[j]].used += v * used.value[j];
    for (int j = 0; j < unused.count; ++j) column[unused.at[j]].free += v * unused.value[j];
  }
}

const std::vector<timeline_recorder::area, big_table_allocator<timeline_recorder::area>>&
timeline_recorder::cells() const {
  if (cells_valid_ || finished_) return cells_;
  cells_ = differences_;
  const std::size_t stride = grid_rows_ + 1;
  for (std::size_t c = 0; c <= grid_columns_; ++c) {
    area* d = cells_.data() + c * stride;
    for (std::size_t r = 1; r < stride; ++r) {
      d[r].used += d[r - 1].used;
      d[r].free += d[r - 1].free;
    }
  }
  for (std::size_t c = 1; c <= grid_columns_; ++c) {
    area* d = cells_.data() + c * stride;
    const area* before = d - stride;
    for (std::size_t r = 0; r < stride; ++r) {
      d[r].used += before[r].used;
      d[r].free += before[r].free;
    }
  }
  cells_valid_ = true;
  return cells_;
}

double timeline_recorder::used_area(std::size_t column, std::size_t row) const {
  if (column >= columns() || row >= rows()) return 0;
  return cells()[column * (grid_rows_ + 1) + row].used;
}

double timeline_recorder::free_area(std::size_t column, std::size_t row) const {
  if (column >= columns() || row >= rows()) return 0;
  return cells()[column * (grid_rows_ + 1) + row].free;
}

std::uint64_t timeline_recorder::column_break(std::size_t column) const {
  return column < column_breaks_.size() ? column_breaks_[column] : 0;
}
