/*
 * Writes a minidump of the running process to a file descriptor without allocating. TOut appends
 * bytes and keeps the running offset that every stream location is taken from, and WriteMinidump
 * drives the sequence. It first reserves zeroed space for the header and a fixed-size directory.
 * It then writes each thread's context and stack, the exception stream, the thread and memory
 * lists, module names and build ids with the module list, system and process information, and
 * copies of several /proc and /etc files. The thread and module tables are file-level statics
 * refilled on each call, so only one dump may run at a time, and the directory and header are
 * patched in last.
 */
#include "diag/minidump_writer_posix.h"

#include <cpuid.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "diag/libdw_posix.h"
#include "diag/minidump_format_posix.h"
#include "diag/thread_park_posix.h"
#include "platform/text_conversion.h"

namespace sb::diag::detail {
namespace {

namespace md = sb::diag::minidump;

// Capacity of the static thread table; threads listed beyond it are left out of the dump.
constexpr std::size_t kMaxThreads = 1024;
constexpr std::size_t kMaxModules = 1024;
// Byte pool holding every module path with its terminator; a path that would not fit drops its
// module.
constexpr std::size_t kPathPool = 128 * 1024;
// Directory slots reserved ahead of the streams; TDirectory::Add ignores entries past this count,
// and unused slots stay zero.
constexpr std::size_t kMaxStreams = 16;
constexpr std::size_t kStackBytes = 512 * 1024;  // from the stack pointer towards the stack's base
// Bytes below the stack pointer are copied too, since code may keep data there without moving the
// pointer (the System V red zone).
constexpr std::size_t kRedZone = 128;
// Page size assumed for WriteMemory's chunking and for ReadBuildId's rounding of segment
// addresses.
constexpr std::size_t kPage = 4096;
// Largest build id kept; a longer GNU build-id note is passed over.
constexpr std::size_t kMaxBuildId = 64;

// --- the output file ---

class TOut {
 public:
  // Appends to `fd` strictly in order and counts what it wrote; the first failed write sets
  // failed_, after which Write does nothing, and only Patch writes at a fixed position.
  explicit TOut(int fd) : fd_(fd) {}

  // The RVA of the next byte appended, which equals the file position only because the file starts
  // empty.
  std::uint32_t Offset() const noexcept { return offset_; }
  bool Failed() const noexcept { return failed_; }

  // Appends bytes from our own buffers.
  bool Write(const void* data, std::size_t size) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0 && !failed_) {
      // A write may take fewer bytes than asked, so the loop advances and retries; zero or an
      // error marks the whole output failed.
      const long done = syscall(SYS_write, fd_, bytes, size);
      if (done <= 0) {
        failed_ = true;
        break;
      }
      bytes += done;
      size -= static_cast<std::size_t>(done);
      offset_ += static_cast<std::uint32_t>(done);
    }
    return !failed_;
  }

  // Appends process memory page by page, stopping before the first page that cannot be read (the
  // system answers EFAULT instead of faulting); answers the bytes written.
  std::size_t WriteMemory(std::uintptr_t address, std::size_t size) noexcept {
    std::size_t written = 0;
    while (written < size && !failed_) {
      const std::uintptr_t at = address + written;
      // Stops each chunk at the next page boundary so one unreadable page does not lose the bytes
      // before it: at 0x1ff0 the first chunk is 16 bytes.
      std::size_t chunk = kPage - (at % kPage);
      if (chunk > size - written) chunk = size - written;
      // The raw system call: a sanitizer's wrapper would check the bytes as ours, and these are
      // another thread's stack.
      const long done = syscall(SYS_write, fd_, reinterpret_cast<const void*>(at), chunk);
      // A short or failed write ends the copy without setting failed_, so an unreadable page
      // shortens this region but does not fail the dump.
      if (done <= 0) break;
      written += static_cast<std::size_t>(done);
      offset_ += static_cast<std::uint32_t>(done);
    }
    return written;
  }

  void Align(std::size_t alignment) noexcept {
    static const unsigned char zeros[16] = {};
    // Zero padding up to the next multiple: at offset 13 with alignment 4 the pad is 3. Alignments
    // above 16 would read past `zeros`.
    const std::size_t pad = (alignment - offset_ % alignment) % alignment;
    Write(zeros, pad);
  }

