// The system calls the playground's module makes of Emscripten's in-memory
// file system, for 64-bit memory. Emscripten 3.1.6's own versions still
// read the 32-bit layouts (iovec entries of 8 bytes, counts of 4) and mix
// the BigInt pointers and sizes of a 64-bit module with numbers; these take
// the 64-bit layouts: an iovec is a pointer and a length of 8 bytes each,
// and a count written back is 8 bytes.
mergeInto(LibraryManager.library, {
  $playgroundIovecs: function(stream, iov, iovcnt, position, move) {
    iov = Number(iov);
    iovcnt = Number(iovcnt);
    var done = 0;
    for (var i = 0; i < iovcnt; i++) {
      var ptr = Number(HEAPU64[(iov + i * 16) >> 3]);
      var len = Number(HEAPU64[(iov + i * 16 + 8) >> 3]);
      var at = position === undefined ? undefined : position + done;
      var n = move(stream, HEAP8, ptr, len, at);
      done += n;
      if (n < len) break;
    }
    return done;
  },
  $playgroundIovecs__deps: ['$FS'],

  fd_write__deps: ['$SYSCALLS', '$FS', '$playgroundIovecs'],
  fd_write: function(fd, iov, iovcnt, pnum) {
    try {
      var stream = SYSCALLS.getStreamFromFD(fd);
      var n = playgroundIovecs(stream, iov, iovcnt, undefined, FS.write);
      HEAPU64[Number(pnum) >> 3] = BigInt(n);
      return 0;
    } catch (e) {
      if (typeof FS == 'undefined' || !(e instanceof FS.ErrnoError)) throw e;
      return e.errno;
    }
  },

  fd_read__deps: ['$SYSCALLS', '$FS', '$playgroundIovecs'],
  fd_read: function(fd, iov, iovcnt, pnum) {
    try {
      var stream = SYSCALLS.getStreamFromFD(fd);
      var n = playgroundIovecs(stream, iov, iovcnt, undefined, FS.read);
      HEAPU64[Number(pnum) >> 3] = BigInt(n);
      return 0;
    } catch (e) {
      if (typeof FS == 'undefined' || !(e instanceof FS.ErrnoError)) throw e;
      return e.errno;
    }
  },

  fd_pread__deps: ['$SYSCALLS', '$FS', '$playgroundIovecs'],
  fd_pread: function(fd, iov, iovcnt, offset, pnum) {
    try {
      var stream = SYSCALLS.getStreamFromFD(fd);
      var n = playgroundIovecs(stream, iov, iovcnt, Number(offset), FS.read);
      HEAPU64[Number(pnum) >> 3] = BigInt(n);
      return 0;
    } catch (e) {
      if (typeof FS == 'undefined' || !(e instanceof FS.ErrnoError)) throw e;
      return e.errno;
    }
  },

  fd_seek__deps: ['$SYSCALLS', '$FS'],
  fd_seek: function(fd, offset, whence, newOffset) {
    try {
      var stream = SYSCALLS.getStreamFromFD(fd);
      FS.llseek(stream, Number(offset), whence);
      HEAP64[Number(newOffset) >> 3] = BigInt(stream.position);
      return 0;
    } catch (e) {
      if (typeof FS == 'undefined' || !(e instanceof FS.ErrnoError)) throw e;
      return e.errno;
    }
  },

  fd_fdstat_get__deps: ['$SYSCALLS', '$FS'],
  fd_fdstat_get: function(fd, pbuf) {
    try {
      var stream = SYSCALLS.getStreamFromFD(fd);
      var type = stream.tty ? 2 : FS.isDir(stream.mode) ? 3 : FS.isLink(stream.mode) ? 7 : 4;
      HEAP8[Number(pbuf)] = type;
      return 0;
    } catch (e) {
      if (typeof FS == 'undefined' || !(e instanceof FS.ErrnoError)) throw e;
      return e.errno;
    }
  },

  emscripten_memcpy_big: function(dest, src, num) {
    var from = Number(src);
    HEAPU8.copyWithin(Number(dest), from, from + Number(num));
    return dest;
  },

  // The memory grows by whole 64 KiB pages, by a fifth at least, up to the
  // module's maximum; the delta is a BigInt where the browser's 64-bit
  // memory takes one.
  emscripten_resize_heap: function(requestedSize) {
    var wanted = Number(requestedSize);
    var oldSize = HEAPU8.length;
    var most = 4294967296 - 65536;
    if (wanted > most) return 0;
    for (var cutDown = 1; cutDown <= 4; cutDown *= 2) {
      var ahead = Math.min(oldSize * (1 + 0.2 / cutDown), wanted + 100663296);
      var newSize = Math.min(most, Math.ceil(Math.max(wanted, ahead) / 65536) * 65536);
      var pages = (newSize - wasmMemory.buffer.byteLength + 65535) >>> 16;
      try {
        try {
          wasmMemory.grow(pages);
        } catch (e) {
          if (!(e instanceof TypeError)) throw e;
          wasmMemory.grow(BigInt(pages));
        }
        updateGlobalBufferAndViews(wasmMemory.buffer);
        return 1;
      } catch (e) {
      }
    }
    return 0;
  },
});
