/*
 * Tallies the allocator's events while a run goes on, then turns the tallies into named figures
 * for text or JSON. Events about blocks move the height, the block count and the hidden, free and
 * mapped bytes, while the end of a command moves the live bytes of its entry and takes their
 * peaks. finish() joins a copy of the tallies with the heap as it stands at that moment, so both
 * must belong to the same run. One ordered field list then feeds both writers and the lookup by
 * name.
 */
#include "views/metrics.h"

#include <algorithm>
#include <cstdio>

#include "heap/heap_view.h"
#include "views/json_writer.h"

const char* policy_name(int placement_mode) {
  switch (placement_mode) {
    case 1:
      return "first";
    case 2:
      return "best";
    case 3:
      return "worst";
    case 4:
      return "next";
    default:
      return "none";
  }
}

// Growth events add to the height instead of measuring it, so it has to start from the heap's real
// one.
metrics_observer::metrics_observer() : height_(heap_view().height()) {}

void metrics_observer::on_alloc_event(const alloc_event& e) {
  // Each case keeps the free tally itself, so one switch serves both.
  switch (e.kind) {
    case alloc_event_kind::grow: {
      ++m_.grow;
      ++blocks_;
      m_.free_blocks_examined += e.examined;
      // Compares the total of free bytes, not the largest block: two free blocks of 40 count
      // against a request of 64, though neither could hold it.
      if (free_.bytes() >= e.size) ++m_.grow_despite_free;
      height_ += H + e.size;
      if (height_ > m_.heap_peak) m_.heap_peak = height_;
      // Tested wherever either part can rise. The two parts may peak at different times, so this
      // is not the sum of heap_peak and mapped_peak.
      if (height_ + mapped_ > m_.footprint_peak) m_.footprint_peak = height_ + mapped_;
      break;
    }
    // A free block becomes a used one, so the number of blocks stays the same.
    case alloc_event_kind::reuse:
      ++m_.reuse;
      m_.free_blocks_examined += e.examined;
      free_.on_event(e);
      break;
    case alloc_event_kind::split:
      ++m_.split;
      // One free block becomes a used one and a free rest.
      ++blocks_;
      m_.free_blocks_examined += e.examined;
      free_.on_event(e);
      break;
    case alloc_event_kind::release:
      free_.on_event(e);
      break;
    case alloc_event_kind::merge:
      ++m_.merge;
      --blocks_;
      hidden_ += H - e.size;  // the absorbed header's bytes the record leaves out
      free_.on_event(e);
      break;
    case alloc_event_kind::trim: {
      ++m_.trim;
      --blocks_;
      // Read from the heap itself, so the event has to arrive while the trimmed block's record can
      // still be read.
      const block_view b = heap_view().block(e.block);
      // Takes back the bytes this block was hiding; they leave the heap with it.
      hidden_ -= b.space - b.size;
      // The trimmed block was the last, so the heap now ends where it began.
      height_ = b.offset;
      free_.on_event(e);
      break;
    }
    case alloc_event_kind::move:
      ++m_.move;
      break;
    case alloc_event_kind::stay:
      ++m_.stay;
      break;
    case alloc_event_kind::map:
      // Unmapping takes off the same field, so both events must carry the same size for the tally
      // to come back to 0.
      mapped_ += e.block_size;
      if (mapped_ > m_.mapped_peak) m_.mapped_peak = mapped_;
      if (height_ + mapped_ > m_.footprint_peak) m_.footprint_peak = height_ + mapped_;
      break;
    case alloc_event_kind::unmap:
      mapped_ -= e.block_size;
      break;
    case alloc_event_kind::shrink_in_place:
      ++m_.shrink_in_place;
      // The tail cut off becomes a block of its own; the height does not change.
      ++blocks_;
      free_.on_event(e);
      break;
    case alloc_event_kind::grow_in_place: {
      ++m_.grow_in_place;
      // Growing in place may absorb a block, leave a rest as a new block, raise the heap's end, or
      // combine these. Absorbing one and leaving a rest gives -1 + 1, so the count stays as it
      // was.
      const in_place_growth g = growth_of(e);
      if (g.absorbs) --blocks_;
      if (g.rest != 0) ++blocks_;
      height_ += g.raise;
      if (height_ > m_.heap_peak) m_.heap_peak = height_;
      if (height_ + mapped_ > m_.footprint_peak) m_.footprint_peak = height_ + mapped_;
      free_.on_event(e);
      break;
    }
    case alloc_event_kind::coalesce_pass:
      ++m_.coalesce_passes;
      break;
    case alloc_event_kind::fail:
      ++m_.fail;
      // A search that ended in failure still cost its examined blocks.
      m_.free_blocks_examined += e.examined;
      break;
    case alloc_event_kind::command_begin:
      if (e.context != nullptr) begin_command(command_of(e.context));
      break;
    case alloc_event_kind::command_end:
      // A skipped command is not counted and leaves the live bytes and their peaks alone.
      if (e.context != nullptr && command_of(e.context).outcome != command_outcome::skipped) {
        end_command(command_of(e.context));
      }
      break;
  }
}