  bool Patch(std::uint32_t at, const void* data, std::size_t size) noexcept {
    // Writes at an absolute position and leaves offset_ alone, so it may only overwrite bytes
    // reserved earlier.
    if (pwrite(fd_, data, size, at) != static_cast<ssize_t>(size)) failed_ = true;
    return !failed_;
  }

  // Appends a whole file (a /proc file has no size to ask for); answers its location.
  md::LocationDescriptor CopyFile(const char* path) noexcept {
    // The location starts at the current offset with size 0; a file that cannot be opened stays at
    // size 0 and the caller leaves it out of the directory.
    md::LocationDescriptor location{0, offset_};
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return location;
    char buffer[4096];
    for (;;) {
      const ssize_t got = read(in, buffer, sizeof buffer);
      // End of file, a read error or a failed write ends the copy; bytes already written stay
      // counted in DataSize.
      if (got <= 0 || !Write(buffer, static_cast<std::size_t>(got))) break;
      location.DataSize += static_cast<std::uint32_t>(got);
    }
    close(in);
    return location;
  }

 private:
  int fd_;
  std::uint32_t offset_ = 0;
  bool failed_ = false;
};

// A MINIDUMP_STRING: byte length, UTF-16 text, a zero terminator. The text is UTF-8.
std::uint32_t WriteString(TOut& out, const char* text) noexcept {
  // The length prefix must be 4-byte aligned, and the returned RVA points at that prefix.
  out.Align(4);
  const std::uint32_t rva = out.Offset();
  // Count first, then write, both in small steps.
  const std::uint32_t length = sb::platform::ForEachUtf16Unit(text, [](std::uint16_t) {}) * 2;
  // The bytes follow in 256-unit batches from a stack buffer, so no allocation is needed for any
  // text length.
  out.Write(&length, sizeof length);
  std::uint16_t buffer[256];
  std::size_t used = 0;
  const auto put = [&](std::uint16_t unit) {
    buffer[used++] = unit;
    if (used == 256) {
      out.Write(buffer, used * 2);
      used = 0;
    }
  };
  sb::platform::ForEachUtf16Unit(text, put);
  // The terminator goes through `put` as well; "ab" writes a 4-byte length, then 'a', 'b' and 0 as
  // six bytes.
  put(0);
  // Flushes the remaining partial batch, which always holds at least the terminator.
  out.Write(buffer, used * 2);
  return rva;
}

// --- the argument and environment block ---

// The lowest address of what the kernel placed at the top of the main thread's stack when the
// program started: the argument and environment strings, and below them the random bytes and
// platform names the auxiliary vector points to. The environment can hold secrets (a proxy's
// password, a token), so a stack copy ends below this address. 0 when it cannot be told.
std::uintptr_t ArgumentBlockStart() noexcept {
  // Keeps the smallest nonzero address offered; 0 means nothing was found.
  std::uintptr_t lowest = 0;
  const auto take = [&lowest](std::uintptr_t address) {
    if (address != 0 && (lowest == 0 || address < lowest)) lowest = address;
  };
  // Each of these auxiliary-vector entries points into the block, and getauxval answers 0 for an
  // entry that is absent, which `take` skips.
  for (const unsigned long type : {AT_RANDOM, AT_PLATFORM, AT_BASE_PLATFORM, AT_EXECFN}) take(getauxval(type));
  // /proc/self/stat: after the command name in parentheses come fields 3 and on; arg_start is
  // field 48, env_start field 50.
  const int in = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (in < 0) return lowest;
  char text[2048];
  std::size_t used = 0;
  for (ssize_t got; used < sizeof text - 1 && (got = read(in, text + used, sizeof text - 1 - used)) > 0;)
    used += static_cast<std::size_t>(got);
  close(in);
  text[used] = '\0';
  // The last ')' is searched for because the command name may itself contain spaces or
  // parentheses.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return lowest;
  ++p;
  // Each pass consumes one space-separated field. Non-numeric fields such as the state letter make
  // strtoull stop at once, so `p + 1` and the skip to the next space move past them.
  for (int field = 3; field <= 50; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (field == 48 || field == 50) take(static_cast<std::uintptr_t>(value));
    p = end != p ? end : p + 1;
    while (*p != ' ' && *p != '\0') ++p;
  }
  // The lowest of arg_start, env_start and the auxiliary pointers, or 0 when none could be read.
  return lowest;
}

