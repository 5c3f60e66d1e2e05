// The SVG picture read back by a real XML parser: well-formed, standalone,
// its blocks exactly the heap's, its timeline exactly the recorder's, and
// text of any bytes written so that it reads back as those bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "heap/alloc.h"
#include "heap/heap_view.h"
#include "heap/program_break.h"
#include "script/driver.h"
#include "script/in_process_run.h"
#include "support/run_binary.h"
#include "support/test_seed.h"
#include "views/svg_writer.h"
#include "workload.h"

#ifdef HEAPFIT_HAVE_XML_PARSER
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

namespace {

#ifdef HEAPFIT_HAVE_XML_PARSER

// A copy of one XML element that holds no pointer into the parser's tree, so it stays usable after
// xmlFreeDoc.
struct element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;          // all character data inside it
  std::string parent_class;  // of the nearest enclosing element with a class
  int depth = 0;
  bool has(const std::string& a) const { return attributes.count(a) != 0; }
  // An absent attribute reads as an empty string; where the difference matters, ask has() first.
  std::string at(const std::string& a) const {
    const auto it = attributes.find(a);
    return it == attributes.end() ? "" : it->second;
  }
  // Compares whole words of the class attribute: "block wide" is of class "block", "blocks" is
  // not.
  bool of_class(const std::string& c) const {
    std::istringstream words(at("class"));
    for (std::string w; words >> w;) {
      if (w == c) return true;
    }
    return false;
  }
};

// When errors is not empty the elements may be missing, so test it before indexing into them.
struct parsed {
  std::string errors;
  std::string root_namespace;
  std::vector<element> elements;  // in document order, the root first
};

// Goes along siblings by loop and into children by recursion. An element is appended before its
// children, which gives document order, and a null node, as for a document without a root, adds
// nothing.
void collect(xmlNode* node, int depth, const std::string& parent_class, parsed& out) {
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    element e;
    e.name = reinterpret_cast<const char*>(n->name);
    e.depth = depth;
    e.parent_class = parent_class;
    for (xmlAttr* a = n->properties; a != nullptr; a = a->next) {
      // The string is a fresh allocation that has to be released with xmlFree; the last argument
      // asks for entities to be replaced by their text.
      xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
      std::string name = reinterpret_cast<const char*>(a->name);
      // libxml2 keeps the prefix apart from the name. Putting it back lets the tests tell
      // "xlink:href" from "href".
      if (a->ns != nullptr && a->ns->prefix != nullptr) {
        name = std::string(reinterpret_cast<const char*>(a->ns->prefix)) + ":" + name;
      }
      e.attributes[name] = v != nullptr ? reinterpret_cast<const char*>(v) : "";
      xmlFree(v);
    }
    xmlChar* content = xmlNodeGetContent(n);
    e.text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    // An element without a class passes on the one it was given, so a rect inside a plain group
    // still sees the class further out.
    const std::string here = e.has("class") ? e.at("class") : parent_class;
    out.elements.push_back(e);
    collect(n->children, depth + 1, here, out);
  }
}

// The handler's type names its error const from libxml2 2.12 on.
template <typename error_type>
void on_error(void* context, error_type* error) {
  std::string& errors = *static_cast<std::string*>(context);
  errors += error->message != nullptr ? error->message : "an error";
}

parsed parse(const std::string& svg) {
  parsed p;
  // The generic lambda converts to whichever handler type the library declares, const or not, and
  // passes the string on as the context.
  xmlSetStructuredErrorFunc(&p.errors, [](void* c, auto* e) { on_error(c, e); });
  xmlDocPtr doc = xmlReadMemory(svg.data(), static_cast<int>(svg.size()), "picture.svg", nullptr,
                                XML_PARSE_NONET);
  // The handler holds a pointer to p.errors, a local of this call, so it must be taken down before
  // returning.
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (doc == nullptr) {
    if (p.errors.empty()) p.errors = "not parsed";
    return p;
  }
  xmlNode* root = xmlDocGetRootElement(doc);
  if (root != nullptr && root->ns != nullptr) {
    p.root_namespace = reinterpret_cast<const char*>(root->ns->href);
  }
  collect(root, 0, "", p);
  xmlFreeDoc(doc);
  return p;
}

