// The debug-help library on Linux: libdw, loaded with dlopen when first needed.
//
// One libdw handle (Dwfl) describes this process: its modules are reported from /proc/self/maps
// when the library is loaded, and reported again (adding what is new) when an address lies in no
// known module. Stacks are unwound by libdw's own unwinder from register values we hand it, reading
// memory through ReadOwnMemory, so no ptrace of ourselves is needed.
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "diag/debug_help.h"
#include "diag/libdw_posix.h"
#include "sync/process_locks.h"
#include "sync/scoped_lock.h"

namespace sb::diag {

const char* DebugHelpLibraryName = "libdw.so.1";

namespace {

// The entry points of libdw that the diagnostics use. All are required except the refresh of the
// module list (dwfl_report_begin_add), which is used when present.
struct TLibDwTable {
  decltype(&dwfl_begin) Begin;
  decltype(&dwfl_end) End;
  decltype(&dwfl_report_begin) ReportBegin;
  decltype(&dwfl_report_end) ReportEnd;
  decltype(&dwfl_linux_proc_report) ProcReport;
  decltype(&dwfl_linux_proc_find_elf) ProcFindElf;
  decltype(&dwfl_standard_find_debuginfo) StandardFindDebuginfo;
  decltype(&dwfl_addrmodule) AddrModule;
  decltype(&dwfl_module_info) ModuleInfo;
  decltype(&dwfl_module_addrinfo) ModuleAddrInfo;
  decltype(&dwfl_module_getsrc) ModuleGetSrc;
  decltype(&elf_getphdrnum) ElfGetPhdrNum;
  decltype(&gelf_getphdr) GelfGetPhdr;
  decltype(&dwfl_lineinfo) LineInfo;
  decltype(&dwfl_module_getelf) ModuleGetElf;
  decltype(&dwfl_attach_state) AttachState;
  decltype(&dwfl_getthread_frames) GetThreadFrames;
  decltype(&dwfl_thread_state_registers) ThreadStateRegisters;
  decltype(&dwfl_frame_pc) FramePc;
  decltype(&dwfl_report_begin_add) ReportBeginAdd;  // optional
  decltype(&dwfl_frame_reg) FrameReg;               // optional
};

#define SB_LIBDW_ENTRY(field, name, required) {name, offsetof(TLibDwTable, field), required}
constexpr detail::TFunctionEntry kFunctions[] = {
    SB_LIBDW_ENTRY(Begin, "dwfl_begin", true),
    SB_LIBDW_ENTRY(End, "dwfl_end", true),
    SB_LIBDW_ENTRY(ReportBegin, "dwfl_report_begin", true),
    SB_LIBDW_ENTRY(ReportEnd, "dwfl_report_end", true),
    SB_LIBDW_ENTRY(ProcReport, "dwfl_linux_proc_report", true),
    SB_LIBDW_ENTRY(ProcFindElf, "dwfl_linux_proc_find_elf", true),
    SB_LIBDW_ENTRY(StandardFindDebuginfo, "dwfl_standard_find_debuginfo", true),
    SB_LIBDW_ENTRY(AddrModule, "dwfl_addrmodule", true),
    SB_LIBDW_ENTRY(ModuleInfo, "dwfl_module_info", true),
    SB_LIBDW_ENTRY(ModuleAddrInfo, "dwfl_module_addrinfo", true),
    SB_LIBDW_ENTRY(ModuleGetSrc, "dwfl_module_getsrc", true),
    SB_LIBDW_ENTRY(ElfGetPhdrNum, "elf_getphdrnum", true),  // libelf, found through libdw
    SB_LIBDW_ENTRY(GelfGetPhdr, "gelf_getphdr", true),
    SB_LIBDW_ENTRY(LineInfo, "dwfl_lineinfo", true),
    SB_LIBDW_ENTRY(ModuleGetElf, "dwfl_module_getelf", true),
    SB_LIBDW_ENTRY(AttachState, "dwfl_attach_state", true),
    SB_LIBDW_ENTRY(GetThreadFrames, "dwfl_getthread_frames", true),
    SB_LIBDW_ENTRY(ThreadStateRegisters, "dwfl_thread_state_registers", true),
    SB_LIBDW_ENTRY(FramePc, "dwfl_frame_pc", true),
    SB_LIBDW_ENTRY(ReportBeginAdd, "dwfl_report_begin_add", false),
    SB_LIBDW_ENTRY(FrameReg, "dwfl_frame_reg", false),
};
#undef SB_LIBDW_ENTRY

// What one unwinding needs to know in the callbacks; set under the debug-help lock.
struct TWalk {
  detail::TUnwindRegisters Registers;
  const detail::TStackCopy* Copy = nullptr;
  pid_t Process = 0;  // asked once per walk: the unwinder reads memory word by word
};

// Texts already worked out, by address: libdw finds a symbol by going through the whole symbol
// table, which for a large program costs tens of microseconds per address, and stacks repeat
// their addresses. Emptied with the library and whenever the module list changes; bounded.
class TTextCache {
 public:
  const std::string* Find(std::uintptr_t address) const {
    const auto it = texts_.find(address);
    return it == texts_.end() ? nullptr : &it->second;
  }
  const std::string& Store(std::uintptr_t address, std::string text) {
    if (texts_.size() >= kMaxEntries) texts_.clear();
    return texts_[address] = std::move(text);
  }
  void Clear() noexcept { texts_.clear(); }