void metrics_observer::begin_command(const alloc_command& c) {
  // A run starts from an empty heap; the first command finds it so.
  if (c.number == 1) height_ = heap_view().height();
  // The entry's record is needed when the command ends; fetching it now
  // hides the miss behind the allocator's work.
  if (static_cast<std::uint64_t>(c.slot) < asked_.size()) {
    // A negative slot turns into a huge unsigned number and fails the test, as does an entry
    // without a record yet. The 1 asks for the line to be fetched for writing.
    __builtin_prefetch(&asked_[static_cast<std::size_t>(c.slot)], 1);
  }
}

void metrics_observer::end_command(const alloc_command& c) {
  ++m_.commands;
  // A command without an entry changes no live bytes but still counts and still reaches the peak
  // tests below.
  if (c.entry >= 0) {
    const auto entry = static_cast<std::size_t>(c.slot);
    // Must come before the reference is taken: growing can move the records and would leave it
    // dangling.
    if (entry >= asked_.size()) grow_asked(entry);
    std::uint64_t& asked = asked_[entry];
    if (current_heap_model().mmap_threshold != 0) count_mapped(entry, c, asked);
    // Three cases change the entry. A request that was not done but still has a result matches
    // none of them, so the entry keeps its bytes.
    if (c.op == command_op::release) {
      live_ -= asked;
      asked = 0;
    } else if (c.outcome == command_outcome::done) {
      // The difference may wrap below zero, and the unsigned sum wraps back: with 100 live, going
      // from 40 to 10 gives 70.
      live_ += static_cast<std::uint64_t>(c.size) - asked;
      asked = static_cast<std::uint64_t>(c.size);
    } else if (c.result == nullptr) {
      live_ -= asked;  // a failed request leaves the entry null
      asked = 0;
    }
  }
  // Live bytes change once per command, after it is over, so a block being moved is never counted
  // twice.
  if (live_ > m_.live_peak) m_.live_peak = live_;
  // The mapped bytes are part of live_, so the difference is the heap's share. Its peak can fall
  // on another command than that of live_, which is why it is kept separately.
  if (live_ - live_mapped_ > heap_live_peak_) heap_live_peak_ = live_ - live_mapped_;
  if (hidden_ > m_.hidden_bytes_peak) m_.hidden_bytes_peak = hidden_;
}