// Reads \xNN back as the byte it stands for.
std::string unescaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three more characters must follow the backslash, otherwise it is copied as it is. For \x41
    // the digits "41" give byte 65, the letter A; i moves on by 3 and the loop's own step passes
    // the fourth character.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

struct run_result {
  std::string svg;
  parsed doc;
  bool maps = false;               // drawn under a mapping threshold
  std::vector<block_view> blocks;  // the heap as the picture was drawn
  std::vector<std::string> texts;  // the blocks' texts, kept past the run
};

class Svg : public ::testing::Test {
 protected:
  // The recorder belongs to the fixture and dies with it, so no observer may stay registered after
  // a test.
  void TearDown() override {
    clear_alloc_observers();
    alloc_reset();
  }

  // Runs a script or a trace in process and draws it.
  run_result draw(const std::string& input, const svg_options& options, bool trace = false,
                  std::size_t max_segments = 20000, const heap_model& model = {}) {
    EXPECT_TRUE(break_reserve(std::size_t{64} << 20));
    std::string errors;
    run_settings settings;
    if (trace) {
      settings.replay = true;
      settings.policy = 'F';
    }
    settings.model = model;
    timeline_ = std::make_unique<timeline_recorder>(max_segments);
    run_in_process(input, errors, settings, {timeline_.get()});
    timeline_->finish();
    run_result r;
    r.maps = model.mmap_threshold != 0;
    output_buffer out(&r.svg);
    write_svg(heap_view(), *timeline_, options, out);
    out.flush();
    for (const block_view& b : heap_view()) {
      r.blocks.push_back(b);
      r.texts.emplace_back(b.text);
    }
    r.doc = parse(r.svg);
    return r;
  }

  // What every picture must be.
  void expect_sound(const run_result& r) {
    ASSERT_EQ(r.doc.errors, "");
    ASSERT_FALSE(r.doc.elements.empty());
    const std::vector<element>& all = r.doc.elements;
    EXPECT_EQ(all[0].name, "svg");
    EXPECT_EQ(r.doc.root_namespace, "http://www.w3.org/2000/svg");
    ASSERT_GT(all.size(), 1u);
    EXPECT_EQ(all[1].name, "title");
    EXPECT_EQ(all[1].depth, 1);

    // Standalone: no script, nothing fetched, every url() and href inside.
    std::set<std::string> ids;
    for (const element& e : all) {
      if (e.has("id")) ids.insert(e.at("id"));
    }
    for (const element& e : all) {
      EXPECT_NE(e.name, "script");
      EXPECT_NE(e.name, "foreignObject");
      EXPECT_NE(e.name, "image");
      for (const auto& [name, value] : e.attributes) {
        EXPECT_FALSE(name.starts_with("on")) << e.name << " " << name;
        if (name == "href" || name == "xlink:href") {
          EXPECT_TRUE(ids.count(value.substr(1)) != 0) << value;
        }
        for (std::size_t at = value.find("url("); at != std::string::npos;
             at = value.find("url(", at + 1)) {
          const std::size_t end = value.find(')', at);
          ASSERT_EQ(value[at + 4], '#') << value;
          EXPECT_TRUE(ids.count(value.substr(at + 5, end - at - 5)) != 0) << value;
        }
      }
    }
    // Raw control bytes never reach the document.
    for (const char ch : r.svg) {
      const auto b = static_cast<unsigned char>(ch);
      ASSERT_TRUE(b >= 0x20 || b == '\n') << "byte " << int(b);
    }

    // The blocks, and nothing else, in address order.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> drawn;
    for (const element& e : all) {
      if (!e.of_class("block")) {
        EXPECT_EQ(e.at("class").find("block"), std::string::npos) << e.at("class");
        continue;
      }
      EXPECT_EQ(e.name, "rect");
      EXPECT_EQ(e.at("class"), "block");
      ASSERT_TRUE(e.has("data-offset") && e.has("data-size") && e.has("data-free"));
      ASSERT_TRUE(e.at("data-free") == "0" || e.at("data-free") == "1");
      drawn.emplace_back(std::stoull(e.at("data-offset")), std::stoull(e.at("data-size")),
                         e.at("data-free") == "1");
    }
    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>> heap;
    for (const block_view& b : r.blocks) heap.emplace_back(b.offset, b.size, b.free);
    EXPECT_EQ(drawn, heap);

    expect_timeline(r);
    expect_mappings(r);
  }