 private:
  static constexpr std::size_t kMaxEntries = 8192;
  std::unordered_map<std::uintptr_t, std::string> texts_;
};

// Touched only under the debug-help lock.
struct TState {
  void* Library SB_GUARDED_BY(DebugHelpLock()) = nullptr;
  TLibDwTable Fn SB_GUARDED_BY(DebugHelpLock()){};
  Dwfl* Handle SB_GUARDED_BY(DebugHelpLock()) = nullptr;
  bool Attached SB_GUARDED_BY(DebugHelpLock()) = false;
  char* DebuginfoPath SB_GUARDED_BY(DebugHelpLock()) = nullptr;
  Dwfl_Callbacks Callbacks SB_GUARDED_BY(DebugHelpLock()){};
  TTextCache Symbols SB_GUARDED_BY(DebugHelpLock());
  TTextCache Lines SB_GUARDED_BY(DebugHelpLock());
  TWalk Walk SB_GUARDED_BY(DebugHelpLock());
};

TState& State() {
  static TState state;
  return state;
}

// --- the thread callbacks of the unwinder: one thread, this process, registers from TWalk ---

pid_t NextThread(Dwfl*, void*, void** threadArgument) SB_REQUIRES(DebugHelpLock()) {
  if (*threadArgument != nullptr) return 0;
  *threadArgument = &State().Walk;
  return getpid();
}

bool GetThread(Dwfl*, pid_t, void*, void** threadArgument) SB_REQUIRES(DebugHelpLock()) {
  *threadArgument = &State().Walk;
  return true;
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* argument) SB_REQUIRES(DebugHelpLock()) {
  const auto* walk = static_cast<const TWalk*>(argument);
  if (const detail::TStackCopy* copy = walk->Copy;
      copy != nullptr && address >= copy->Start && address + sizeof *result <= copy->Start + copy->Size) {
    std::memcpy(result, copy->Data + (address - copy->Start), sizeof *result);
    return true;
  }
  return detail::ReadProcessMemory(walk->Process, static_cast<std::uintptr_t>(address), result, sizeof *result) ==
         sizeof *result;
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* threadArgument) SB_REQUIRES(DebugHelpLock()) {
  const auto* walk = static_cast<const TWalk*>(threadArgument);
  Dwarf_Word values[17];
  for (int i = 0; i < 17; ++i) values[i] = walk->Registers.Value[i];
  return State().Fn.ThreadStateRegisters(thread, 0, 17, values);
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {NextThread, GetThread, MemoryRead, SetInitialRegisters, nullptr,
                                                nullptr};

// Reports the process's modules: anew (`add` false) or adding those not yet known.
void ReportModules(TState& s, bool add) SB_REQUIRES(DebugHelpLock()) {
  s.Symbols.Clear();
  s.Lines.Clear();
  if (add) {
    s.Fn.ReportBeginAdd(s.Handle);
  } else {
    s.Fn.ReportBegin(s.Handle);
  }
  s.Fn.ProcReport(s.Handle, getpid());
  s.Fn.ReportEnd(s.Handle, nullptr, nullptr);
}

// Starts the handle: modules, then the unwinder's state, which takes the machine from the module
// holding this code (a module that cannot go away while it runs).
void InitialiseHandle(TState& s) SB_REQUIRES(DebugHelpLock()) {
  s.Callbacks.find_elf = s.Fn.ProcFindElf;
  s.Callbacks.find_debuginfo = s.Fn.StandardFindDebuginfo;
  s.Callbacks.section_address = nullptr;
  s.Callbacks.debuginfo_path = &s.DebuginfoPath;
  s.Handle = s.Fn.Begin(&s.Callbacks);
  if (s.Handle == nullptr) return;
  ReportModules(s, false);
  const auto self = reinterpret_cast<Dwarf_Addr>(&InitialiseHandle);
  if (Dwfl_Module* module = s.Fn.AddrModule(s.Handle, self)) {
    Dwarf_Addr bias = 0;
    if (Elf* elf = s.Fn.ModuleGetElf(module, &bias)) {
      s.Attached = s.Fn.AttachState(s.Handle, elf, getpid(), &kThreadCallbacks, &s.Walk);
    }
  }
}

// Whether `address` lies in an executable segment of the module. Line tables also hold rows at
// address 0 for functions the linker discarded; relocated, they land on the image's header, and
// only a code address can stand for a line.
bool InExecutableSegment(TState& s, Dwfl_Module* module, std::uintptr_t address) SB_REQUIRES(DebugHelpLock()) {
  Dwarf_Addr bias = 0;
  Elf* elf = s.Fn.ModuleGetElf(module, &bias);
  std::size_t count = 0;
  if (elf == nullptr || s.Fn.ElfGetPhdrNum(elf, &count) != 0) return true;  // cannot tell: let it be
  const Dwarf_Addr relative = address - bias;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr header;
    if (s.Fn.GelfGetPhdr(elf, static_cast<int>(i), &header) == nullptr) continue;
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0 && relative >= header.p_vaddr &&
        relative < header.p_vaddr + header.p_memsz)
      return true;
  }
  return false;
}


// "0x<hex>" for an address, "+<hex>" for a displacement.
std::string Hex(const char* prefix, std::uint64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s%" PRIx64, prefix, value);
  return buffer;
}

// The module whose range holds `address`. (libdw answers the nearest module below an address
// past the last one, so the range is checked here.)
Dwfl_Module* ModuleAt(TState& s, std::uintptr_t address) SB_REQUIRES(DebugHelpLock()) {
  if (!detail::DebugHelpLoaded() || s.Handle == nullptr) return nullptr;
  Dwfl_Module* module = s.Fn.AddrModule(s.Handle, address);
  if (module == nullptr) return nullptr;
  Dwarf_Addr start = 0;
  Dwarf_Addr end = 0;
  s.Fn.ModuleInfo(module, nullptr, &start, &end, nullptr, nullptr, nullptr, nullptr);
  return address >= start && address < end ? module : nullptr;
}

// The symbol holding `address`: a sized symbol that contains it, or a symbol without size that
// starts exactly there. (libdw also offers the nearest unsized symbol below, such as the linker's
// __ehdr_start for a whole image header, which would name code after an unrelated label.)
const char* SymbolAt(TState& s, Dwfl_Module* module, std::uintptr_t address, std::uint64_t& displacement) SB_REQUIRES(DebugHelpLock()) {
  GElf_Off offset = 0;
  GElf_Sym symbol;
  std::memset(&symbol, 0, sizeof symbol);
  const char* name = s.Fn.ModuleAddrInfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
  if (name == nullptr || (symbol.st_size == 0 && offset != 0)) return nullptr;
  displacement = offset;
  return name;
}

}  // namespace

