#include "views/heap_picture.h"

#include "heap/heap_view.h"

// An even number of cells, so that pairs join without a cell left over.
heap_picture::heap_picture(std::size_t width) : free_(width < 2 ? 2 : width & ~std::size_t{1}, 0) {}

void heap_picture::cover(std::uint64_t height) {
  while (height > cell_ * free_.size()) {
    const std::size_t n = free_.size();
    for (std::size_t i = 0; i < n / 2; ++i) free_[i] = free_[2 * i] + free_[2 * i + 1];
    for (std::size_t i = n / 2; i < n; ++i) free_[i] = 0;
    cell_ *= 2;
  }
  height_ = height;
}

void heap_picture::free_range(std::uint64_t from, std::uint64_t to, bool add) {
  while (from < to) {
    const std::uint64_t i = from / cell_;
    const std::uint64_t end = (i + 1) * cell_ < to ? (i + 1) * cell_ : to;
    if (i < free_.size()) {
      if (add) {
        free_[i] += end - from;
      } else {
        free_[i] -= end - from;
      }
    }
    from = end;
  }
}

void heap_picture::on_event(const alloc_event& e) {
  const heap_view heap;
  switch (e.kind) {
    case alloc_event_kind::grow:
      cover(heap.height());
      break;
    case alloc_event_kind::release: {
      const block_view b = heap.block(e.block);
      free_range(b.offset + H, b.offset + H + b.space, true);
      break;
    }
    case alloc_event_kind::merge: {
      // The absorbed header becomes part of the free space.
      const std::uint64_t at = heap.offset(e.other);
      free_range(at, at + H, true);
      break;
    }
    case alloc_event_kind::split: {
      const std::uint64_t start = heap.offset(e.block) + H;
      free_range(start, heap.offset(e.other) + H, false);
      break;
    }
    case alloc_event_kind::reuse: {
      const block_view b = heap.block(e.block);
      free_range(b.offset + H, b.offset + H + b.space, false);
      break;
    }
    case alloc_event_kind::trim: {
      const block_view b = heap.block(e.block);
      free_range(b.offset + H, b.offset + H + b.space, false);
      height_ = b.offset;
      break;
    }
    default:
      break;
  }
}

std::string heap_picture::draw() const {
  std::string line;
  const std::uint64_t cells = (height_ + cell_ - 1) / cell_;
  for (std::uint64_t i = 0; i < cells && i < free_.size(); ++i) {
    const std::uint64_t end = (i + 1) * cell_ < height_ ? (i + 1) * cell_ : height_;
    const std::uint64_t bytes = end - i * cell_;
    line.push_back(free_[i] == 0 ? '#' : free_[i] >= bytes ? '.' : ':');
  }
  return line;
}