  // The mappings' lane, only under a threshold: each mapping the recorder
  // kept, in the order made, a bar across its steps as thick as its length,
  // below those made before it; past the limit, the columns' most mapped
  // bytes as one shape instead.
  void expect_mappings(const run_result& r) {
    const timeline_recorder& t = *timeline_;
    std::vector<std::string> bars;
    std::size_t frames = 0;
    std::size_t shapes = 0;
    for (const element& e : r.doc.elements) {
      if (e.of_class("mappings-frame")) ++frames;
      if (e.of_class("mapped")) ++shapes;
      if (!e.of_class("mapping")) continue;
      EXPECT_EQ(e.name, "rect");
      EXPECT_EQ(e.parent_class, "mappings");
      bars.push_back(e.at("data-size") + " " + e.at("data-length") + " at " + e.at("x") + "," +
                     e.at("y") + " " + e.at("width") + "x" + e.at("height"));
    }
    EXPECT_EQ(frames, r.maps ? 1u : 0u);
    if (!r.maps) {
      EXPECT_TRUE(bars.empty());
      EXPECT_EQ(shapes, 0u);
      return;
    }
    std::vector<std::string> want;
    if (t.mappings_exact()) {
      std::uint64_t at = 0;
      for (const timeline_mapping& m : t.mappings()) {
        want.push_back(std::to_string(m.size) + " " + std::to_string(m.length) + " at " +
                       std::to_string(m.start) + "," + std::to_string(at) + " " +
                       std::to_string(m.end - m.start) + "x" + std::to_string(m.length));
        at += m.length;
      }
    }
    EXPECT_EQ(bars, want);
    EXPECT_EQ(shapes, !t.mappings_exact() && t.mapped_peak() != 0 ? 1u : 0u);
  }

  // The timeline shows exactly what the recorder holds: every segment, or
  // every cell at its level of use, the runs along a row as one rectangle.
  void expect_timeline(const run_result& r) {
    const timeline_recorder& t = *timeline_;
    // Multisets leave the drawing order open but still count duplicates, so a segment drawn twice
    // fails.
    if (t.exact()) {
      std::multiset<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>
          want_used, want_free, used, free;
      for (const timeline_segment& s : t.segments()) {
        // A free segment is drawn in two parts, its header as used and the rest as free. With
        // offset 100 and extent H + 60, the used part has height H at 100 and the free part height
        // 60 at 100 + H.
        want_used.emplace(s.start, s.offset, s.end - s.start, s.free ? H : s.extent);
        if (s.free) want_free.emplace(s.start, s.offset + H, s.end - s.start, s.extent - H);
      }
      for (const element& e : r.doc.elements) {
        if (e.name != "rect" ||
            (e.parent_class != "segments-used" && e.parent_class != "segments-free")) {
          continue;
        }
        (e.parent_class == "segments-used" ? used : free)
            .emplace(std::stoull(e.at("x")), std::stoull(e.at("y")), std::stoull(e.at("width")),
                     std::stoull(e.at("height")));
      }
      EXPECT_EQ(used, want_used);
      EXPECT_EQ(free, want_free);
      return;
    }
    std::map<std::pair<std::size_t, std::size_t>, int> drawn;
    for (const element& e : r.doc.elements) {
      if (e.name != "rect" || !e.parent_class.starts_with("cells-")) continue;
      // The level follows the six characters of "cells-", so "cells-3" gives 3.
      const int level = std::stoi(e.parent_class.substr(6));
      EXPECT_EQ(e.at("height"), "1");
      const std::size_t x = std::stoull(e.at("x"));
      const std::size_t y = std::stoull(e.at("y"));
      const std::size_t width = std::stoull(e.at("width"));
      // A merged rectangle is taken apart into cells again: x 4 with width 3 stands for columns 4,
      // 5 and 6. A failed emplace means two rectangles cover the same cell.
      for (std::size_t c = x; c < x + width; ++c) {
        ASSERT_TRUE(drawn.emplace(std::make_pair(c, y), level).second) << "cell drawn twice";
      }
    }
    for (std::size_t c = 0; c < t.columns(); ++c) {
      for (std::size_t row = 0; row < t.rows(); ++row) {
        const double used = t.used_area(c, row);
        const double all = used + t.free_area(c, row);
        const auto it = drawn.find({c, row});
        // A cell without any area has no share to compute, as the division below would be by zero,
        // and must not be drawn.
        if (all == 0) {
          EXPECT_TRUE(it == drawn.end()) << "an empty cell drawn at " << c << "," << row;
          continue;
        }
        ASSERT_TRUE(it != drawn.end()) << "cell " << c << "," << row << " missing";
        // The share in use is rounded to quarters. An area of 30 used out of 80 gives 1.5, which
        // lround takes away from zero to level 2.
        EXPECT_EQ(it->second, std::lround(used / all * 4)) << "cell " << c << "," << row;
        // Cells that match are removed, so whatever remains after the loops was drawn outside the
        // raster.
        drawn.erase(it);
      }
    }
    EXPECT_TRUE(drawn.empty()) << "cells drawn outside the raster";
  }