// Under a mapping threshold, whether the entry's bytes are held by a mapping
// after the command, so that utilization counts only the heap's own. Called
// before the entry's asked bytes change, with those it had.
[[gnu::noinline]] void metrics_observer::count_mapped(std::size_t entry, const alloc_command& c,
                                                      std::uint64_t was_asked) {
  // asked_ has already been grown to cover this entry, so taking its size brings the index into
  // range.
  if (entry >= entry_mapped_.size()) entry_mapped_.resize(asked_.size(), false);
  const bool was = entry_mapped_[entry];
  // Starts from the old state, so a command that changes nothing takes off and adds back the same
  // bytes.
  bool now = was;
  std::uint64_t now_asked = was_asked;
  if (c.op == command_op::release) {
    now = false;
    now_asked = 0;
  } else if (c.outcome == command_outcome::done) {
    now = c.result != nullptr && meta_mapped(c.result);
    now_asked = static_cast<std::uint64_t>(c.size);
  } else if (c.result == nullptr) {
    now = false;
    now_asked = 0;
  }
  // Taking off the old bytes and adding the new ones covers every change: 100 mapped bytes resized
  // to 50 on the heap give -100, and 100 to 300, both mapped, give +200.
  if (was) live_mapped_ -= was_asked;
  if (now) live_mapped_ += now_asked;
  entry_mapped_[entry] = now;
}

// Entries come one more at a time, so the records grow by halves ahead of
// them; a record past the last entry made is 0, as a new entry's is.
[[gnu::noinline]] void metrics_observer::grow_asked(std::size_t entry) {
  // The first call makes 1024 records; entry 1024 then makes max(1025, 1536, 1024) = 1536. The
  // first term covers an entry far beyond the rest.
  asked_.resize(std::max({entry + 1, asked_.size() + asked_.size() / 2, std::size_t{1024}}), 0);
}

heap_metrics metrics_observer::finish() const {
  // Works on a copy, so the running tallies are not disturbed and the figures can be taken more
  // than once.
  heap_metrics m = m_;
  m.policy = policy_name(placement_mode());
  m.model = current_heap_model();
  m.hidden_bytes_final = hidden_;
  m.live_final = live_;
  const heap_view heap;
  m.heap_final = heap.height();
  // Only growth events raise the peak, so a height the heap already had before them is brought in
  // here.
  if (m.heap_final > m.heap_peak) m.heap_peak = m.heap_final;
  // Kept up decision by decision, so the end needs no walk of the heap.
  m.blocks_final = blocks_;
  m.free_blocks_final = free_.blocks();
  m.free_bytes_final = free_.bytes();
  m.largest_free_final = heap.largest_free();
  // Utilization counts the live bytes the heap's blocks hold; with nothing
  // mapped they are all the live bytes.
  const std::uint64_t heap_live_peak = m.model.mmap_threshold != 0 ? heap_live_peak_ : m.live_peak;
  // A live peak of 600 in a heap that peaked at 800 gives 0.75. The two peaks need not be from the
  // same moment, and a heap that never grew gives 0 instead of a division by zero.
  m.utilization =
      m.heap_peak == 0 ? 0 : static_cast<double>(heap_live_peak) / static_cast<double>(m.heap_peak);
  m.mapped_final = mapped_;
  if (m.heap_final + mapped_ > m.footprint_peak) m.footprint_peak = m.heap_final + mapped_;
  // The footprint includes the heap, so its peak can't be below the heap's, which may just have
  // been raised above.
  if (m.heap_peak > m.footprint_peak) m.footprint_peak = m.heap_peak;
  // Here all live bytes count, mapped ones too, because the footprint holds both.
  m.footprint_utilization = m.footprint_peak == 0 ? 0
                                                  : static_cast<double>(m.live_peak) /
                                                        static_cast<double>(m.footprint_peak);
  // With 100 free bytes and a largest block of 25 this is 0.75; when a single block holds all the
  // free bytes it is 0.
  m.external_fragmentation_final =
      m.free_bytes_final == 0
          ? 0
          : 1 - static_cast<double>(m.largest_free_final) / static_cast<double>(m.free_bytes_final);
  return m;
}

