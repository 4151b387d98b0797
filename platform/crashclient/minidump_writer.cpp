// Minidump writing. Layout constants and record sizes follow the published minidump format;
// every record is written field by field into little-endian bytes, so no structure padding of the
// compiler enters the file.
#include "platform/crashclient/minidump_writer.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace platform::crashclient {

namespace {

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxProcStatusStream = 0x47670003;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
constexpr uint32_t kStreamCount = 8;

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;
constexpr uint32_t kThreadSize = 48;
constexpr uint32_t kModuleSize = 108;
constexpr uint32_t kMemoryDescriptorSize = 16;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kSystemInfoSize = 56;
constexpr uint32_t kMiscInfoSize = 24;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kElfBuildIdSignature = 0x4270454c;  // bytes "LEpB" once written little-endian

#if defined(__x86_64__)
constexpr uint16_t kArchitecture = 9;  // AMD64
constexpr uint32_t kContextSize = 1232;
constexpr uint32_t kContextFull = 0x0010000B;  // AMD64 | control | integer | floating point
constexpr uint32_t kContextBare = 0x00100000;
#elif defined(__aarch64__)
constexpr uint16_t kArchitecture = 12;  // ARM64
constexpr uint32_t kContextSize = 912;
constexpr uint32_t kContextFull = 0x00400003;  // ARM64 | control | integer
constexpr uint32_t kContextBare = 0x00400000;
#else
#error "minidump writer: unsupported processor"
#endif

constexpr size_t kMapsBytes = 512 * 1024;
constexpr size_t kStatusBytes = 16 * 1024;
constexpr size_t kMaxThreads = 1024;
constexpr size_t kMaxModules = 512;
constexpr size_t kNameBytes = 4096;  // a module name as UTF-16, with its length and terminator
constexpr size_t kStackBytesMax = 64 * 1024;
constexpr size_t kRedZone = 128;

struct Module {
  uint64_t base;
  uint64_t end;
  const char* path;  // inside the maps buffer
  size_t pathLength;
};

// Buffers set aside ahead; used by one dump at a time.
struct Scratch {
  // The system's facts, first: the start-up writes those read ahead, and the buffers after them
  // (which only a dump fills) then stay untouched pages.
  uint8_t processors;  // read when the dump is written
  uint32_t osMajor, osMinor, osBuild;
  uint8_t osDescription[512];  // MINIDUMP_STRING of the kernel's description
  uint32_t osDescriptionSize;
  char maps[kMapsBytes];
  size_t mapsLength;
  char status[kStatusBytes];
  size_t statusLength;
  pid_t threads[kMaxThreads];
  size_t threadCount;
  Module modules[kMaxModules];
  size_t moduleCount;
  uint8_t context[kContextSize];
  uint8_t bareContext[kContextSize];
  uint8_t record[kNameBytes];
  char dirents[4096];
  char pathCopy[4096];
  uint8_t zeros[4096];
};

Scratch* gScratch = nullptr;
std::atomic<bool> gPrepared{false};

// Little-endian stores.
void put16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF; }
void put64(uint8_t* p, uint64_t v) { for (int i = 0; i < 8; ++i) p[i] = (v >> (8 * i)) & 0xFF; }

// UTF-8 to a MINIDUMP_STRING (byte length, UTF-16 units, a 0 unit); bad bytes become U+FFFD.
uint32_t encodeString(const char* text, size_t length, uint8_t* out, size_t capacity) {
  size_t units = 0;
  size_t maxUnits = (capacity - 6) / 2;
  auto emit = [&](uint32_t u) {
    if (units < maxUnits) put16(out + 4 + 2 * units++, static_cast<uint16_t>(u));
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  for (size_t i = 0; i < length;) {
    uint32_t c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= length;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      emit(0xFFFD);
      ++i;
      continue;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      emit(0xD800 + (cp >> 10));
      emit(0xDC00 + (cp & 0x3FF));
    } else {
      emit(cp);
    }
  }
  put32(out, static_cast<uint32_t>(units * 2));
  put16(out + 4 + 2 * units, 0);
  return static_cast<uint32_t>(4 + 2 * units + 2);
}

