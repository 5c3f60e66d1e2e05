/*
 * Draws one run as a single SVG picture: the final heap as a map by address, and below it a
 * timeline of the heap and its break, step by step. When the model has a mapping threshold, a lane
 * for mappings goes between the two. write_svg works out the page size and calls the section
 * writers in turn; they stream markup through svg_out into the caller's buffer, so call order is
 * also paint order. Sections sit at fixed heights set by the constants below. The map, the
 * mappings and the timeline each have an exact form and a condensed one for data too numerous to
 * draw singly.
 */
#include "views/svg_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "views/metrics.h"

namespace {

// The page, in pixels.
constexpr double margin_left = 90;
constexpr double margin_right = 24;
// Leaves room for the rows above the map: the title's baseline at 22, the subtitle's at 40, the
// legend's swatches from 54 and the map's own label at 68.
constexpr double map_top = 76;
// The map ends at 112 and its axis text reaches down to 142, so a change here must keep that clear
// of the lane label at lanes_top - 10.
constexpr double map_height = 36;
// The first of the lanes below the map: the mappings' when the model maps,
// then the timeline.
constexpr double lanes_top = 196;
constexpr double mappings_height = 80;
constexpr double mappings_gap = 34;  // room for the timeline's label
constexpr double timeline_height = 320;
// Holds the step numbers at 16 below the frame, the axis caption at 32 and the legend's swatches
// from 44 to 56.
constexpr double below_timeline = 78;

// Fills from light to dark: the share of a cell in use, in levels.
constexpr int levels = 5;
// Indexed by level, 0 for nothing in use up to levels - 1 for all in use. The two ends equal
// free_fill and used_fill, so shaded and exact drawings read alike. A larger `levels` needs more
// entries here and in the legend's names, or the extra ones are null pointers.
constexpr const char* level_fill[levels] = {"#ededed", "#c4c4c4", "#969696", "#666666", "#333333"};
constexpr const char* used_fill = "#333333";
constexpr const char* free_fill = "#ededed";

// Formats values straight into the output buffer, which it refers to and does not own. The
// whole-number overloads take exactly std::uint64_t and int; an unsigned int would convert equally
// well to several overloads and not compile, hence the std::uint64_t{...} at many calls.
class svg_out {
 public:
  explicit svg_out(output_buffer& out) : out_(out) {}
  // Strings go out as they are, so this is for markup and known words; text that may hold markup
  // characters goes through text().
  svg_out& operator<<(std::string_view s) {
    out_.write(s);
    return *this;
  }
  svg_out& operator<<(const char* s) { return *this << std::string_view(s); }
  svg_out& operator<<(char c) {
    out_.put(c);
    return *this;
  }
  svg_out& operator<<(std::uint64_t n) {
    out_.put_decimal(n);
    return *this;
  }
  svg_out& operator<<(int n) {
    if (n < 0) {
      out_.put('-');
      n = -n;
    }
    out_.put_decimal(static_cast<std::uint64_t>(n));
    return *this;
  }
  // Pixels, to a hundredth.
  svg_out& operator<<(double v) { return number(v, 2); }
  svg_out& number(double v, int decimals) {
    // SVG has no notation for infinity or NaN, so either is written as 0.
    if (!std::isfinite(v)) v = 0;
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, decimals);
    char* end = r.ptr;
    // Fixed notation pads with zeros, which are cut to keep the file small: 12.50 becomes 12.5,
    // and 90.00 loses its zeros and then its point. Without decimals nothing may be cut, or 100
    // would become 1.
    if (decimals > 0) {
      while (end[-1] == '0') --end;
      if (end[-1] == '.') --end;
    }
    std::string_view s(buffer, static_cast<std::size_t>(end - buffer));
    // A tiny negative value such as -0.001 rounds to -0.00 and is cut to -0.
    if (s == "-0") s = "0";
    out_.write(s);
    return *this;
  }
  // A scale factor, which may be far from 1.
  svg_out& factor(double v) {
    // Ten significant digits instead of two decimals: 886 pixels over 10,000,000 bytes is a factor
    // of 8.86e-05, which number(v, 2) would write as 0, flattening the whole drawing.
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::general, 10);
    out_.write(buffer, static_cast<std::size_t>(r.ptr - buffer));
    return *this;
  }
  svg_out& text(std::string_view bytes) {
    write_xml_text(out_, bytes);
    return *this;
  }

 private:
  output_buffer& out_;
};