// Where the stack copies of this dump end at the latest (ArgumentBlockStart).
std::uintptr_t g_stackCopyLimit = 0;

// --- threads ---

struct TThreadTable {
  // Only the first Count entries are filled; a thread that did not answer leaves no entry.
  md::Thread Threads[kMaxThreads];
  std::size_t Count;
  // Buffer that ListThreads fills with the system's thread ids.
  pid_t Ids[kMaxThreads];
  // Location of the exception thread's context for the exception stream; it stays 0 when that
  // thread could not be written.
  std::uint32_t ExceptionContextRva;
  std::uint32_t ExceptionContextSize;
};
// Static because the table is too large for a stack that may be a signal stack, and the writer
// must not allocate.
TThreadTable g_threads;

// Copies general, segment and, when present, floating-point registers from a signal or getcontext
// context into the minidump AMD64 layout.
void FillContext(const ucontext_t& uc, md::ContextAmd64& context) noexcept {
  std::memset(&context, 0, sizeof context);
  const greg_t* g = uc.uc_mcontext.gregs;
  context.ContextFlags = md::kContextControl | md::kContextInteger | md::kContextSegments;
  // The kernel packs CS in bits 0-15, GS in 16-31 and FS in 32-47 of this one register slot.
  const auto csgsfs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  context.SegCs = static_cast<std::uint16_t>(csgsfs & 0xFFFF);
  context.SegGs = static_cast<std::uint16_t>((csgsfs >> 16) & 0xFFFF);
  context.SegFs = static_cast<std::uint16_t>((csgsfs >> 32) & 0xFFFF);
  context.EFlags = static_cast<std::uint32_t>(g[REG_EFL]);
  const auto r = [g](int index) { return static_cast<std::uint64_t>(g[index]); };
  context.Rax = r(REG_RAX);
  context.Rcx = r(REG_RCX);
  context.Rdx = r(REG_RDX);
  context.Rbx = r(REG_RBX);
  context.Rsp = r(REG_RSP);
  context.Rbp = r(REG_RBP);
  context.Rsi = r(REG_RSI);
  context.Rdi = r(REG_RDI);
  context.R8 = r(REG_R8);
  context.R9 = r(REG_R9);
  context.R10 = r(REG_R10);
  context.R11 = r(REG_R11);
  context.R12 = r(REG_R12);
  context.R13 = r(REG_R13);
  context.R14 = r(REG_R14);
  context.R15 = r(REG_R15);
  context.Rip = r(REG_RIP);
  // Without saved floating-point state, the floating-point flag stays clear so readers ignore
  // FloatSave.
  if (uc.uc_mcontext.fpregs != nullptr) {
    static_assert(sizeof(*uc.uc_mcontext.fpregs) == sizeof context.FloatSave);
    std::memcpy(context.FloatSave, uc.uc_mcontext.fpregs, sizeof context.FloatSave);
    context.MxCsr = uc.uc_mcontext.fpregs->mxcsr;
    context.ContextFlags |= md::kContextFloatingPoint;
  }
}

// Writes one thread's context and stack and fills its entry.
void WriteThread(TOut& out, pid_t id, const ucontext_t& uc, md::Thread& entry) noexcept {
  // Entries are reused across dumps, so the whole record is cleared first.
  std::memset(&entry, 0, sizeof entry);
  entry.ThreadId = static_cast<std::uint32_t>(id);
  md::ContextAmd64 context;
  FillContext(uc, context);
  // The context is placed on a 16-byte boundary before its RVA is recorded.
  out.Align(16);
  entry.ThreadContext = {static_cast<std::uint32_t>(sizeof context), out.Offset()};
  out.Write(&context, sizeof context);
  const std::uintptr_t sp = static_cast<std::uintptr_t>(context.Rsp);
  // The start keeps the red zone and rounds down to 16: sp 0x7ffc1238 gives 0x7ffc11b8, then
  // 0x7ffc11b0.
  const std::uintptr_t start = (sp > kRedZone ? sp - kRedZone : 0) & ~std::uintptr_t{15};
  entry.Stack.StartOfMemoryRange = start;
  entry.Stack.Memory.Rva = out.Offset();
  std::size_t size = kStackBytes;
  // The main thread's stack: not into the argument and environment block at its top.
  if (g_stackCopyLimit > start && g_stackCopyLimit - start < size) size = g_stackCopyLimit - start;
  // The size recorded is what could be read, which may be less than asked when the stack's top
  // page ends earlier.
  entry.Stack.Memory.DataSize = static_cast<std::uint32_t>(out.WriteMemory(start, size));
}

