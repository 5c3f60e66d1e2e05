#include "report/report_writer.h"

void write_report(const heap_view& heap, output_buffer& report) {
  for (const block_view& b : heap) {
    report.put(b.free ? '1' : '0');
    report.put(' ');
    report.put_decimal(b.size);
    if (!b.free) report.write(b.text.data(), b.text.size());
    report.put('\n');
  }
}

void write_report(output_buffer& report) { write_report(heap_view(), report); }