// Up to five marks from 0 to `most`, evenly spread, none twice.
std::vector<std::uint64_t> ticks(std::uint64_t most) {
  std::vector<std::uint64_t> at;
  for (std::uint64_t i = 0; i <= 4; ++i) {
    // The floor of most * i / 4, split into quotient and remainder so that the product cannot
    // overflow for a large `most`. For 10 the marks are 0, 2, 5, 7 and 10.
    const std::uint64_t v = most / 4 * i + most % 4 * i / 4;
    // Values never decrease, so comparing with the last one finds every repeat: for 2 the five
    // values 0, 0, 1, 1, 2 leave 0, 1, 2, and for 0 a single mark remains.
    if (at.empty() || v != at.back()) at.push_back(v);
  }
  return at;
}

std::string bytes_label(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// Only the four placement policies take the word "fit"; another name, such as "none", stays as it
// is.
std::string policy_label(const std::string& policy) {
  if (policy == "first" || policy == "best" || policy == "worst" || policy == "next")
    return policy + " fit";
  return policy;
}

// A free block's payload: light, with sparse diagonal lines. A header:
// between, with a close cross-hatch. A block in use: dark and plain.
void write_patterns(svg_out& w, const char* suffix, const char* transform) {
  // Called twice by write_svg: with no suffix for the legend, drawn in pixels, and with "-map" and
  // an inverse scale for the map. The ids must match the url(#...) fills elsewhere, and
  // `transform` must bring its own leading space. The short strokes at two corners of the free
  // tile continue the diagonal across neighbouring tiles.
  w << "<pattern id=\"free" << suffix
    << "\" patternUnits=\"userSpaceOnUse\" width=\"6\" height=\"6\"" << transform
    << "><rect width=\"6\" height=\"6\" fill=\"" << free_fill
    << "\"/><path d=\"M0,6L6,0M-1,1L1,-1M5,7L7,5\" stroke=\"#9a9a9a\" stroke-width=\"1\"/>"
       "</pattern>\n"
    << "<pattern id=\"header" << suffix
    << "\" patternUnits=\"userSpaceOnUse\" width=\"4\" height=\"4\"" << transform
    << "><rect width=\"4\" height=\"4\" fill=\"#a8a8a8\"/><path d=\"M0,0L4,4M4,0L0,4\" "
       "stroke=\"#555555\" stroke-width=\"0.8\"/></pattern>\n";
}

// Every block as a rectangle of its own, its header drawn over it.
void write_map_blocks(svg_out& w, const heap_view& heap, const svg_options& options,
                      double plot_width, bool tooltips) {
  // The floor of 1 keeps the division finite for a heap of height 0.
  const double scale = plot_width / static_cast<double>(std::max<std::uint64_t>(heap.height(), 1));

  // Coordinates in bytes across, so each block's are whole numbers.
  w << "<g class=\"map\" transform=\"translate(" << margin_left << ',' << map_top << ") scale(";
  w.factor(scale) << ",1)\">\n";
  for (const block_view& b : heap) {
    // The rectangle covers the header and all of the block's space, while data-size carries the
    // recorded size, which can be smaller. Hidden bytes therefore show as part of their block.
    w << "<rect class=\"block\" data-offset=\"" << std::uint64_t{b.offset} << "\" data-size=\""
      << std::uint64_t{b.size} << "\" data-free=\"" << (b.free ? "1" : "0") << "\" x=\""
      << std::uint64_t{b.offset} << "\" width=\"" << std::uint64_t{H + b.space} << "\" height=\""
      << map_height << "\" fill=\"" << (b.free ? "url(#free-map)" : used_fill) << '"';
    if (!tooltips) {
      w << "/>\n";
      continue;
    }
    w << "><title>" << std::uint64_t{b.offset} << ": " << (b.free ? "free, " : "in use, ")
      << bytes_label(b.size);
    if (!b.free) {
      // The cut counts bytes and may fall inside a UTF-8 character; write_xml_text then writes the
      // stray bytes as \x escapes. The dots after the quote appear only when something was cut.
      const std::string_view shown = b.text.substr(0, options.tooltip_text_bytes);
      w << ", text \"";
      w.text(shown) << (shown.size() < b.text.size() ? "\"..." : "\"");
    }
    w << "</title></rect>\n";
  }
  // SVG paints in document order, so the headers need a second pass and a group after all the
  // blocks. The group carries the fill, which keeps each header's element short.
  w << "</g>\n<g class=\"map-headers\" transform=\"translate(" << margin_left << ',' << map_top
    << ") scale(";
  w.factor(scale) << ",1)\" fill=\"url(#header-map)\">\n";
  for (const block_view& b : heap) {
    w << "<rect x=\"" << std::uint64_t{b.offset} << "\" width=\"" << std::uint64_t{H}
      << "\" height=\"" << map_height << "\"/>\n";
  }
  w << "</g>\n";
}

// A heap of more blocks than a picture can show one by one: columns of
// equal bytes, each as dark as the share of its bytes in use (headers count
// as in use), run-length merged.
void write_map_cells(svg_out& w, const heap_view& heap, double plot_width) {
  // One column a whole pixel; a fraction of a pixel left at the right is not drawn. The least page
  // width in write_svg keeps this at 286 or more, so the division below has a nonzero divisor.
  const std::size_t columns = static_cast<std::size_t>(plot_width);
  const double per_column =
      static_cast<double>(std::max<std::uint64_t>(heap.height(), 1)) / static_cast<double>(columns);
  std::vector<double> used(columns, 0);
  for (const block_view& b : heap) {
    const double from = static_cast<double>(b.offset);
    const double to = from + static_cast<double>(b.free ? H : H + b.space);
    // Spreads the block's used bytes over the columns it overlaps. With 100 bytes a column, a
    // block in use from 250 to 430 adds 50 to column 2, 100 to column 3 and 30 to column 4, and
    // column 5 has no overlap and ends the loop. A free block adds just its header.
    for (auto c = static_cast<std::size_t>(from / per_column); c < columns; ++c) {
      const double lo = std::max(from, static_cast<double>(c) * per_column);
      const double hi = std::min(to, static_cast<double>(c + 1) * per_column);
      if (hi <= lo) break;
      used[c] += hi - lo;
    }
  }
  // This group is moved but not scaled, so the rectangles below are in pixels, one a column.
  w << "<g class=\"map-cells\" transform=\"translate(" << margin_left << ',' << map_top << ")\">\n";
  std::size_t from = 0;
  // Runs one past the last column so that the final run is written too; the test for c < columns
  // comes first, so level_of never reads beyond the end.
  for (std::size_t c = 1; c <= columns; ++c) {
    const auto level_of = [&](std::size_t i) {
      // Rounds to the nearest level: a share of 0.6 gives 2.4 and so level 2. The clamp catches
      // sums that floating-point error leaves slightly above a full column.
      return std::clamp(static_cast<int>(std::lround(used[i] / per_column * (levels - 1))), 0,
                        levels - 1);
    };
    if (c < columns && level_of(c) == level_of(from)) continue;
    w << "<rect x=\"" << std::uint64_t{from} << "\" width=\"" << std::uint64_t{c - from}
      << "\" height=\"" << map_height << "\" fill=\"" << level_fill[level_of(from)] << "\"/>\n";
    from = c;
  }
  w << "</g>\n<text class=\"label\" x=\"" << margin_left + plot_width << "\" y=\"" << map_top - 8
    << "\" text-anchor=\"end\">too many blocks to draw one by one: each column is as dark as "
       "the share of its bytes in use</text>\n";
}

void write_map(svg_out& w, const heap_view& heap, const svg_options& options, double plot_width) {
  const std::uint64_t height = heap.height();
  const double scale = plot_width / static_cast<double>(std::max<std::uint64_t>(height, 1));
  w << "<text class=\"label\" x=\"" << margin_left << "\" y=\"" << map_top - 8
    << "\">the heap after the last command, by address</text>\n";
  if (heap.empty()) {
    w << "<rect class=\"map-frame\" x=\"" << margin_left << "\" y=\"" << map_top << "\" width=\""
      << plot_width << "\" height=\"" << map_height
      << "\" fill=\"none\" stroke=\"#999999\"/>\n<text class=\"label\" x=\""
      << margin_left + plot_width / 2 << "\" y=\"" << map_top + map_height / 2 + 4
      << "\" text-anchor=\"middle\">(the heap is empty)</text>\n";
    return;
  }
  std::size_t blocks = 0;
  // The count stops one past the larger limit, which is enough to decide both comparisons below
  // without walking a huge heap to its end. With limits of 10 and 40 it stops at 41.
  const std::size_t counted = std::max(options.tooltip_blocks, options.map_blocks);
  for (auto it = heap.begin(); it != heap.end() && blocks <= counted; ++it) ++blocks;
  // Three grades of detail by block count: shaded columns above map_blocks, plain rectangles up to
  // it, and rectangles with tooltips up to tooltip_blocks.
  if (blocks > options.map_blocks) {
    write_map_cells(w, heap, plot_width);
  } else {
    write_map_blocks(w, heap, options, plot_width, blocks <= options.tooltip_blocks);
  }

  // The address axis, in bytes.
  const double axis_y = map_top + map_height;
  // The axis is written outside the scaled groups and places its marks by `scale` itself, since
  // inside them the text would be stretched sideways.
  w << "<g class=\"axis\" font-size=\"11\" text-anchor=\"middle\">\n";
  for (const std::uint64_t at : ticks(height)) {
    const double x = margin_left + static_cast<double>(at) * scale;
    w << "<line x1=\"" << x << "\" y1=\"" << axis_y << "\" x2=\"" << x << "\" y2=\"" << axis_y + 4
      << "\" stroke=\"#000000\"/><text x=\"" << x << "\" y=\"" << axis_y + 16 << "\">" << at
      << "</text>\n";
  }
  w << "<text x=\"" << margin_left + plot_width / 2 << "\" y=\"" << axis_y + 30
    << "\">bytes from the heap's start (the break at " << height << ")</text>\n</g>\n";
}

// (x, y) is the swatch's top left corner. The name is written without escaping, so it must hold no
// markup characters.
void write_swatch(svg_out& w, double x, double y, const char* fill, const char* name) {
  w << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"18\" height=\"12\" fill=\"" << fill
    << "\" stroke=\"#555555\" stroke-width=\"0.5\"/><text x=\"" << x + 23 << "\" y=\"" << y + 10
    << "\">" << name << "</text>\n";
}

void write_map_legend(svg_out& w, double plot_width) {
  const double y = map_top - 22;
  const double x = margin_left + plot_width - 300;
  w << "<g class=\"legend\" font-size=\"11\">\n";
  write_swatch(w, x, y, used_fill, "in use");
  // The legend is not scaled, so it takes the plain patterns, not the "-map" ones that undo the
  // map's scale.
  write_swatch(w, x + 80, y, "url(#free)", "free");
  write_swatch(w, x + 140, y, "url(#header)", "header (counts as in use)");
  w << "</g>\n";
}

// The steps and addresses of the timeline, in pixels.
struct timeline_frame {
  // write_timeline fills this by position, so the order of all six fields matters. `steps` and
  // `bytes` are divisors and must not be 0.
  double left, bottom, width, height;
  double top() const { return bottom - height; }
  double steps, bytes;  // what the width and the height show
  double x(double step) const { return left + step * width / steps; }
  // SVG's y grows downward, so addresses are subtracted from the foot. With the foot at 516, a
  // height of 320 and 1000 bytes shown, byte 250 lies at 516 - 80 = 436.
  double y(double byte) const { return bottom - byte * height / bytes; }
};

// Coordinates are whole steps and bytes, and the group's transform does the scaling; its negative
// vertical factor puts address 0 at the foot and lets heights grow upward. Blocks go out in two
// passes, one for each fill, so the colour is written once a group.
void write_exact(svg_out& w, const timeline_recorder& t, const timeline_frame& f) {
  w << "<g transform=\"translate(" << f.left << ',' << f.bottom << ") scale(";
  w.factor(f.width / f.steps) << ',';
  w.factor(-f.height / f.bytes) << ")\">\n<g class=\"segments-used\" fill=\"" << used_fill
                                << "\">\n";
  // A free block's header counts as in use, as in the raster.
  for (const timeline_segment& s : t.segments()) {
    w << "<rect x=\"" << s.start << "\" y=\"" << s.offset << "\" width=\"" << s.end - s.start
      << "\" height=\"" << (s.free ? std::uint64_t{H} : s.extent) << "\"/>\n";
  }
  w << "</g>\n<g class=\"segments-free\" fill=\"" << free_fill << "\">\n";
  for (const timeline_segment& s : t.segments()) {
    if (!s.free) continue;
    // A segment's extent includes its header, already drawn dark in the first pass, so the light
    // part starts H higher and is H shorter. `end` is the first step after the segment.
    w << "<rect x=\"" << s.start << "\" y=\"" << s.offset + H << "\" width=\"" << s.end - s.start
      << "\" height=\"" << s.extent - H << "\"/>\n";
  }
  w << "</g>\n</g>\n";
}

// Each cell shaded by its share in use, quantised; equal neighbours along a
// row are one rectangle, so a calm history costs few elements.
void write_raster(svg_out& w, const timeline_recorder& t, const timeline_frame& f) {
  // The size of a full cell in pixels: 886 pixels for 2000 steps at 4 a column gives 1.772. A last
  // column or top row that is only partly filled would reach past the frame, where
  // write_timeline's clip path cuts it.
  const double cell_width = f.width * static_cast<double>(t.steps_per_column()) / f.steps;
  const double cell_height = f.height * static_cast<double>(t.bytes_per_row()) / f.bytes;
  // Rectangles are collected by level while the scan goes row by row, so that each level becomes
  // one group with a single fill at the end.
  std::vector<std::string> runs(levels);
  const std::size_t columns = t.columns();
  std::vector<const timeline_recorder::area*> column_cells(columns);
  // The recorder hands out cells by column but the scan runs along rows, so each column's pointer
  // is fetched once here and then indexed by row.
  for (std::size_t c = 0; c < columns; ++c) column_cells[c] = t.column_areas(c);
  for (std::size_t r = 0; r < t.rows(); ++r) {
    int level = -1;
    std::size_t from = 0;
    for (std::size_t c = 0; c <= columns; ++c) {
      // -1 marks a cell with no bytes in any block, which is left undrawn so that the white frame
      // shows through. The extra turn at c == columns also keeps -1 and so closes the row's last
      // run.
      int here = -1;
      if (c < columns) {
        const double used = column_cells[c][r].used;
        const double all = used + column_cells[c][r].free;
        if (all > 0) {
          // With 30 used and 10 free the share is 0.75, times 4 is level 3, the legend's "3/4 in
          // use".
          here =
              std::clamp(static_cast<int>(std::lround(used / all * (levels - 1))), 0, levels - 1);
        }
      }
      if (here == level) continue;
      if (level >= 0) {
        std::string& s = runs[static_cast<std::size_t>(level)];
        s += "<rect x=\"" + std::to_string(from) + "\" y=\"" + std::to_string(r) + "\" width=\"" +
             std::to_string(c - from) + "\" height=\"1\"/>\n";
      }
      level = here;
      from = c;
    }
  }
  w << "<g transform=\"translate(" << f.left << ',' << f.bottom << ") scale(";
  w.factor(cell_width) << ',';
  w.factor(-cell_height) << ")\">\n";
  for (int l = 0; l < levels; ++l) {
    w << "<g class=\"cells-" << l << "\" fill=\"" << level_fill[l] << "\">\n"
      << runs[static_cast<std::size_t>(l)] << "</g>\n";
  }
  w << "</g>\n";
}

// The break: its highest point in each column's steps, and its peak.
void write_timeline_break(svg_out& w, const timeline_recorder& t, const timeline_frame& f,
                          std::uint64_t steps) {
  const std::uint64_t peak = t.peak_height();
  const std::uint64_t per = t.steps_per_column();
  w << "<path class=\"break\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.5\" d=\"M" << f.x(0)
    << ',' << f.y(static_cast<double>(t.column_break(0)));
  for (std::size_t c = 0; c < t.columns(); ++c) {
    // The last column may cover fewer steps than the rest: 10 steps at 4 a column end at 4, 8 and
    // 10.
    const std::uint64_t end = std::min<std::uint64_t>((c + 1) * per, steps);
    w << 'H' << f.x(static_cast<double>(end));
    // The path goes across at a column's height, then straight to the next column's, and the last
    // column has no next one to go to.
    if (c + 1 < t.columns()) w << 'V' << f.y(static_cast<double>(t.column_break(c + 1)));
  }
  w << "\"/>\n<line class=\"peak\" x1=\"" << f.left << "\" y1=\"" << f.y(static_cast<double>(peak))
    << "\" x2=\"" << f.left + f.width << "\" y2=\"" << f.y(static_cast<double>(peak))
    << "\" stroke=\"#000000\" stroke-dasharray=\"4,3\"/>\n";
}

// Addresses up, steps across.
void write_timeline_axes(svg_out& w, const timeline_frame& f, std::uint64_t peak,
                         std::uint64_t steps) {
  w << "<g class=\"axis\" font-size=\"11\">\n";
  for (const std::uint64_t at : ticks(peak)) {
    const double y = f.y(static_cast<double>(at));
    w << "<line x1=\"" << f.left - 4 << "\" y1=\"" << y << "\" x2=\"" << f.left << "\" y2=\"" << y
      << "\" stroke=\"#000000\"/><text x=\"" << f.left - 7 << "\" y=\"" << y + 4
      << "\" text-anchor=\"end\">" << at << "</text>\n";
  }
  const double middle = f.top() + f.height / 2;
  w << "<text x=\"" << 14 << "\" y=\"" << middle
    << "\" text-anchor=\"middle\" transform=\"rotate(-90 14," << middle
    << ")\">address, bytes (peak break " << peak << ")</text>\n";
  // `steps` counts step 0 as well, so the last step's number is one less, and the subtraction
  // cannot wrap. Half a step is added to centre each mark in its step's width.
  for (const std::uint64_t at : ticks(steps - 1)) {
    const double x = f.x(static_cast<double>(at) + 0.5);
    w << "<line x1=\"" << x << "\" y1=\"" << f.bottom << "\" x2=\"" << x << "\" y2=\""
      << f.bottom + 4 << "\" stroke=\"#000000\"/><text x=\"" << x << "\" y=\"" << f.bottom + 16
      << "\" text-anchor=\"middle\">" << at << "</text>\n";
  }
  w << "<text x=\"" << f.left + f.width / 2 << "\" y=\"" << f.bottom + 32
    << "\" text-anchor=\"middle\">step: the heap after each command (0: before the first)</text>\n"
       "</g>\n";
}

void write_timeline_legend(svg_out& w, const timeline_recorder& t, const timeline_frame& f) {
  const double y = f.bottom + 44;
  w << "<g class=\"legend\" font-size=\"11\">\n";
  if (t.exact()) {
    write_swatch(w, f.left, y, used_fill, "in use, and headers");
    write_swatch(w, f.left + 150, y, free_fill, "free");
  } else {
    // Matches level_fill index by index. Levels are rounded, so each name stands for the nearest
    // share and not an exact one.
    static const char* const names[levels] = {"all free", "1/4 in use", "1/2 in use", "3/4 in use",
                                              "all in use"};
    for (int l = 0; l < levels; ++l) {
      write_swatch(w, f.left + 100.0 * l, y, level_fill[l], names[l]);
    }
  }
  // Starts past the fifth swatch, whose left edge is at 400, so the same place serves both forms
  // of the legend.
  w << "<line x1=\"" << f.left + 520 << "\" y1=\"" << y + 6 << "\" x2=\"" << f.left + 540
    << "\" y2=\"" << y + 6 << "\" stroke=\"#000000\" stroke-width=\"1.5\"/><text x=\""
    << f.left + 545 << "\" y=\"" << y + 10 << "\">the break (dashed: its peak)</text>\n</g>\n";
}

// The mappings, which have no heap address, in a lane of their own above the
// timeline and on its steps: each a bar across the steps it was held, as
// thick as its length, stacked in the order they were made, the oldest at
// the top. Neighbours alternate in shade so that each reads apart. When
// there were too many to keep one by one, the lane shows the most bytes
// mapped after any command of each column instead.
void write_mappings(svg_out& w, const timeline_recorder& t, const svg_options& options,
                    double plot_width) {
  // Counts step 0 too, as write_timeline does, so that a step has the same horizontal place in
  // both lanes.
  const std::uint64_t steps = t.steps() + 1;
  const double top = lanes_top;
  const double bottom = top + mappings_height;
  const double step_width = plot_width / static_cast<double>(steps);
  // Each length was mapped for real, so below 2^48, and the recorder keeps
  // far fewer than 2^16 of them: the sum cannot wrap.
  std::uint64_t total = 0;
  for (const timeline_mapping& m : t.mappings()) total += m.length;
  w << "<text class=\"label\" x=\"" << margin_left << "\" y=\"" << top - 10 << "\">";
  // Both branches open a parenthesis that the shared text after them closes.
  if (t.mappings_exact()) {
    const std::size_t n = t.mappings().size();
    w << "mappings, outside the heap, oldest first: each as thick as its length while held ("
      << std::uint64_t{n} << (n == 1 ? " mapping" : " mappings");
  } else {
    w << "bytes mapped: the most after any command of each " << t.steps_per_column()
      << (t.steps_per_column() == 1 ? " step" : " steps") << " (too many mappings to draw each";
  }
  w << "; at most " << bytes_label(t.mapped_peak()) << " at once)</text>\n"
    << "<rect class=\"mappings-frame\" x=\"" << margin_left << "\" y=\"" << top << "\" width=\""
    << plot_width << "\" height=\"" << mappings_height
    << "\" fill=\"#ffffff\" stroke=\"#999999\"/>\n";
  // Two cases leave nothing to draw: no bytes were ever mapped, or mappings came and went within
  // single commands and none is in the list. Returning here also keeps the divisions by
  // mapped_peak() and `total` below from dividing by 0.
  if (t.mapped_peak() == 0 || (t.mappings_exact() && total == 0)) {
    w << "<text class=\"label\" x=\"" << margin_left + plot_width / 2 << "\" y=\""
      << top + mappings_height / 2 + 4 << "\" text-anchor=\"middle\">"
      << (t.mapped_peak() == 0 ? "(no request reached the mapping threshold)"
                               : "(no mapping was held after a command)")
      << "</text>\n";
    return;
  }
  w << "<g class=\"axis\" font-size=\"11\" text-anchor=\"end\">\n";
  if (t.mappings_exact()) {
    w << "<text x=\"" << margin_left - 7 << "\" y=\"" << top + 11 << "\">oldest</text><text x=\""
      << margin_left - 7 << "\" y=\"" << bottom - 3 << "\">newest</text>\n";
  } else {
    w << "<text x=\"" << margin_left - 7 << "\" y=\"" << top + 11 << "\">" << t.mapped_peak()
      << "</text><text x=\"" << margin_left - 7 << "\" y=\"" << bottom << "\">0</text>\n";
  }
  w << "</g>\n";
  if (!t.mappings_exact()) {
    // The columns' tops, as the break is drawn, filled down to the lane's foot.
    const double per_byte = mappings_height / static_cast<double>(t.mapped_peak());
    const std::uint64_t per = t.steps_per_column();
    // The outline starts at the foot, goes up to each column's top and across to its end, then
    // drops back to the foot and closes. With a peak of 8000 bytes in 80 pixels, a column of 2000
    // stands 20 high.
    w << "<path class=\"mapped\" fill=\"" << used_fill << "\" d=\"M" << margin_left << ','
      << bottom;
    for (std::size_t c = 0; c < t.columns(); ++c) {
      const std::uint64_t end = std::min<std::uint64_t>((c + 1) * per, steps);
      w << 'V' << bottom - static_cast<double>(t.column_mapped(c)) * per_byte << 'H'
        << margin_left + static_cast<double>(end) * step_width;
    }
    w << 'V' << bottom << "Z\"/>\n";
    return;
  }
  // Coordinates in steps across and bytes down, so each bar's are whole
  // numbers.
  const bool tooltips = t.mappings().size() <= options.tooltip_blocks;
  w << "<g class=\"mappings\" transform=\"translate(" << margin_left << ',' << top << ") scale(";
  w.factor(step_width) << ',';
  // Thickness is a share of all the lengths listed, not of those held at one time, so the whole
  // stack fills the lane: lengths of 4096 and 12288 come out 20 and 60 pixels thick.
  w.factor(mappings_height / static_cast<double>(total)) << ")\">\n";
  std::uint64_t at = 0;
  std::size_t made = 0;
  for (const timeline_mapping& m : t.mappings()) {
    w << "<rect class=\"mapping\" data-size=\"" << m.size << "\" data-length=\"" << m.length
      << "\" x=\"" << m.start << "\" y=\"" << at << "\" width=\"" << m.end - m.start
      << "\" height=\"" << m.length << "\" fill=\"" << (made % 2 == 0 ? used_fill : "#666666")
      << '"';
    // Raised after the shade is chosen and before the title is written, so shades alternate from 0
    // while tooltips number mappings from 1.
    ++made;
    at += m.length;
    if (!tooltips) {
      w << "/>\n";
      continue;
    }
    w << "><title>mapping " << std::uint64_t{made} << ": " << bytes_label(m.length)
      << " for a request of " << bytes_label(m.size) << ", held from step " << m.start;
    // `end` is the first step without the mapping. After 10 commands an end of 11 means it was
    // still held, while an end of 7 reads "to step 6".
    if (m.end > t.steps()) {
      w << " to the end";
    } else {
      w << " to step " << m.end - 1;
    }
    w << "</title></rect>\n";
  }
  w << "</g>\n";
}

void write_timeline(svg_out& w, const timeline_recorder& t, double plot_width,
                    double timeline_top) {
  const std::uint64_t steps = t.steps() + 1;  // the steps 0 to steps()
  const std::uint64_t peak = t.peak_height();
  const timeline_frame f{margin_left,
                         timeline_top + timeline_height,
                         plot_width,
                         timeline_height,
                         static_cast<double>(steps),
                         static_cast<double>(std::max<std::uint64_t>(peak, 1))};
  w << "<text class=\"label\" x=\"" << margin_left << "\" y=\"" << timeline_top - 10
    << "\">the heap over the run, step by step: ";
  if (t.exact()) {
    w << "every block as it stood";
  } else {
    w << "cells of " << t.steps_per_column() << (t.steps_per_column() == 1 ? " step" : " steps")
      << " by " << bytes_label(t.bytes_per_row()) << ", shaded by the share in use";
  }
  w << "</text>\n<clipPath id=\"timeline-clip\"><rect x=\"" << f.left << "\" y=\"" << timeline_top
    << "\" width=\"" << f.width << "\" height=\"" << f.height
    << "\"/></clipPath>\n<rect class=\"timeline-frame\" x=\"" << f.left << "\" y=\"" << timeline_top
    << "\" width=\"" << f.width << "\" height=\"" << f.height
    << "\" fill=\"#ffffff\" stroke=\"#999999\"/>\n<g class=\"timeline\" "
       "clip-path=\"url(#timeline-clip)\">\n";
  // A heap that never grew has nothing to draw; the frame, axes and legend still appear.
  if (peak > 0) {
    if (t.exact()) {
      write_exact(w, t, f);
    } else {
      write_raster(w, t, f);
    }
  }
  w << "</g>\n";
  // Drawn after the clipped group closes, so that the line keeps its full width where the break
  // touches the frame's top.
  if (peak > 0) write_timeline_break(w, t, f, steps);
  write_timeline_axes(w, f, peak, steps);
  write_timeline_legend(w, t, f);
}

inline bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence of an XML character at `s`, or 0.
std::size_t xml_character(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty. `low` and `high` bound the second
  // byte alone, which is where overlong forms, surrogates and values past the last code point can
  // be told apart.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  // 0xc0 and 0xc1 could only begin overlong forms, so they fall through to the 0 below, as do
  // ASCII, lone continuation bytes and 0xf5 upward.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) low = 0xa0;   // no overlong forms
    if (b0 == 0xed) high = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and the bytes after the first may not be
  // read before this check.
  if (s.size() < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (!continuation(static_cast<unsigned char>(s[i]))) return 0;
  }
  // The C1 controls, and U+FFFE and U+FFFF, which XML does not allow.
  if (b0 == 0xc2 && b1 < 0xa0) return 0;
  if (b0 == 0xef && b1 == 0xbf && static_cast<unsigned char>(s[2]) >= 0xbe) return 0;
  return n;
}

}  // namespace