namespace {
// The order here is the order of output. metric_fields looks up "merge" and "resize" to place
// further fields beside them and does not test for their absence, so those names must stay in
// step.
std::vector<metric_field> model_fields(const heap_metrics& m) {
  using k = metric_field::kind;
  // The members are name, kind, count, ratio and text; those the kind does not use stay 0 or
  // empty.
  auto count = [](const char* name, std::uint64_t v) {
    return metric_field{name, k::count, v, 0, {}};
  };
  auto ratio = [](const char* name, double v) { return metric_field{name, k::ratio, 0, v, {}}; };
  return {
      metric_field{"policy", k::text, 0, 0, m.policy},
      // The mechanism the figures were measured on travels with them.
      metric_field{"merge_rule", k::text, 0, 0, merge_rule_name(m.model.merge)},
      metric_field{"align", k::text, 0, 0, std::to_string(m.model.align)},
      metric_field{"resize", k::text, 0, 0, resize_rule_name(m.model.resize)},
      count("commands", m.commands),
      count("grow", m.grow),
      count("reuse", m.reuse),
      count("split", m.split),
      count("merge", m.merge),
      count("trim", m.trim),
      count("move", m.move),
      count("stay", m.stay),
      count("shrink_in_place", m.shrink_in_place),
      count("grow_in_place", m.grow_in_place),
      count("fail", m.fail),
      count("heap_peak", m.heap_peak),
      count("heap_final", m.heap_final),
      count("live_peak", m.live_peak),
      count("live_final", m.live_final),
      ratio("utilization", m.utilization),
      count("blocks_final", m.blocks_final),
      count("free_blocks_final", m.free_blocks_final),
      count("free_bytes_final", m.free_bytes_final),
      count("largest_free_final", m.largest_free_final),
      ratio("external_fragmentation_final", m.external_fragmentation_final),
      count("free_blocks_examined", m.free_blocks_examined),
      count("grow_despite_free", m.grow_despite_free),
      count("hidden_bytes_final", m.hidden_bytes_final),
      count("hidden_bytes_peak", m.hidden_bytes_peak),
  };
}
}  // namespace

std::vector<metric_field> metric_fields(const heap_metrics& m) {
  std::vector<metric_field> fields = model_fields(m);
  using k = metric_field::kind;
  // A named model shows its name before its parts, only where it is named.
  if (m.model.name != nullptr)
    fields.insert(fields.begin() + 1, metric_field{"model", k::text, 0, 0, m.model.name});
  // Searches anew for each insertion, because inserting invalidates the iterators found before.
  const auto named = [&](std::string_view name) {
    return std::find_if(fields.begin(), fields.end(),
                        [&](const metric_field& f) { return std::string_view(f.name) == name; });
  };
  // The list order, the coalescing rule and its passes show only where they
  // are not the default, each beside its kin.
  if (m.model.coalesce != coalesce_rule::immediate) {
    // The order field is later inserted at this same place, so when both are shown they read
    // resize, order, coalesce.
    fields.insert(named("resize") + 1,
                  metric_field{"coalesce", k::text, 0, 0, coalesce_rule_name(m.model.coalesce)});
    fields.insert(named("merge") + 1,
                  metric_field{"coalesce_passes", k::count, m.coalesce_passes, 0, {}});
  }
  if (m.model.order != list_order::address) {
    fields.insert(named("resize") + 1,
                  metric_field{"order", k::text, 0, 0, list_order_name(m.model.order)});
  }
  // Below, the threshold goes in just ahead of resize, while its figures go to the end and leave
  // the others where they were.
  if (m.model.mmap_threshold == 0) return fields;
  // The mapping threshold and its figures show only where it is set.
  fields.insert(named("resize"), metric_field{"mmap_threshold", k::text, 0, 0,
                                              std::to_string(m.model.mmap_threshold)});
  fields.push_back(metric_field{"mapped_peak", k::count, m.mapped_peak, 0, {}});
  fields.push_back(metric_field{"mapped_final", k::count, m.mapped_final, 0, {}});
  fields.push_back(metric_field{"footprint_peak", k::count, m.footprint_peak, 0, {}});
  fields.push_back(metric_field{"footprint_utilization", k::ratio, 0, m.footprint_utilization, {}});
  return fields;
}