// Arguments handed through WithParkedThread's untyped pointer to WriteParkedThread.
struct TParkedWrite {
  TOut* Out;
  md::Thread* Entry;
  pid_t Id;
};

// Unpacks the TParkedWrite and writes the thread with the context the callback receives.
void WriteParkedThread(const ucontext_t& uc, void* argument) {
  auto* w = static_cast<TParkedWrite*>(argument);
  WriteThread(*w->Out, w->Id, uc, *w->Entry);
}

// noinline gives `own` a frame of its own that stays live while WriteThread copies the stack
// upward from the captured stack pointer.
__attribute__((noinline)) void WriteOwnThread(TOut& out, pid_t id, md::Thread& entry) noexcept {
  ucontext_t own;
  getcontext(&own);
  WriteThread(out, id, own, entry);
}

// Fills g_threads and writes each thread's context and stack to `out`; the lists that refer to
// them are written later by WriteMinidump.
void WriteThreads(TOut& out, const TDumpException* exception, pid_t exceptionThread) noexcept {
  TThreadTable& t = g_threads;
  t.Count = 0;
  t.ExceptionContextRva = 0;
  t.ExceptionContextSize = 0;
  const pid_t self = CurrentThreadId();
  // The exception thread is placed first even when the system list does not contain it; only that
  // id is removed from the rest, so the order list holds at most kMaxThreads ids.
  const std::size_t listed = ListThreads(t.Ids, kMaxThreads);
  // The exception's thread first (a debugger shows the first thread when nothing else selects
  // one), then every other thread in the order the system lists them.
  pid_t order[kMaxThreads];
  std::size_t count = 0;
  order[count++] = exceptionThread;
  for (std::size_t i = 0; i < listed && count < kMaxThreads; ++i)
    if (t.Ids[i] != exceptionThread) order[count++] = t.Ids[i];
  for (std::size_t i = 0; i < count; ++i) {
    const pid_t id = order[i];
    md::Thread& entry = t.Threads[t.Count];
    bool written = true;
    // Only the first entry may use the exception's context; without one, it falls back to
    // getcontext or to parking like any other thread.
    if (i == 0 && exception != nullptr && exception->Context != nullptr) {
      WriteThread(out, id, *exception->Context, entry);
    } else if (id == self) {
      WriteOwnThread(out, id, entry);
    } else {
      TParkedWrite w{&out, &entry, id};
      // Any other thread is written from inside WithParkedThread, which gives the callback that
      // thread's registers, with a bounded wait for an answer.
      written = WithParkedThread(id, kParkAnswerTimeoutMs, WriteParkedThread, &w);
    }
    // Skipping leaves t.Count unchanged, so the next thread reuses the same entry.
    if (!written) continue;  // a thread that does not answer is left out
    // Recorded only after a successful write, so the exception stream never points at an unwritten
    // context.
    if (i == 0) {
      t.ExceptionContextRva = entry.ThreadContext.Rva;
      t.ExceptionContextSize = entry.ThreadContext.DataSize;
    }
    ++t.Count;
  }
}

// --- modules, from /proc/self/maps ---

struct TModuleEntry {
  // Start address of the image's first mapping, which holds the ELF header.
  std::uintptr_t Base;
  // End of the last mapping merged into this entry; gaps between segments count toward the image
  // size.
  std::uintptr_t End;
  // Offset of the path inside TModuleTable::Paths.
  std::uint32_t PathOffset;
  // Set by WriteModuleRecords; the module list reads it afterwards.
  std::uint32_t NameRva;
  // Build-id record location; left {0, 0} when the image has no build id.
  md::LocationDescriptor CvRecord;
};

struct TModuleTable {
  TModuleEntry Modules[kMaxModules];
  std::size_t Count;
  char Paths[kPathPool];
  std::size_t PathsUsed;
};
// Static for the same reason as g_threads: size, and no allocation.
TModuleTable g_modules;