// Valid characters beyond ASCII pass unchanged, markup characters become entities, and other bytes
// outside printable ASCII are written as \x and two hex digits, a newline as \x0a. The backslash
// is escaped too, as \x5c, so a \x in the output always stands for one input byte.
void write_xml_text(output_buffer& out, std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x80) {
      const std::size_t n = xml_character(bytes.substr(i));
      if (n > 0) {
        out.write(bytes.substr(i, n));
        i += n;
        continue;
      }
    }
    // Just one byte is consumed when a sequence is invalid, and decoding resumes at the next: c3
    // followed by 41 gives \xc3 and then A.
    ++i;
    // The `continue` in each case goes on with the outer loop; only the default leaves the switch
    // and reaches the test below.
    switch (b) {
      case '&':
        out.write("&amp;");
        continue;
      case '<':
        out.write("&lt;");
        continue;
      case '>':
        out.write("&gt;");
        continue;
      case '"':
        out.write("&quot;");
        continue;
      case '\'':
        out.write("&#39;");
        continue;
      default:
        break;
    }
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out.put(static_cast<char>(b));
    } else {
      const char escaped[4] = {'\\', 'x', hex[b >> 4], hex[b & 15]};
      // The array has no terminating null, so its length is passed along.
      out.write(escaped, 4);
    }
  }
}