// Returns false and leaves `value` alone for an unknown name, a text field, or a figure not shown
// under this model, such as mapped_peak without a threshold.
bool metric_value(const heap_metrics& m, const std::string& name, double& value) {
  for (const metric_field& f : metric_fields(m)) {
    if (name != f.name || f.type == metric_field::kind::text) continue;
    // A double holds counts exactly up to 2^53.
    value = f.type == metric_field::kind::count ? static_cast<double>(f.count) : f.ratio;
    return true;
  }
  return false;
}

namespace {

// Four decimals for people to read: 0.75 becomes 0.7500.
std::string ratio_text(double v) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.4f", v);
  return digits;
}

}  // namespace

std::string model_text(const heap_model& model) {
  std::string text = std::string("merge ") + merge_rule_name(model.merge) + ", align " +
                     std::to_string(model.align);
  // Named only when set, so that the default model reads as it always has.
  if (model.resize != resize_rule::move)
    text += std::string(", resize ") + resize_rule_name(model.resize);
  if (model.mmap_threshold != 0) text += ", mmap-threshold " + std::to_string(model.mmap_threshold);
  if (model.order != list_order::address)
    text += std::string(", order ") + list_order_name(model.order);
  if (model.coalesce != coalesce_rule::immediate)
    text += std::string(", coalesce ") + coalesce_rule_name(model.coalesce);
  // Comes last because it puts all the parts above in brackets after the name.
  if (model.name != nullptr) text = std::string(model.name) + " (" + text + ")";
  return text;
}

// Writes one whole object and no key, so the caller can place it as the value of a key of its own.
void write_model_json(const heap_model& model, json_out& j) {
  j.begin_object();
  if (model.name != nullptr) j.key("name").value(model.name);
  j.key("merge").value(merge_rule_name(model.merge));
  j.key("align").value(std::uint64_t{model.align});
  j.key("resize").value(resize_rule_name(model.resize));
  // Optional parts are left out at their defaults, by the same tests as in metric_fields.
  if (model.mmap_threshold != 0) j.key("mmap_threshold").value(model.mmap_threshold);
  if (model.order != list_order::address) j.key("order").value(list_order_name(model.order));
  if (model.coalesce != coalesce_rule::immediate)
    j.key("coalesce").value(coalesce_rule_name(model.coalesce));
  j.end_object();
}

void write_stats_text(const heap_metrics& m, output_buffer& out) {
  out.write(std::string("\nstats:\n"));
  for (const metric_field& f : metric_fields(m)) {
    std::string line = std::string("  ") + f.name;
    // Pads the name so that the values start in one column. It would also cut a longer name: with
    // the indent, external_fragmentation_final takes 30 of the 32.
    line.resize(32, ' ');
    switch (f.type) {
      case metric_field::kind::text:
        line += f.text;
        break;
      case metric_field::kind::count:
        line += std::to_string(f.count);
        break;
      case metric_field::kind::ratio:
        line += ratio_text(f.ratio);
        break;
    }
    line += '\n';
    out.write(line);
  }
}

void write_stats_json(const heap_metrics& m, json_out& j) {
  j.begin_object();
  for (const metric_field& f : metric_fields(m)) {
    // The model is one object, in the place of its first field.
    const std::string_view name = f.name;
    // These are written inside the model object. Skipping the "model" text field also keeps that
    // key from appearing twice.
    if (name == "model" || name == "align" || name == "resize" || name == "mmap_threshold" ||
        name == "coalesce")
      continue;
    // merge_rule is in the list for every model, so it can mark the object's place; the name field
    // is there only for a named one.
    if (name == "merge_rule") {
      j.key("model");
      write_model_json(m.model, j);
      continue;
    }
    j.key(name);
    switch (f.type) {
      case metric_field::kind::text:
        j.value(f.text);
        break;
      case metric_field::kind::count:
        j.value(f.count);
        break;
      case metric_field::kind::ratio:
        // Written to full precision, unlike the four decimals of the text form.
        j.value(f.ratio);
        break;
    }
  }
  j.end_object();
}