// Reads lowercase hex digits, which is the form /proc/self/maps uses; `p` stops at the first other
// character, and false means no digit was found.
bool ParseHex(const char*& p, std::uintptr_t& value) noexcept {
  value = 0;
  const char* start = p;
  for (;; ++p) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      break;
    }
    value = value * 16 + static_cast<std::uintptr_t>(digit);
  }
  return p != start;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
void TakeMapsLine(const char* line) noexcept {
  TModuleTable& m = g_modules;
  const char* p = line;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t offset = 0;
  // Any line that does not start with "start-end " is ignored.
  if (!ParseHex(p, start) || *p++ != '-' || !ParseHex(p, end) || *p++ != ' ') return;
  // The permission field is always four characters plus a space, so it is skipped by count.
  p += 5;  // "rwxp "
  if (!ParseHex(p, offset)) return;
  for (int fields = 0; fields < 2; ++fields) {  // device, inode
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  while (*p == ' ') ++p;
  // Only file-backed mappings with an absolute path count; anonymous mappings and names such as
  // [stack] are skipped.
  if (*p != '/') return;
  const char* path = p;
  if (m.Count > 0) {
    TModuleEntry& last = m.Modules[m.Count - 1];
    // A later mapping of the same file, starting at or after the current end, extends that module
    // instead of starting a new one.
    if (std::strcmp(m.Paths + last.PathOffset, path) == 0 && start >= last.End) {
      last.End = end;
      return;
    }
  }
  // A new module starts only at file offset 0, where the ELF header lies; a file-offset-nonzero
  // mapping that did not merge is dropped.
  if (offset != 0 || m.Count >= kMaxModules) return;
  unsigned char magic[4] = {};
  // The mapping must begin with the ELF magic, which leaves out data files mapped from disk.
  if (ReadOwnMemory(start, magic, 4) != 4 || std::memcmp(magic, ELFMAG, SELFMAG) != 0) return;
  const std::size_t length = std::strlen(path) + 1;
  // A path that does not fit in the pool drops the module rather than truncating the name.
  if (m.PathsUsed + length > kPathPool) return;
  std::memcpy(m.Paths + m.PathsUsed, path, length);
  m.Modules[m.Count] = {start, end, static_cast<std::uint32_t>(m.PathsUsed), 0, {0, 0}};
  m.PathsUsed += length;
  ++m.Count;
}

// Rebuilds g_modules from /proc/self/maps, streaming it in 4 KiB reads because the file has no
// size to ask for.
void ReadModules() noexcept {
  TModuleTable& m = g_modules;
  m.Count = 0;
  m.PathsUsed = 0;
  const int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (in < 0) return;
  char chunk[4096];
  char line[4096 + 256];
  std::size_t used = 0;
  for (;;) {
    const ssize_t got = read(in, chunk, sizeof chunk);
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      // Lines may span two reads, so `line` carries the partial line until its newline arrives.
      if (chunk[i] == '\n') {
        line[used] = '\0';
        TakeMapsLine(line);
        used = 0;
      } else if (used + 1 < sizeof line) {
        line[used++] = chunk[i];
      }
    }
  }
  close(in);
}