namespace detail {

bool OpenDebugHelp() {
  TState& s = State();
  void* library = dlopen(DebugHelpLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  TLibDwTable table{};
  if (!ResolveFunctions(kFunctions, &table, library,
                        [](void* from, const char* name) -> void* { return dlsym(from, name); })) {
    dlclose(library);
    return false;
  }
  s.Library = library;
  s.Fn = table;
  InitialiseHandle(s);
  return true;
}

void CloseDebugHelp() {
  TState& s = State();
  if (s.Handle != nullptr) s.Fn.End(s.Handle);
  s.Handle = nullptr;
  s.Attached = false;
  s.Symbols.Clear();
  s.Lines.Clear();
  dlclose(s.Library);
  s.Library = nullptr;
  s.Fn = TLibDwTable{};
}

bool DebugHelpReady() { return State().Handle != nullptr; }

bool FindModuleRange(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& size) {
  TState& s = State();
  Dwfl_Module* module = ModuleAt(s, address);
  if (module == nullptr && s.Fn.ReportBeginAdd != nullptr) {
    ReportModules(s, true);
    module = ModuleAt(s, address);
  }
  if (module == nullptr) return false;
  Dwarf_Addr low = 0;
  Dwarf_Addr high = 0;
  s.Fn.ModuleInfo(module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr);
  start = static_cast<std::uintptr_t>(low);
  size = static_cast<std::uintptr_t>(high - low);
  return true;
}

}  // namespace detail

std::string ModuleNameOf(std::uintptr_t address) {
  TState& s = State();
  try {
    TScopedLock lock(DebugHelpLock());
    if (!EnsureModuleKnown(address)) return {};
    if (Dwfl_Module* module = ModuleAt(s, address)) {
      if (const char* name = s.Fn.ModuleInfo(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
        return detail::ModuleNameFromPath(name);
    }
  } catch (...) {
  }
  return {};
}

namespace {

std::string SymbolText(TState& s, std::uintptr_t address) {
  std::string text;
  bool haveBase = false;
  std::uintptr_t base = 0;
  try {
    TScopedLock lock(DebugHelpLock());
    if (EnsureModuleKnown(address)) {
      if (Dwfl_Module* module = ModuleAt(s, address)) {
        Dwarf_Addr start = 0;
        const char* name = s.Fn.ModuleInfo(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (name != nullptr) text = detail::ModuleNameFromPath(name);
        base = static_cast<std::uintptr_t>(start);
        haveBase = true;
      }
    }
  } catch (...) {
  }
  text += "!";
  std::uint64_t displacement = 0;
  bool found = false;
  try {
    TScopedLock lock(DebugHelpLock());
    if (Dwfl_Module* module = ModuleAt(s, address)) {
      if (const char* name = SymbolAt(s, module, address, displacement)) {
        text += detail::CleanSymbolName(name);
        found = true;
      }
    }
  } catch (...) {
  }
  if (!found) {
    if (haveBase) {
      displacement = address - base;
    } else {
      text += Hex("0x", address);
    }
  }
  if (displacement != 0) text += Hex("+", displacement);
  return text;
}

std::string LineText(TState& s, std::uintptr_t address) SB_REQUIRES(DebugHelpLock()) {
  Dwfl_Module* module = ModuleAt(s, address);
  if (module == nullptr) return {};
  if (!InExecutableSegment(s, module, address)) return {};
  Dwfl_Line* line = s.Fn.ModuleGetSrc(module, address);
  if (line == nullptr) return {};
  int number = 0;
  const char* file = s.Fn.LineInfo(line, nullptr, &number, nullptr, nullptr, nullptr);
  if (file == nullptr) return {};
  const char* slash = std::strrchr(file, '/');
  char buffer[260];
  std::snprintf(buffer, sizeof buffer, "%s#%d", slash != nullptr ? slash + 1 : file, number);
  return buffer;
}

}  // namespace

std::string SymbolNameOf(std::uintptr_t address) {
  TState& s = State();
  try {
    TScopedLock lock(DebugHelpLock());
    if (const std::string* known = s.Symbols.Find(address)) return *known;
  } catch (...) {
  }
  std::string text = SymbolText(s, address);
  try {
    TScopedLock lock(DebugHelpLock());
    if (detail::DebugHelpLoaded()) s.Symbols.Store(address, text);
  } catch (...) {
  }
  return text;
}

std::string SourceLineOf(std::uintptr_t address) {
  TState& s = State();
  try {
    TScopedLock lock(DebugHelpLock());
    if (!EnsureModuleKnown(address)) return {};
    if (const std::string* known = s.Lines.Find(address)) return *known;
    return s.Lines.Store(address, LineText(s, address));
  } catch (...) {
    return {};
  }
}

std::string PlainSymbolName(std::uintptr_t address) {
  TState& s = State();
  TScopedLock lock(DebugHelpLock());
  std::string text;
  std::uint64_t displacement = 0;
  const char* name = nullptr;
  if (Dwfl_Module* module = ModuleAt(s, address)) name = SymbolAt(s, module, address, displacement);
  text = name != nullptr ? detail::CleanSymbolName(name) : Hex("0x", address);
  if (displacement != 0) text += Hex("+", displacement);
  return text;
}

namespace detail {

TUnwindRegisters RegistersOf(const ucontext_t& context) noexcept {
  const greg_t* g = context.uc_mcontext.gregs;
  TUnwindRegisters r;
  const int order[17] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
                         REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < 17; ++i) r.Value[i] = static_cast<std::uint64_t>(g[order[i]]);
  return r;
}

namespace {

struct TVisit {
  FrameVisitor Visit;
  void* Argument;
  std::size_t Count;
};

int OnFrame(Dwfl_Frame* frame, void* argument) SB_REQUIRES(DebugHelpLock()) {
  auto* visit = static_cast<TVisit*>(argument);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!State().Fn.FramePc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  if (!activation && pc > 0) --pc;
  ++visit->Count;
  return visit->Visit(static_cast<std::uintptr_t>(pc), visit->Argument) ? DWARF_CB_OK : DWARF_CB_ABORT;
}

}  // namespace

std::size_t UnwindFrames(const TUnwindRegisters& registers, const TStackCopy* copy, FrameVisitor visit,
                         void* argument) SB_REQUIRES(DebugHelpLock()) {
  TState& s = State();
  if (!detail::DebugHelpLoaded() || s.Handle == nullptr || !s.Attached) return 0;
  s.Walk.Registers = registers;
  s.Walk.Copy = copy;
  s.Walk.Process = getpid();
  TVisit state{visit, argument, 0};
  s.Fn.GetThreadFrames(s.Handle, getpid(), OnFrame, &state);
  s.Walk.Copy = nullptr;
  return state.Count;
}

namespace {

struct TCaller {
  detail::TUnwindRegisters* Out;
  std::uintptr_t* Address;
  int Seen = 0;
  bool Found = false;
};

int OnCallerFrame(Dwfl_Frame* frame, void* argument) SB_REQUIRES(DebugHelpLock()) {
  auto* caller = static_cast<TCaller*>(argument);
  if (caller->Seen++ == 0) return DWARF_CB_OK;
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!State().Fn.FramePc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  if (!activation && pc > 0) --pc;
  for (unsigned i = 0; i < 16; ++i) {
    Dwarf_Word value = 0;
    if (State().Fn.FrameReg(frame, i, &value) != 0) value = 0;
    caller->Out->Value[i] = value;
  }
  // Restarting from this frame looks its unwind rules up at the call instruction itself.
  caller->Out->Value[16] = pc;
  *caller->Address = static_cast<std::uintptr_t>(pc);
  caller->Found = true;
  return DWARF_CB_ABORT;
}

}  // namespace

bool UnwindCaller(const TUnwindRegisters& registers, TUnwindRegisters& caller, std::uintptr_t& address) SB_REQUIRES(DebugHelpLock()) {
  TState& s = State();
  if (!detail::DebugHelpLoaded() || s.Handle == nullptr || !s.Attached || s.Fn.FrameReg == nullptr) return false;
  s.Walk.Registers = registers;
  s.Walk.Copy = nullptr;
  s.Walk.Process = getpid();
  TCaller state{&caller, &address};
  s.Fn.GetThreadFrames(s.Handle, getpid(), OnCallerFrame, &state);
  return state.Found;
}

std::size_t ReadOwnMemory(std::uintptr_t address, void* out, std::size_t size) noexcept {
  return ReadProcessMemory(getpid(), address, out, size);
}

std::size_t ReadProcessMemory(pid_t process, std::uintptr_t address, void* out, std::size_t size) noexcept {
  // One piece per page: the system reads whole pieces or none, so a range that runs into an
  // unmapped page still gives the readable pages before it.
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPieces = 64;
  std::size_t done = 0;
  while (done < size) {
    iovec local{static_cast<unsigned char*>(out) + done, 0};
    iovec remote[kPieces];
    std::size_t pieces = 0;
    std::size_t span = 0;
    while (pieces < kPieces && done + span < size) {
      const std::uintptr_t at = address + done + span;
      std::size_t piece = kPage - at % kPage;
      if (piece > size - done - span) piece = size - done - span;
      remote[pieces++] = {reinterpret_cast<void*>(at), piece};
      span += piece;
    }
    local.iov_len = span;
    const ssize_t got = process_vm_readv(process, &local, 1, remote, pieces, 0);
    if (got < 0) {
      if (done == 0 && (errno == ENOSYS || errno == EPERM)) return ReadThroughPipe(address, out, size);
      return done;
    }
    done += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) < span) return done;
  }
  return done;
}

std::size_t ReadThroughPipe(std::uintptr_t address, void* out, std::size_t size) noexcept {
  // Where the system refuses cross-memory reads, a pipe checks the address for us: write()
  // answers EFAULT instead of faulting.
  static int pipes[2] = {-1, -1};
  if (pipes[0] < 0 && pipe2(pipes, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  std::size_t done = 0;
  auto* bytes = static_cast<unsigned char*>(out);
  while (done < size) {
    const std::size_t chunk = size - done < 4096 ? size - done : 4096;
    // The raw system call: a sanitizer's wrapper would check the bytes, which may be any thread's.
    const long written = syscall(SYS_write, pipes[1], reinterpret_cast<const void*>(address + done), chunk);
    if (written <= 0) break;
    const ssize_t back = read(pipes[0], bytes + done, static_cast<std::size_t>(written));
    if (back != written) break;
    done += static_cast<std::size_t>(written);
  }
  return done;
}

}  // namespace detail
}  // namespace sb::diag