void write_svg(const heap_view& heap, const timeline_recorder& timeline, const svg_options& options,
               output_buffer& out) {
  svg_out w(out);
  // The floor of 400 leaves a plot of at least 286 pixels, which the map's columns and every scale
  // rely on.
  const double width = std::max(options.width, 400.0);
  const double plot_width = width - margin_left - margin_right;
  const std::string title = options.title.empty() ? "heapfit heap" : options.title;
  // Mappings get a lane of their own, so the page is taller by it.
  const bool maps = current_heap_model().mmap_threshold != 0;
  // Comes to 594 without mappings and 708 with them. The extra must equal what timeline_top gains
  // below, or the timeline's foot would not fit the page.
  const double page_height =
      lanes_top + (maps ? mappings_height + mappings_gap : 0) + timeline_height + below_timeline;

  w << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
       "version=\"1.1\" width=\""
    << width << "\" height=\"" << page_height << "\" viewBox=\"0 0 " << width << ' ' << page_height
    << "\" font-family=\"sans-serif\" font-size=\"12\">\n<title>";
  w.text(title) << "</title>\n<defs>\n";
  write_patterns(w, "", "");
  // The map is drawn in bytes across; its patterns undo that scale.
  const double map_scale =
      plot_width / static_cast<double>(std::max<std::size_t>(heap.height(), 1));
  // With 886 pixels for 8860 bytes the map's scale is 0.1 and its inverse 10, so a tile 6 units
  // wide spans 60 bytes and shows 6 pixels wide again.
  std::string undo = " patternTransform=\"scale(";
  {
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, 1 / map_scale,
                           std::chars_format::general, 10);
    undo.append(buffer, r.ptr).append(",1)\"");
  }
  write_patterns(w, "-map", undo.c_str());
  w << "</defs>\n<rect class=\"background\" width=\"" << width << "\" height=\"" << page_height
    << "\" fill=\"#ffffff\"/>\n<text class=\"title\" x=\"" << margin_left
    << "\" y=\"22\" font-size=\"16\" font-weight=\"bold\">";
  w.text(title) << "</text>\n<text class=\"subtitle\" x=\"" << margin_left << "\" y=\"40\">";
  if (!options.policy.empty()) w.text(policy_label(options.policy)) << "; ";
  // The mechanism the picture was drawn from travels with it.
  w.text(model_text(current_heap_model())) << "; ";
  w << timeline.steps() << (timeline.steps() == 1 ? " command" : " commands")
    << "; the break peaked at " << bytes_label(timeline.peak_height()) << " and ends at "
    << bytes_label(heap.height()) << "</text>\n";
  write_map_legend(w, plot_width);
  write_map(w, heap, options, plot_width);
  double timeline_top = lanes_top;
  if (maps) {
    write_mappings(w, timeline, options, plot_width);
    // Moves the timeline down by the lane and its gap, the same amount that page_height added.
    timeline_top += mappings_height + mappings_gap;
  }
  write_timeline(w, timeline, plot_width, timeline_top);
  w << "</svg>\n";
}