// The GNU build id of the image mapped at `base`, read from its program headers in memory.
std::size_t ReadBuildId(std::uintptr_t base, unsigned char* id) noexcept {
  // Only 64-bit images are read; anything else answers 0.
  Elf64_Ehdr header;
  if (ReadOwnMemory(base, &header, sizeof header) != sizeof header || header.e_ident[EI_CLASS] != ELFCLASS64)
    return 0;
  // Defaults to the mapping base, and is replaced by pass 0 when a file-offset-0 PT_LOAD segment
  // is found.
  std::uintptr_t bias = base;
  bool biasKnown = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr ph;
      // Program headers are read at `base + e_phoff`, relying on the first mapping, at file offset
      // 0, containing them.
      if (ReadOwnMemory(base + header.e_phoff + i * sizeof ph, &ph, sizeof ph) != sizeof ph) return 0;
      if (pass == 0) {
        if (ph.p_type == PT_LOAD && ph.p_offset == 0 && !biasKnown) {
          // Bias is the base less the segment's page-rounded address: a position-independent image
          // with vaddr 0 gives the base, and one linked at its load address gives 0.
          bias = base - (ph.p_vaddr & ~(kPage - 1));
          biasKnown = true;
        }
        continue;
      }
      // Pass 1 looks only at note segments, read through the bias found in pass 0.
      if (ph.p_type != PT_NOTE) continue;
      unsigned char notes[1024];
      // At most 1024 bytes of each note segment are searched.
      const std::size_t size = ph.p_filesz < sizeof notes ? ph.p_filesz : sizeof notes;
      const std::size_t got = ReadOwnMemory(bias + ph.p_vaddr, notes, size);
      for (std::size_t at = 0; at + sizeof(Elf64_Nhdr) <= got;) {
        Elf64_Nhdr note;
        std::memcpy(&note, notes + at, sizeof note);
        const std::size_t nameAt = at + sizeof note;
        // Name and descriptor are each padded to 4 bytes: a GNU note with a 20-byte id has its
        // descriptor 16 bytes after the note start, and the next note 36 bytes after it.
        const std::size_t descAt = nameAt + ((note.n_namesz + 3) & ~3u);
        const std::size_t next = descAt + ((note.n_descsz + 3) & ~3u);
        if (next > got) break;
        // The name must be "GNU" with its terminator, exactly 4 bytes.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + nameAt, "GNU", 4) == 0 &&
            note.n_descsz <= kMaxBuildId) {
          std::memcpy(id, notes + descAt, note.n_descsz);
          return note.n_descsz;
        }
        at = next;
      }
    }
  }
  return 0;
}

// Writes each module's name string and build-id record, storing their locations in the table; it
// must run before the module list is written, since that list copies them.
void WriteModuleRecords(TOut& out) noexcept {
  TModuleTable& m = g_modules;
  for (std::size_t i = 0; i < m.Count; ++i) {
    TModuleEntry& module = m.Modules[i];
    module.NameRva = WriteString(out, m.Paths + module.PathOffset);
    unsigned char id[kMaxBuildId];
    const std::size_t size = ReadBuildId(module.Base, id);
    if (size > 0) {
      out.Align(4);
      // A CodeView record here is the 4-byte signature followed by the build id, so its size is 4
      // plus the id length.
      module.CvRecord = {static_cast<std::uint32_t>(4 + size), out.Offset()};
      const std::uint32_t signature = md::kCvSignatureElfBuildId;
      out.Write(&signature, sizeof signature);
      out.Write(id, size);
    }
  }
}

// --- the directory ---

struct TDirectory {
  // Collected while the streams are written and patched into the reserved space at the end.
  md::Directory Entries[kMaxStreams];
  std::size_t Count = 0;

  // Entries beyond kMaxStreams are dropped without any failure being reported.
  void Add(std::uint32_t type, md::LocationDescriptor location) noexcept {
    if (Count < kMaxStreams) Entries[Count++] = {type, location};
  }
};