  std::unique_ptr<timeline_recorder> timeline_;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(Svg, ExamplesDrawEveryBlockAndSegment) {
  std::vector<std::filesystem::path> scripts;
  for (const auto& entry : std::filesystem::directory_iterator(HEAPFIT_EXAMPLES)) {
    if (entry.path().extension() == ".hf") scripts.push_back(entry.path());
  }
  // Without this, a directory holding no scripts would let the test pass with nothing drawn.
  ASSERT_FALSE(scripts.empty());
  for (const auto& path : scripts) {
    SCOPED_TRACE(path.string());
    svg_options options;
    options.title = path.filename().string();
    options.policy = "first";
    const run_result r = draw(read_file(path), options);
    ASSERT_FALSE(r.blocks.empty());
    EXPECT_TRUE(timeline_->exact());
    expect_sound(r);
    alloc_reset();
  }
}

// Random workloads of each kind, drawn exact and, with no room for
// segments, as a raster.
TEST_F(Svg, RandomWorkloadsDrawExactlyTheHeapAndItsHistory) {
  // One seed serves every workload below, so the printed value is enough to repeat the whole test.
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  const std::pair<workload_kind, const char*> kinds[] = {{workload_kind::churn, "churn"},
                                                         {workload_kind::text, "text"},
                                                         {workload_kind::trace, "trace"}};
  for (const auto& [kind, name] : kinds) {
    // A limit of 0 leaves the recorder no room for segments and forces the raster; the other limit
    // is large enough to stay exact. Both draw the same input.
    for (const std::size_t max_segments : {std::size_t{1} << 20, std::size_t{0}}) {
      SCOPED_TRACE(std::string(name) + (max_segments == 0 ? ", raster" : ", exact"));
      const std::string input = generate_workload(kind, 'B', 1500, seed);
      const run_result r = draw(input, svg_options{}, kind == workload_kind::trace, max_segments);
      EXPECT_EQ(timeline_->exact(), max_segments != 0);
      expect_sound(r);
      alloc_reset();
    }
  }
}

// Under a mapping threshold, alone and with resizes in place: the heap and
// its history as before, and each mapping in the lane of its own, or, with
// no room for segments, the lane's columns; the threshold named with the
// model under the title.
TEST_F(Svg, RandomWorkloadsUnderAThresholdDrawEachMapping) {
  const std::uint64_t seed = test_seed();
  HEAPFIT_SEEDED_SCOPE(seed);
  for (const resize_rule resize : {resize_rule::move, resize_rule::in_place}) {
    for (const std::size_t max_segments : {std::size_t{1} << 20, std::size_t{0}}) {
      SCOPED_TRACE(std::string(resize_rule_name(resize)) +
                   (max_segments == 0 ? ", raster" : ", exact"));
      heap_model model;
      model.resize = resize;
      model.mmap_threshold = 300;
      const run_result r = draw(generate_workload(workload_kind::trace, 'B', 1500, seed),
                                svg_options{}, true, max_segments, model);
      EXPECT_GT(timeline_->mapped_peak(), 0u);
      EXPECT_EQ(timeline_->mappings_exact(), max_segments != 0);
      expect_sound(r);
      bool named = false;
      for (const element& e : r.doc.elements) {
        if (e.of_class("subtitle")) named = e.text.find("mmap-threshold 300;") != std::string::npos;
      }
      EXPECT_TRUE(named) << "the subtitle names the threshold";
      alloc_reset();
    }
  }
}

// Through the program: two mappings, the first given back when it moves
// into the heap, each as a bar of its length across the steps it was held.
TEST(SvgMappings, EachMappingIsABarOfItsLengthWhileHeld) {
  const std::string picture = temp_dir("svg-mappings") + "/heap.svg";
  const ::run_result r = run_heapfit("7 F\nr 200000\ns abc\nr 300000\nf 0 100\n",
                                     {"--mmap-threshold=128K", "--svg=" + picture});
  ASSERT_EQ(r.status, 0) << r.err;
  const parsed doc = parse(read_file(picture));
  ASSERT_EQ(doc.errors, "");
  std::vector<std::string> bars;
  std::string subtitle;
  for (const element& e : doc.elements) {
    if (e.of_class("subtitle")) subtitle = e.text;
    if (!e.of_class("mapping")) continue;
    bars.push_back(e.at("data-size") + " " + e.at("data-length") + " at " + e.at("x") + "," +
                   e.at("y") + " " + e.at("width") + "x" + e.at("height"));
  }
  // Lengths are the request and H in whole pages; steps [1, 4) and [3, 5).
  EXPECT_EQ(bars, (std::vector<std::string>{"200000 200704 at 1,0 3x200704",
                                            "300000 303104 at 3,200704 2x303104"}));
  EXPECT_NE(subtitle.find("mmap-threshold 131072"), std::string::npos) << subtitle;
}

// A long run: the raster, run-length merged, keeps the picture small.
TEST_F(Svg, ALongRunStaysSmall) {
  const std::string trace = generate_workload(workload_kind::trace, 'F', 100000, 11);
  const run_result r = draw(trace, svg_options{}, true);
  // The trace has to outgrow draw's default of 20000 segments, or the size limit below would say
  // nothing about the raster.
  EXPECT_FALSE(timeline_->exact());
  EXPECT_GT(timeline_->steps_per_column(), 64u);
  expect_sound(r);
  EXPECT_LT(r.svg.size(), std::size_t{3} << 20);
}

// A heap of more blocks than a picture holds one by one: columns of bytes,
// each at the level of its share in use (headers count as in use), and no
// block elements at all.
TEST_F(Svg, AHeapOfTooManyBlocksIsDrawnAsShadedColumns) {
  svg_options options;
  // The lowered limit lets a modest workload reach the columns; the assertion after the draw makes
  // sure that it did.
  options.map_blocks = 10;
  const run_result r = draw(generate_workload(workload_kind::churn, 'B', 1500, 5), options);
  ASSERT_GT(r.blocks.size(), options.map_blocks);
  // In this map the fill colour is what tells the level. A colour outside the table makes at()
  // throw, which fails the test.
  const std::map<std::string, int> level_of_fill = {
      {"#ededed", 0}, {"#c4c4c4", 1}, {"#969696", 2}, {"#666666", 3}, {"#333333", 4}};
  std::vector<int> drawn;
  for (const element& e : r.doc.elements) {
    EXPECT_FALSE(e.of_class("block"));
    if (e.name != "rect" || e.parent_class != "map-cells") continue;
    // Each rectangle must begin where the columns so far end: after one at x 0 with width 3, the
    // next has to start at 3. That rules out gaps as well as overlaps.
    ASSERT_EQ(std::stoull(e.at("x")), drawn.size()) << "columns in order, none twice";
    drawn.insert(drawn.end(), std::stoull(e.at("width")), level_of_fill.at(e.at("fill")));
  }
  ASSERT_FALSE(drawn.empty());
  std::uint64_t height = 0;
  // The blocks come in address order, so the value left after the loop is the end of the last one.
  for (const block_view& b : r.blocks) height = b.offset + H + b.space;
  const double per_column = static_cast<double>(height) / static_cast<double>(drawn.size());
  for (std::size_t c = 0; c < drawn.size(); ++c) {
    const double lo = static_cast<double>(c) * per_column;
    const double hi = lo + per_column;
    double used = 0;
    for (const block_view& b : r.blocks) {
      const double from = static_cast<double>(b.offset);
      // A used block counts with all its space, not just its recorded size, and a free one with
      // its header alone.
      const double to = from + static_cast<double>(b.free ? H : H + b.space);
      // Adds the overlap of the block with the column. For a column from 100 to 200 and a used
      // stretch from 150 to 260 that is 200 - 150 = 50; a stretch outside the column comes out
      // negative and counts as 0.
      used += std::max(0.0, std::min(to, hi) - std::max(from, lo));
    }
    EXPECT_EQ(drawn[c], std::lround(used / per_column * 4)) << "column " << c;
  }
}

// Texts of any bytes, as the title, the policy and a block's text.
TEST_F(Svg, TextReadsBackAsItsBytes) {
  // The last sample holds a written-out \x41. Its backslash has to be escaped in the picture, or
  // unescaped would turn the four characters into a single A.
  const std::string texts[] = {
      "<script>alert(1)</script>",
      "</svg><svg onload=\"alert(1)\">",
      "\"quoted\" & 'single' &amp; <b>bold</b>",
      "\x01\x02\x1b[31m red\x7f tab\there\r",
      "invalid \xff\xfe \xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80 valid \xc3\xa9 \xe2\x82\xac "
      "not XML \xef\xbf\xbe \xc2\x85",
      "a backslash \\x41 stays \\",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    svg_options options;
    options.title = text;
    options.policy = text;
    // Longer than any of the samples, so that no tooltip is cut short.
    options.tooltip_text_bytes = 1000;
    // The text is one line of the script, so a sample must not contain a newline.
    const run_result r = draw("1 F\ns" + text + "\n", options);
    expect_sound(r);
    if (HasFatalFailure()) return;
    const std::vector<element>& all = r.doc.elements;
    // expect_sound has already shown that the second element is the document's title.
    EXPECT_EQ(unescaped(all[1].text), text);
    bool title_seen = false;
    bool policy_seen = false;
    bool tooltip_seen = false;
    for (const element& e : all) {
      if (e.name == "text" && e.of_class("title")) {
        title_seen = true;
        EXPECT_EQ(unescaped(e.text), text);
      }
      if (e.name == "text" && e.of_class("subtitle")) {
        policy_seen = unescaped(e.text).starts_with(text + "; ");
      }
      // Depth above 1 leaves out the document's own title. A tooltip has no class itself and is
      // known by the class of the block around it.
      if (e.name == "title" && e.depth > 1 && e.parent_class == "block") {
        const std::size_t open = e.text.find('"');
        ASSERT_NE(open, std::string::npos);
        ASSERT_EQ(e.text.back(), '"');
        // The text lies between the first and the last quote, and quotes inside it are kept. In 8
        // bytes "ab" the first quote is at 8 of 12 characters, so 12 - 8 - 2 = 2 are taken. They
        // are compared with the heap's bytes, not with the sample.
        EXPECT_EQ(unescaped(e.text.substr(open + 1, e.text.size() - open - 2)), r.texts.at(0));
        tooltip_seen = true;
      }
    }
    EXPECT_TRUE(title_seen && policy_seen && tooltip_seen);
    // The markup stays text: no element the texts spell out.
    for (const element& e : all) EXPECT_NE(e.name, "b");
  }
}

#else

// Without the parser the suite still reports a skipped test, so the reduced coverage shows in the
// results.
TEST(Svg, NeedsAnXmlParser) { GTEST_SKIP() << "libxml2 is missing: the SVG read-back tests skip"; }

#endif

// The default picture draws every block of a heap of exactly 50,000 blocks
// one by one, and none of a heap of one more, which it draws as columns.
TEST(SvgThreshold, FiftyThousandBlocksAreEachDrawn) {
  // The two sizes lie on either side of the threshold, so moving the limit by a single block fails
  // one of them.
  for (const std::size_t blocks : {std::size_t{50000}, std::size_t{50001}}) {
    std::string script = "-2 F\n";
    for (std::size_t i = 0; i < blocks; ++i) script += "r 1\n";
    // Both rounds write to the same path, so the second picture replaces the first.
    const std::string picture = temp_dir("threshold") + "/heap.svg";
    const ::run_result r = run_heapfit(script, {"--svg=" + picture});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(picture, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string svg = text.str();
    std::size_t drawn = 0;
    // Counts the attribute as plain text, which needs no XML parser, so this test also runs where
    // the others skip.
    for (std::size_t at = svg.find("class=\"block\""); at != std::string::npos;
         at = svg.find("class=\"block\"", at + 1)) {
      ++drawn;
    }
    EXPECT_EQ(drawn, blocks == 50000 ? blocks : 0u) << blocks << " blocks";
  }
}

}  // namespace