// Reads a whole small kernel file into `buffer` (cut at its size); returns the length read. Its own
// loop rather than the file layer's read: a dump is written in a crashed process, where only calls
// that allocate nothing and take no lock are safe.
size_t readIntoBuffer(const char* path, char* buffer, size_t capacity) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  while (total < capacity) {
    ssize_t n = read(fd, buffer + total, capacity - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// The number of processors online, from the kernel's list of them ("0-3,6,8-11"), read when a
// dump is written rather than at start-up (a plain run never needs it); 255 when it cannot be
// read or parsed, or is larger.
uint8_t onlineProcessors() {
  char list[256];
  const size_t length = readIntoBuffer("/sys/devices/system/cpu/online", list, sizeof list);
  unsigned count = 0;
  unsigned first = 0;
  unsigned number = 0;
  bool inNumber = false;
  bool inRange = false;
  for (size_t i = 0; i <= length; ++i) {
    const char c = i < length ? list[i] : '\n';
    if (c >= '0' && c <= '9') {
      number = number * 10 + static_cast<unsigned>(c - '0');
      if (number > 100000) return 255;
      inNumber = true;
    } else if (c == '-' && inNumber && !inRange) {
      first = number;
      number = 0;
      inNumber = false;
      inRange = true;
    } else if ((c == ',' || c == '\n') && inNumber) {
      if (inRange && number < first) return 255;
      count += inRange ? number - first + 1 : 1;
      number = 0;
      inNumber = false;
      inRange = false;
      if (c == '\n') break;
    } else {
      return 255;
    }
  }
  return count > 0 && count < 255 ? static_cast<uint8_t>(count) : 255;
}

uint64_t parseHex(const char*& p, const char* end) {
  uint64_t v = 0;
  for (; p < end; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

void skipSpaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}
void skipField(const char*& p, const char* end) {
  while (p < end && *p != ' ' && *p != '\n') ++p;
  skipSpaces(p, end);
}

struct Mapping {
  uint64_t start, end, offset;
  bool readable;
  const char* path;
  size_t pathLength;
};

// Calls `visit(mapping)` for each line of the maps buffer.
template <typename Visit>
void forEachMapping(const Scratch& s, Visit visit) {
  const char* p = s.maps;
  const char* end = s.maps + s.mapsLength;
  while (p < end) {
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\n') ++lineEnd;
    Mapping m{};
    const char* q = p;
    m.start = parseHex(q, lineEnd);
    if (q < lineEnd && *q == '-') ++q;
    m.end = parseHex(q, lineEnd);
    skipSpaces(q, lineEnd);
    m.readable = q < lineEnd && *q == 'r';
    skipField(q, lineEnd);
    m.offset = parseHex(q, lineEnd);
    skipSpaces(q, lineEnd);
    skipField(q, lineEnd);  // device
    skipField(q, lineEnd);  // inode
    m.path = q;
    m.pathLength = static_cast<size_t>(lineEnd - q);
    if (lineEnd < end || m.end > m.start) visit(m);
    p = lineEnd + 1;
  }
}

bool samePath(const char* a, size_t an, const char* b, size_t bn) {
  return an == bn && std::memcmp(a, b, an) == 0;
}

// The file-backed ELF images: the mapping at file offset 0 of an ELF file starts an image, and
// later mappings of the same file extend it.
void collectModules(Scratch& s) {
  s.moduleCount = 0;
  forEachMapping(s, [&](const Mapping& m) {
    if (m.pathLength == 0 || m.path[0] != '/') return;
    if (s.moduleCount > 0) {
      Module& last = s.modules[s.moduleCount - 1];
      if (samePath(last.path, last.pathLength, m.path, m.pathLength) && m.start >= last.base) {
        if (m.end > last.end) last.end = m.end;
        return;
      }
    }
    if (m.offset != 0 || !m.readable || s.moduleCount >= kMaxModules) return;
    // The image's first page holds its ELF header.
    if (m.end - m.start < SELFMAG || std::memcmp(reinterpret_cast<const void*>(m.start), ELFMAG, SELFMAG) != 0) return;
    s.modules[s.moduleCount++] = Module{m.start, m.end, m.path, m.pathLength};
  });
}

// Reads the GNU build id from the module's file (not from memory, which may be unreadable in
// parts); returns its length, 0 when the file has none.
size_t readBuildId(Scratch& s, const Module& module, uint8_t* out, size_t capacity) {
  if (module.pathLength >= sizeof(s.pathCopy)) return 0;
  std::memcpy(s.pathCopy, module.path, module.pathLength);
  s.pathCopy[module.pathLength] = '\0';
  int fd = open(s.pathCopy, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t found = 0;
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) == static_cast<ssize_t>(sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_phentsize == sizeof(Elf64_Phdr)) {
    for (unsigned i = 0; i < eh.e_phnum && i < 256 && !found; ++i) {
      Elf64_Phdr ph;
      if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != static_cast<ssize_t>(sizeof ph)) break;
      if (ph.p_type != PT_NOTE) continue;
      size_t size = ph.p_filesz < sizeof(s.dirents) ? ph.p_filesz : sizeof(s.dirents);
      ssize_t got = pread(fd, s.dirents, size, static_cast<off_t>(ph.p_offset));
      if (got <= 0) continue;
      size_t at = 0;
      auto n = static_cast<size_t>(got);
      while (at + sizeof(Elf64_Nhdr) <= n) {
        Elf64_Nhdr nh;
        std::memcpy(&nh, s.dirents + at, sizeof nh);
        size_t nameAt = at + sizeof nh;
        size_t descAt = nameAt + ((nh.n_namesz + 3) & ~size_t{3});
        size_t next = descAt + ((nh.n_descsz + 3) & ~size_t{3});
        if (next > n || next <= at) break;
        if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(s.dirents + nameAt, "GNU", 4) == 0) {
          found = nh.n_descsz < capacity ? nh.n_descsz : capacity;
          std::memcpy(out, s.dirents + descAt, found);
          break;
        }
        at = next;
      }
    }
  }
  close(fd);
  return found;
}

void collectThreads(Scratch& s, pid_t crashing) {
  s.threadCount = 0;
  s.threads[s.threadCount++] = crashing;
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, s.dirents, sizeof s.dirents);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // linux_dirent64: inode (8), offset (8), record length (2), type (1), name.
      uint16_t reclen;
      std::memcpy(&reclen, s.dirents + at + 16, 2);
      const char* name = s.dirents + at + 19;
      pid_t tid = 0;
      bool digits = name[0] != '\0';
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') digits = false;
        else tid = tid * 10 + (*c - '0');
      }
      if (digits && tid != crashing && s.threadCount < kMaxThreads) s.threads[s.threadCount++] = tid;
      if (reclen == 0) break;
      at += reclen;
    }
  }
  close(fd);
}