// Writes the system information stream, with the kernel description string before it, then the
// misc-info stream carrying the process id.
void WriteSystemInfo(TOut& out, TDirectory& directory) noexcept {
  md::SystemInfo info;
  std::memset(&info, 0, sizeof info);
  info.ProcessorArchitecture = md::kArchitectureAmd64;
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Leaf 0 returns the vendor text in EBX, EDX, ECX order, and the fields are stored in that
  // order.
  if (__get_cpuid(0, &a, &b, &c, &d) != 0) {
    info.VendorId[0] = b;
    info.VendorId[1] = d;
    info.VendorId[2] = c;
  }
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
    info.VersionInformation = a;
    info.FeatureInformation = d;
    // Family and model from leaf 1, extended the usual way: a = 0x000906EA gives family 6, model
    // 0xE plus 0x90 = 0x9E, and stepping 0xA.
    unsigned family = (a >> 8) & 0xF;
    unsigned model = (a >> 4) & 0xF;
    if (family == 0xF) family += (a >> 20) & 0xFF;
    if (family >= 6) model += ((a >> 16) & 0xF) << 4;
    info.ProcessorLevel = static_cast<std::uint16_t>(family);
    // Model in the high byte and stepping in the low: the example above gives 0x9E0A.
    info.ProcessorRevision = static_cast<std::uint16_t>((model << 8) | (a & 0xF));
  }
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  // Clamped to 1..255 to fit the one-byte field; a sysconf error, -1, becomes 1.
  info.NumberOfProcessors = static_cast<std::uint8_t>(processors > 255 ? 255 : processors < 1 ? 1 : processors);
  info.PlatformId = md::kPlatformLinux;
  utsname names;
  if (uname(&names) == 0) {
    // Reads up to three leading numbers of the release: "6.1.0-13" gives 6, 1 and 0, and parsing
    // stops at the first other character.
    const char* p = names.release;
    std::uint32_t* parts[] = {&info.MajorVersion, &info.MinorVersion, &info.BuildNumber};
    for (std::uint32_t* part : parts) {
      while (*p >= '0' && *p <= '9') *part = *part * 10 + static_cast<std::uint32_t>(*p++ - '0');
      if (*p == '.') ++p;
    }
    // Room for the three strings, the two spaces and the terminator.
    char description[sizeof names.release + sizeof names.version + sizeof names.machine + 4];
    std::size_t used = 0;
    for (const char* part : {static_cast<const char*>(names.release), " ", static_cast<const char*>(names.version),
                             " ", static_cast<const char*>(names.machine)}) {
      const std::size_t length = std::strlen(part);
      std::memcpy(description + used, part, length);
      used += length;
    }
    description[used] = '\0';
    // Without uname, CSDVersionRva stays 0 and no description is written.
    info.CSDVersionRva = WriteString(out, description);
  }
  out.Align(4);
  directory.Add(md::kSystemInfoStream, {static_cast<std::uint32_t>(sizeof info), out.Offset()});
  out.Write(&info, sizeof info);

  md::MiscInfo misc;
  std::memset(&misc, 0, sizeof misc);
  misc.SizeOfInfo = sizeof misc;
  // Tells readers that only ProcessId is valid in this record.
  misc.Flags1 = md::kMiscInfoProcessId;
  misc.ProcessId = static_cast<std::uint32_t>(getpid());
  directory.Add(md::kMiscInfoStream, {static_cast<std::uint32_t>(sizeof misc), out.Offset()});
  out.Write(&misc, sizeof misc);
}

}  // namespace

// Listed codes map to their signals; every other code answers 0.
std::uint32_t SignalForExceptionCode(std::uint32_t code) noexcept {
  switch (code) {
    case 0xC0000005u:  // access violation
    case 0xC00000FDu:  // stack overflow
    case 0xC000008Cu:  // array bounds exceeded
      return SIGSEGV;
    case 0xC0000094u:
    case 0xC0000095u:
    case 0xC000008Du:
    case 0xC000008Eu:
    case 0xC000008Fu:
    case 0xC0000090u:
    case 0xC0000091u:
    case 0xC0000092u:
    case 0xC0000093u:
    case 0xC00002B4u:
    case 0xC00002B5u:
      return SIGFPE;
    case 0xC000001Du:
    case 0xC0000096u:
      return SIGILL;
    case 0x80000002u:
    case 0xC0000006u:
      return SIGBUS;
    case 0x80000003u:
    case 0x80000004u:
      return SIGTRAP;
    default:
      return 0;
  }
}

