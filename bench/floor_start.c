/* The floor heapfit's start-up is measured against: plain C, the script read
 * with read(2) and parsed by hand, the same block list (walked for every
 * request), the same report written with write(2). Well-formed scripts only:
 * no diagnostics, no views, no heap limit. On those it prints heapfit's
 * report byte for byte. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* Script bytes become commands in main, which allocates, resizes and releases blocks and keeps
   their payload pointers in a growing table, then walks the list to print it. Blocks lie in
   address order in one mapped region, each header directly before its payload, and top marks where
   the next one goes. Release trims free blocks off the end, so between commands the last block is
   in use. */
struct block {
  struct block* prev;
  struct block* next;
  int free;
  size_t size;
};
enum { H = sizeof(struct block) };

static unsigned char* base;
static size_t top; /* the break, as an offset from base */
static struct block *first, *last;
static int mode;

static unsigned char in[1 << 16];
static size_t in_at, in_end;

/* Gives -1 at end of input or on a read error. */
static int next_byte(void) {
  if (in_at == in_end) {
    ssize_t n;
    do n = read(0, in, sizeof in);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    in_at = 0;
    in_end = (size_t)n;
  }
  return in[in_at++];
}
/* Stepping back is valid because next_byte has just advanced within the buffer. */
static int peek_byte(void) {
  const int c = next_byte();
  if (c >= 0) --in_at;
  return c;
}

/* Leaves the byte after the digits unread; with no digits the result is 0. */
static long read_number(void) {
  int c;
  while ((c = peek_byte()) == ' ' || c == '\n' || c == '\t' || c == '\r') next_byte();
  long sign = 1, n = 0;
  if (c == '-') {
    sign = -1;
    next_byte();
  }
  while ((c = peek_byte()) >= '0' && c <= '9') n = n * 10 + (next_byte() - '0');
  return sign * n;
}

/* With free blocks of 64, 48 and 96 and a request for 45, F takes 64, B 48 and W 96. Strict
   comparisons keep the earliest of equals. */
static struct block* find(size_t size) {
  struct block* kept = NULL;
  for (struct block* b = first; b != NULL; b = b->next) {
    if (!b->free || b->size < size) continue;
    if (mode == 'F') return b;
    if (kept == NULL || (mode == 'B' ? b->size < kept->size : b->size > kept->size)) kept = b;
  }
  return kept;
}

static void* allocate(size_t size) {
  if (size == 0 || (mode != 'F' && mode != 'B' && mode != 'W')) return NULL;
  struct block* b = find(size);
  if (b != NULL) {
    b->free = 0;
    /* With H at 32, a block of 100 asked for 60 leaves a free block of 8; asked for 68, it is
       handed out whole. */
    if (b->size - size > H) {
      struct block* rest = (struct block*)((unsigned char*)(b + 1) + size);
      memset(rest, 0, H);
      rest->prev = b;
      rest->next = b->next;
      rest->free = 1;
      rest->size = b->size - size - H;
      /* No null check is needed: a free block always has a successor, since release trims free
         ones from the end. */
      b->next->prev = rest;
      b->next = rest;
      b->size = size;
    }
    return b + 1;
  }
  b = (struct block*)(base + top);
  top += size + H;
  memset(b, 0, H);
  b->prev = last;
  b->size = size;
  if (last != NULL)
    last->next = b;
  else
    first = b;
  last = b;
  return b + 1;
}

static void absorb(struct block* left, struct block* right) {
  left->next = right->next;
  if (right->next != NULL)
    right->next->prev = left;
  else
    last = left;
  /* Only payload sizes are added: 10 and 20 make 30, without right's header. */
  left->size += right->size;
  memset(right, 0, H);
}

static void release(void* p) {
  struct block* b = (struct block*)p - 1;
  b->free = 1;
  if (b->prev != NULL && b->prev->free) {
    struct block* before = b->prev;
    absorb(before, b);
    b = before;
  }
  if (b->next != NULL && b->next->free) absorb(b, b->next);
  while (last != NULL && last->free) {
    struct block* gone = last;
    last = gone->prev;
    memset(gone, 0, H);
    /* Taken from the address, because a merged block's size omits the headers it absorbed. */
    top = (size_t)((unsigned char*)gone - base);
    if (last != NULL)
      last->next = NULL;
    else
      first = NULL;
  }
}

static char out[1 << 16];
static size_t out_used;
static void put(const void* p, size_t n) {
  if (out_used + n > sizeof out) {
    write(1, out, out_used);
    out_used = 0;
    if (n > sizeof out) {
      write(1, p, n);
      return;
    }
  }
  memcpy(out + out_used, p, n);
  out_used += n;
}

int main(void) {
  base = mmap(NULL, (size_t)1 << 34, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return 2;
  void** entries = NULL;
  size_t count = 0, room = 0;
  long passes = read_number();
  int c;
  while ((c = next_byte()) == ' ') {
  }
  mode = c;
  /* A count of 0 still gives one pass. Bytes that start no command, such as the newline after a
     number, use up a pass too. */
  for (; passes != -1; --passes) {
    c = next_byte();
    if (c < 0) break;
    if (c == 'f') {
      const long i = read_number();
      const size_t size = (size_t)read_number();
      void* p = entries[i];
      if (p == NULL) {
        entries[i] = allocate(size);
      } else if (((struct block*)p - 1)->size < size) {
        void* q = allocate(size);
        if (q != NULL) {
          /* Copy before releasing, while the old header still holds the size. */
          memcpy(q, p, ((struct block*)p - 1)->size);
          release(p);
          entries[i] = q;
        }
      }
      continue;
    }
    if (c != 's' && c != 'r') continue;
    if (count == room) {
      room = room ? 2 * room : 1024;
      entries = realloc(entries, room * sizeof *entries);
      if (entries == NULL) return 2;
    }
    if (c == 'r') {
      entries[count++] = allocate((size_t)read_number());
      continue;
    }
    /* A text: the rest of its line, without the line end. */
    static char line[1 << 16];
    size_t n = 0;
    while ((c = next_byte()) >= 0 && c != '\n') {
      if (n < sizeof line) line[n++] = (char)c;
    }
    void* p = allocate(n);
    /* Stops at the first zero byte, so a reused block keeps its old bytes beyond it. */
    if (p != NULL) memcpy(p, line, strnlen(line, n));
    entries[count++] = p;
  }
  for (struct block* b = first; b != NULL; b = b->next) {
    char head[32];
    size_t at = sizeof head;
    size_t v = b->size;
    /* Digits come out last first, so the line's head is built backwards. */
    do head[--at] = (char)('0' + v % 10);
    while ((v /= 10) != 0);
    head[--at] = ' ';
    head[--at] = b->free ? '1' : '0';
    put(head + at, sizeof head - at);
    if (!b->free) put(b + 1, strnlen((const char*)(b + 1), b->size));
    put("\n", 1);
  }
  write(1, out, out_used);
  return 0;
}