void fillContext(uint8_t* out, const ucontext_t* uc) {
  std::memset(out, 0, kContextSize);
#if defined(__x86_64__)
  put32(out + 48, kContextFull);
  const greg_t* g = uc->uc_mcontext.gregs;
  auto csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  put16(out + 56, csgsfs & 0xFFFF);           // cs
  put16(out + 62, (csgsfs >> 32) & 0xFFFF);   // fs
  put16(out + 64, (csgsfs >> 16) & 0xFFFF);   // gs
  put32(out + 68, static_cast<uint32_t>(g[REG_EFL]));
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < 17; ++i) put64(out + 120 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  if (uc->uc_mcontext.fpregs) {
    std::memcpy(out + 256, uc->uc_mcontext.fpregs, 512);  // the FXSAVE area
    put32(out + 52, uc->uc_mcontext.fpregs->mxcsr);
  }
#elif defined(__aarch64__)
  put32(out, kContextFull);
  put32(out + 4, static_cast<uint32_t>(uc->uc_mcontext.pstate));
  for (int i = 0; i < 31; ++i) put64(out + 8 + 8 * i, uc->uc_mcontext.regs[i]);
  put64(out + 256, uc->uc_mcontext.sp);
  put64(out + 264, uc->uc_mcontext.pc);
#endif
}

