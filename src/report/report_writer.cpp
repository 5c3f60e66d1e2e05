#include "report/report_writer.h"

#include <cstring>

void write_report(const heap_view& heap, output_buffer& report) {
  // "F SIZE", the text and the line end, at most this many bytes besides the text.
  constexpr std::size_t most_bytes = 3 + output_buffer::most_digits;
  for (const block_view& b : heap) {
    const std::size_t text = b.free ? 0 : b.text.size();
    if (char* p = report.room(most_bytes + text)) {
      // The whole line straight into the buffer.
      p[0] = b.free ? '1' : '0';
      p[1] = ' ';
      p = output_buffer::decimal(p + 2, b.size);
      if (text != 0) std::memcpy(p, b.text.data(), text);
      p[text] = '\n';
      report.advance(p + text + 1);
      continue;
    }
    report.put(b.free ? '1' : '0');
    report.put(' ');
    report.put_decimal(b.size);
    if (!b.free) report.write(b.text.data(), b.text.size());
    report.put('\n');
  }
  if (map1 != nullptr) write_mapped_entries(report);
}

void write_mapped_entries(output_buffer& report) {
  for (const mapping_view& m : mapped_entries()) {
    report.write(std::string_view("m "));
    report.put_decimal(m.size);
    report.write(m.text.data(), m.text.size());
    report.put('\n');
  }
}

void write_report(output_buffer& report) { write_report(heap_view(), report); }