// Streams are written in dependency order: thread contexts before the exception stream that cites
// one, module strings before the module list, and the directory and header last.
bool WriteMinidump(int fd, const TDumpException* exception, pid_t exceptionThread) noexcept {
  TOut out(fd);
  TDirectory directory;
  // Header and directory come first and are filled in at the end.
  const std::uint32_t directoryRva = sizeof(md::Header);
  // The header and every directory slot are reserved as zeros, so the directory always sits right
  // after the header.
  unsigned char zeros[sizeof(md::Header) + sizeof(md::Directory) * kMaxStreams] = {};
  out.Write(zeros, sizeof zeros);

  // Must be set before WriteThreads, which reads it to trim the main thread's stack copy.
  g_stackCopyLimit = ArgumentBlockStart();
  WriteThreads(out, exception, exceptionThread);
  TThreadTable& t = g_threads;

  if (exception != nullptr) {
    md::ExceptionStream stream;
    std::memset(&stream, 0, sizeof stream);
    stream.ThreadId = static_cast<std::uint32_t>(exceptionThread);
    stream.Exception.ExceptionCode = exception->Code;
    stream.Exception.ExceptionFlags = exception->Flags;
    stream.Exception.ExceptionAddress = exception->Address;
    // Capped at the 15 parameters the record and TDumpException both hold.
    stream.Exception.NumberParameters = exception->ParameterCount > 15 ? 15 : exception->ParameterCount;
    for (std::uint32_t i = 0; i < stream.Exception.NumberParameters; ++i)
      stream.Exception.ExceptionInformation[i] = exception->Parameters[i];
    // Both values are 0 when the exception's thread could not be written.
    stream.ThreadContext = {t.ExceptionContextSize, t.ExceptionContextRva};
    out.Align(4);
    directory.Add(md::kExceptionStream, {static_cast<std::uint32_t>(sizeof stream), out.Offset()});
    out.Write(&stream, sizeof stream);
  }

  {
    out.Align(4);
    // The thread list is the count followed by the entries exactly as WriteThread filled them.
    const std::uint32_t count = static_cast<std::uint32_t>(t.Count);
    directory.Add(md::kThreadListStream,
                  {static_cast<std::uint32_t>(4 + count * sizeof(md::Thread)), out.Offset()});
    out.Write(&count, sizeof count);
    out.Write(t.Threads, count * sizeof(md::Thread));
  }
  {
    out.Align(4);
    const std::uint32_t count = static_cast<std::uint32_t>(t.Count);
    directory.Add(md::kMemoryListStream,
                  {static_cast<std::uint32_t>(4 + count * sizeof(md::MemoryDescriptor)), out.Offset()});
    out.Write(&count, sizeof count);
    // The memory list repeats each thread's stack descriptor, so it names the same bytes as the
    // thread list.
    for (std::size_t i = 0; i < t.Count; ++i) out.Write(&t.Threads[i].Stack, sizeof(md::MemoryDescriptor));
  }

  // Modules are read only now, after the threads were written.
  ReadModules();
  WriteModuleRecords(out);
  {
    TModuleTable& m = g_modules;
    out.Align(4);
    const std::uint32_t count = static_cast<std::uint32_t>(m.Count);
    directory.Add(md::kModuleListStream,
                  {static_cast<std::uint32_t>(4 + count * sizeof(md::Module)), out.Offset()});
    out.Write(&count, sizeof count);
    for (std::size_t i = 0; i < m.Count; ++i) {
      md::Module module;
      std::memset(&module, 0, sizeof module);
      module.BaseOfImage = m.Modules[i].Base;
      // Spans from the first mapping's start to the end of the last merged one.
      module.SizeOfImage = static_cast<std::uint32_t>(m.Modules[i].End - m.Modules[i].Base);
      module.ModuleNameRva = m.Modules[i].NameRva;
      module.CvRecord = m.Modules[i].CvRecord;
      out.Write(&module, sizeof module);
    }
  }

  WriteSystemInfo(out, directory);

  const struct {
    std::uint32_t type;
    const char* path;
  } files[] = {{md::kLinuxCpuInfo, "/proc/cpuinfo"},         {md::kLinuxProcStatus, "/proc/self/status"},
               {md::kLinuxMaps, "/proc/self/maps"},          {md::kLinuxAuxv, "/proc/self/auxv"},
               {md::kLinuxCmdLine, "/proc/self/cmdline"},    {md::kLinuxLsbRelease, "/etc/lsb-release"}};
  // Each file is copied whole; an empty or unreadable one gets no directory entry.
  for (const auto& file : files) {
    const md::LocationDescriptor location = out.CopyFile(file.path);
    if (location.DataSize > 0) directory.Add(file.type, location);
  }

  md::Header header;
  header.Signature = md::kSignature;
  header.Version = md::kVersion;
  header.NumberOfStreams = static_cast<std::uint32_t>(directory.Count);
  header.StreamDirectoryRva = directoryRva;
  header.CheckSum = 0;
  // Seconds since the epoch, truncated to the field's 32 bits.
  header.TimeDateStamp = static_cast<std::uint32_t>(std::time(nullptr));
  header.Flags = 0;
  // Only the used directory entries are written; the rest of the reserved space stays zero.
  out.Patch(directoryRva, directory.Entries, directory.Count * sizeof(md::Directory));
  out.Patch(0, &header, sizeof header);
  // False when any append or patch failed; an unreadable stack page alone does not count.
  return !out.Failed();
}

}  // namespace sb::diag::detail