uint64_t stackPointer(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.sp;
#endif
}

// Sequential output at known offsets.
class Out {
 public:
  Out(int fd, Scratch& s) : fd_(fd), s_(s) {}
  bool ok() const { return ok_; }
  uint32_t position() const { return static_cast<uint32_t>(next_); }
  void writeAt(uint64_t at, const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = pwrite(fd_, p, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok_ = false;
        return;
      }
      p += n;
      at += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
  }
  uint32_t append(const void* data, size_t size) {
    auto rva = static_cast<uint32_t>(next_);
    writeAt(next_, data, size);
    next_ += size;
    next_ = (next_ + 7) & ~uint64_t{7};
    return rva;
  }
  // Copies process memory; pages that cannot be read are written as zeros. The kernel reads the
  // memory (the system call itself, not the C library's wrapper, which a memory checker watches:
  // a thread's stack holds bytes no program object owns, and reading them is the point here).
  uint32_t appendMemory(uint64_t address, size_t size) {
    auto rva = static_cast<uint32_t>(next_);
    uint64_t at = next_;
    while (size > 0) {
      size_t chunk = size < sizeof s_.zeros ? size : sizeof s_.zeros;
      auto n = static_cast<ssize_t>(syscall(SYS_pwrite64, fd_, address, chunk, static_cast<off_t>(at)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (errno != EFAULT) {
          ok_ = false;
          return rva;
        }
        writeAt(at, s_.zeros, chunk);
        n = static_cast<ssize_t>(chunk);
      }
      address += static_cast<uint64_t>(n);
      at += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    next_ = (at + 7) & ~uint64_t{7};
    return rva;
  }
  void reserve(size_t size) { next_ += size; }

 private:
  int fd_;
  Scratch& s_;
  uint64_t next_ = 0;
  bool ok_ = true;
};

struct Directory {
  uint8_t bytes[kStreamCount * kDirectoryEntrySize];
  uint32_t count = 0;
  void add(uint32_t type, uint32_t size, uint32_t rva) {
    uint8_t* e = bytes + count++ * kDirectoryEntrySize;
    put32(e, type);
    put32(e + 4, size);
    put32(e + 8, rva);
  }
};

// The crashing thread's stack: from below the stack pointer (its red zone included) up to the end
// of the mapping that holds it, at most kStackBytesMax. A pointer just below a mapping (a stack
// that overflowed into its guard) takes the mapping above it.
void stackRange(const Scratch& s, uint64_t sp, uint64_t& start, uint64_t& size) {
  start = 0;
  size = 0;
  uint64_t low = sp > kRedZone ? sp - kRedZone : 0;
  uint64_t bestStart = 0, bestEnd = 0;
  forEachMapping(s, [&](const Mapping& m) {
    if (!m.readable) return;
    if (sp >= m.start && sp < m.end) {
      bestStart = low < m.start ? m.start : low;
      bestEnd = m.end;
    } else if (bestEnd == 0 && m.start > sp && m.start - sp <= 64 * 1024) {
      bestStart = m.start;
      bestEnd = m.end;
    }
  });
  if (bestEnd <= bestStart) return;
  start = bestStart;
  size = bestEnd - bestStart;
  if (size > kStackBytesMax) size = kStackBytesMax;
}

}  // namespace

void prepareMinidumpWriter() {
  if (gPrepared.load(std::memory_order_acquire)) return;
  static Scratch scratch;  // zero-initialised storage; its pages count once a dump touches them
  Scratch& s = scratch;
  utsname u{};
  uname(&u);
  unsigned parts[3] = {0, 0, 0};
  int k = 0;
  for (const char* c = u.release; *c && k < 3; ++c) {
    if (*c >= '0' && *c <= '9') parts[k] = parts[k] * 10 + static_cast<unsigned>(*c - '0');
    else if (*c == '.') ++k;
    else break;
  }
  s.osMajor = parts[0];
  s.osMinor = parts[1];
  s.osBuild = parts[2];
  char description[400];
  size_t n = 0;
  const char* parts2[] = {u.release, " ", u.version, " ", u.machine};
  for (const char* part : parts2) {
    for (const char* c = part; *c && n + 1 < sizeof description; ++c) description[n++] = *c;
  }
  s.osDescriptionSize = encodeString(description, n, s.osDescription, sizeof s.osDescription);
  gScratch = &s;
  gPrepared.store(true, std::memory_order_release);
}

bool writeMinidump(int fd, const DumpCause& cause) {
  if (!gPrepared.load(std::memory_order_acquire) || cause.context == nullptr) return false;
  Scratch& s = *gScratch;
  s.mapsLength = readIntoBuffer("/proc/self/maps", s.maps, sizeof s.maps);
  s.statusLength = readIntoBuffer("/proc/self/status", s.status, sizeof s.status);
  s.processors = onlineProcessors();
  collectThreads(s, cause.threadId);
  collectModules(s);

  Out out(fd, s);
  Directory dir;
  out.reserve(kHeaderSize + kStreamCount * kDirectoryEntrySize);

  // The crashing thread's registers and stack.
  fillContext(s.context, cause.context);
  uint32_t contextRva = out.append(s.context, kContextSize);
  // The context of the other threads: no registers, only the flags word. Made here rather than
  // ahead, so that the start-up touches no page of the scratch space beyond its first.
  std::memset(s.bareContext, 0, kContextSize);
#if defined(__x86_64__)
  put32(s.bareContext + 48, kContextBare);
#else
  put32(s.bareContext, kContextBare);
#endif
  uint32_t bareRva = out.append(s.bareContext, kContextSize);
  uint64_t stackStart = 0, stackSize = 0;
  stackRange(s, stackPointer(cause.context), stackStart, stackSize);
  uint32_t stackRva = stackSize ? out.appendMemory(stackStart, stackSize) : 0;

  // Thread list: the crashing thread first, every other thread by id with no registers read.
  {
    uint8_t count[4];
    put32(count, static_cast<uint32_t>(s.threadCount));
    uint32_t rva = out.append(count, 4);
    for (size_t i = 0; i < s.threadCount; ++i) {
      uint8_t t[kThreadSize] = {};
      put32(t, static_cast<uint32_t>(s.threads[i]));
      if (i == 0) {
        put64(t + 24, stackStart);
        put32(t + 32, static_cast<uint32_t>(stackSize));
        put32(t + 36, stackRva);
        put32(t + 40, kContextSize);
        put32(t + 44, contextRva);
      } else {
        put32(t + 40, kContextSize);
        put32(t + 44, bareRva);
      }
      out.writeAt(rva + 4 + i * kThreadSize, t, kThreadSize);
    }
    auto size = static_cast<uint32_t>(4 + s.threadCount * kThreadSize);
    out.reserve(size - 4);
    out.append(nullptr, 0);
    dir.add(kThreadListStream, size, rva);
  }

  // Memory list: the stack written above.
  {
    uint8_t m[4 + kMemoryDescriptorSize] = {};
    put32(m, stackSize ? 1 : 0);
    put64(m + 4, stackStart);
    put32(m + 12, static_cast<uint32_t>(stackSize));
    put32(m + 16, stackRva);
    uint32_t size = stackSize ? sizeof m : 4;
    dir.add(kMemoryListStream, size, out.append(m, size));
  }

  // Module list: names and build-id records first, then the table that points at them.
  {
    uint32_t nameRva[kMaxModules];
    uint32_t cvRva[kMaxModules];
    uint32_t cvSize[kMaxModules];
    for (size_t i = 0; i < s.moduleCount; ++i) {
      const Module& m = s.modules[i];
      uint32_t size = encodeString(m.path, m.pathLength, s.record, sizeof s.record);
      nameRva[i] = out.append(s.record, size);
      put32(s.record, kElfBuildIdSignature);
      size_t idLength = readBuildId(s, m, s.record + 4, 64);
      cvSize[i] = idLength ? static_cast<uint32_t>(4 + idLength) : 0;
      cvRva[i] = idLength ? out.append(s.record, cvSize[i]) : 0;
    }
    uint8_t count[4];
    put32(count, static_cast<uint32_t>(s.moduleCount));
    uint32_t rva = out.append(count, 4);
    for (size_t i = 0; i < s.moduleCount; ++i) {
      uint8_t e[kModuleSize] = {};
      put64(e, s.modules[i].base);
      put32(e + 8, static_cast<uint32_t>(s.modules[i].end - s.modules[i].base));
      put32(e + 20, nameRva[i]);
      put32(e + 24, 0xFEEF04BD);  // VS_FIXEDFILEINFO signature; the rest of it stays empty
      put32(e + 76, cvSize[i]);
      put32(e + 80, cvRva[i]);
      out.writeAt(rva + 4 + i * kModuleSize, e, kModuleSize);
    }
    auto size = static_cast<uint32_t>(4 + s.moduleCount * kModuleSize);
    out.reserve(size - 4);
    out.append(nullptr, 0);
    dir.add(kModuleListStream, size, rva);
  }

  // Exception: the signal, its code and the faulting address, with the thread's registers.
  {
    uint8_t e[kExceptionStreamSize] = {};
    put32(e, static_cast<uint32_t>(cause.threadId));
    put32(e + 8, cause.signal ? static_cast<uint32_t>(cause.signal) : kDumpRequestedCode);
    put32(e + 12, static_cast<uint32_t>(cause.code));
    put64(e + 24, cause.faultAddress);
    put32(e + 160, kContextSize);
    put32(e + 164, contextRva);
    dir.add(kExceptionStream, kExceptionStreamSize, out.append(e, sizeof e));
  }

  // System: processor, operating system and its description.
  {
    uint32_t csd = out.append(s.osDescription, s.osDescriptionSize);
    uint8_t e[kSystemInfoSize] = {};
    put16(e, kArchitecture);
    e[6] = s.processors;
    put32(e + 8, s.osMajor);
    put32(e + 12, s.osMinor);
    put32(e + 16, s.osBuild);
    put32(e + 20, kPlatformLinux);
    put32(e + 24, csd);
    dir.add(kSystemInfoStream, kSystemInfoSize, out.append(e, sizeof e));
  }

  // Process id.
  {
    uint8_t e[kMiscInfoSize] = {};
    put32(e, kMiscInfoSize);
    put32(e + 4, 1);  // the process id is set
    put32(e + 8, static_cast<uint32_t>(getpid()));
    dir.add(kMiscInfoStream, kMiscInfoSize, out.append(e, sizeof e));
  }

  dir.add(kLinuxProcStatusStream, static_cast<uint32_t>(s.statusLength), out.append(s.status, s.statusLength));
  dir.add(kLinuxMapsStream, static_cast<uint32_t>(s.mapsLength), out.append(s.maps, s.mapsLength));

  uint8_t header[kHeaderSize] = {};
  put32(header, 0x504d444d);  // "MDMP"
  put32(header + 4, 0xA793);
  put32(header + 8, dir.count);
  put32(header + 12, kHeaderSize);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  put32(header + 20, static_cast<uint32_t>(now.tv_sec));
  out.writeAt(0, header, sizeof header);
  out.writeAt(kHeaderSize, dir.bytes, dir.count * kDirectoryEntrySize);
  return out.ok();
}

}  // namespace platform::crashclient
