// The minidump file format, as far as our Linux writer uses it: the documented header, stream
// directory and streams, the x86-64 processor context, and the Linux extension streams that carry
// the process's /proc files. All fields are little-endian; the structures are packed to 4 bytes as
// the format lays them out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sb::diag::minidump {

// Header.Signature and Header.Version take these two values.
inline constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
inline constexpr std::uint32_t kVersion = 0xa793;

// Written into Directory.StreamType to say what a stream holds.
enum StreamType : std::uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMiscInfoStream = 15,
  // Linux extensions.
  kLinuxCpuInfo = 0x47670003,     // /proc/cpuinfo
  kLinuxProcStatus = 0x47670004,  // /proc/self/status
  kLinuxLsbRelease = 0x47670005,  // /etc/lsb-release
  kLinuxCmdLine = 0x47670006,     // /proc/self/cmdline
  kLinuxAuxv = 0x47670008,        // /proc/self/auxv
  kLinuxMaps = 0x47670009,        // /proc/self/maps
};

inline constexpr std::uint16_t kArchitectureAmd64 = 9;
inline constexpr std::uint32_t kPlatformLinux = 0x8201;
inline constexpr std::uint32_t kMiscInfoProcessId = 1;
inline constexpr std::uint32_t kCvSignatureElfBuildId = 0x4270454c;  // "BpEL"

// Each context flag includes the architecture bit, so flags combine with | without losing it:
// kContextControl | kContextInteger is 0x00100003.
inline constexpr std::uint32_t kContextAmd64 = 0x00100000;
inline constexpr std::uint32_t kContextControl = kContextAmd64 | 1;
inline constexpr std::uint32_t kContextInteger = kContextAmd64 | 2;
inline constexpr std::uint32_t kContextSegments = kContextAmd64 | 4;
inline constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 8;

#pragma pack(push, 4)

// 32 bytes: six 32-bit fields fill offsets 0 to 23, and Flags follows at 24.
struct Header {
  std::uint32_t Signature;
  std::uint32_t Version;
  std::uint32_t NumberOfStreams;
  std::uint32_t StreamDirectoryRva;
  std::uint32_t CheckSum;
  std::uint32_t TimeDateStamp;
  std::uint64_t Flags;
};

// DataSize bytes at file offset Rva; both are 32-bit, so no stream can lie beyond 4 GiB into the
// file.
struct LocationDescriptor {
  std::uint32_t DataSize;
  std::uint32_t Rva;
};

// 4 + 8 = 12 bytes, with no padding between entries.
struct Directory {
  std::uint32_t StreamType;
  LocationDescriptor Location;
};

// The start address in the process, then where its copy lies in the file: 8 + 8 = 16 bytes.
struct MemoryDescriptor {
  std::uint64_t StartOfMemoryRange;
  LocationDescriptor Memory;
};

// 48 bytes: four 32-bit fields (16), Teb at 16, Stack at 24 and ThreadContext at 40.
struct Thread {
  std::uint32_t ThreadId;
  std::uint32_t SuspendCount;
  std::uint32_t PriorityClass;
  std::uint32_t Priority;
  std::uint64_t Teb;
  MemoryDescriptor Stack;
  LocationDescriptor ThreadContext;
};

struct FixedFileInfo {
  std::uint32_t Signature;
  std::uint32_t StrucVersion;
  std::uint32_t FileVersionMS;
  std::uint32_t FileVersionLS;
  std::uint32_t ProductVersionMS;
  std::uint32_t ProductVersionLS;
  std::uint32_t FileFlagsMask;
  std::uint32_t FileFlags;
  std::uint32_t FileOS;
  std::uint32_t FileType;
  std::uint32_t FileSubtype;
  std::uint32_t FileDateMS;
  std::uint32_t FileDateLS;
};

// 108 bytes: 24 before VersionInfo, 52 for it, 16 for the two records and 16 reserved; the 4-byte
// packing puts Reserved0 at offset 92, where natural alignment would pad it to 96.
struct Module {
  std::uint64_t BaseOfImage;
  std::uint32_t SizeOfImage;
  std::uint32_t CheckSum;
  std::uint32_t TimeDateStamp;
  std::uint32_t ModuleNameRva;
  FixedFileInfo VersionInfo;
  LocationDescriptor CvRecord;
  LocationDescriptor MiscRecord;
  std::uint64_t Reserved0;
  std::uint64_t Reserved1;
};

// 152 bytes: 32 of fixed fields, then 15 parameters of 8 bytes (120).
struct ExceptionRecord {
  std::uint32_t ExceptionCode;
  std::uint32_t ExceptionFlags;
  std::uint64_t NestedRecord;
  std::uint64_t ExceptionAddress;
  std::uint32_t NumberParameters;
  std::uint32_t UnusedAlignment;
  std::uint64_t ExceptionInformation[15];
};

// 168 bytes: 8 before the 152-byte record and 8 for ThreadContext.
struct ExceptionStream {
  std::uint32_t ThreadId;
  std::uint32_t Alignment;
  ExceptionRecord Exception;
  LocationDescriptor ThreadContext;
};

// 56 bytes: 8 of 16- and 8-bit fields, five 32-bit words to 28, two 16-bit words to 32, VendorId
// to 44 and three words to 56.
struct SystemInfo {
  std::uint16_t ProcessorArchitecture;
  std::uint16_t ProcessorLevel;
  std::uint16_t ProcessorRevision;
  std::uint8_t NumberOfProcessors;
  std::uint8_t ProductType;
  std::uint32_t MajorVersion;
  std::uint32_t MinorVersion;
  std::uint32_t BuildNumber;
  std::uint32_t PlatformId;
  std::uint32_t CSDVersionRva;
  std::uint16_t SuiteMask;
  std::uint16_t Reserved2;
  std::uint32_t VendorId[3];
  std::uint32_t VersionInformation;
  std::uint32_t FeatureInformation;
  std::uint32_t AmdExtendedCpuFeatures;
};

struct MiscInfo {
  std::uint32_t SizeOfInfo;
  std::uint32_t Flags1;
  std::uint32_t ProcessId;
  std::uint32_t ProcessCreateTime;
  std::uint32_t ProcessUserTime;
  std::uint32_t ProcessKernelTime;
};

// The x86-64 processor context (the layout of the system's CONTEXT for that processor).
struct ContextAmd64 {
  // The offsets add up as follows: 48 bytes of HomeRegisters, flags and MxCsr to 56, six segments
  // to 68, EFlags to 72, six debug registers to 120, sixteen integer registers to 248 for Rip,
  // FloatSave at 256, then 512 + 416 bytes to 1184, and six 8-byte fields to 1232.
  std::uint64_t HomeRegisters[6];
  std::uint32_t ContextFlags;
  std::uint32_t MxCsr;
  std::uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  std::uint32_t EFlags;
  std::uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  std::uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  std::uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
  std::uint64_t Rip;
  std::uint8_t FloatSave[512];  // the FXSAVE area
  std::uint8_t VectorRegister[26 * 16];
  std::uint64_t VectorControl;
  std::uint64_t DebugControl;
  std::uint64_t LastBranchToRip;
  std::uint64_t LastBranchFromRip;
  std::uint64_t LastExceptionToRip;
  std::uint64_t LastExceptionFromRip;
};

#pragma pack(pop)

// These fix every layout above at compile time: a changed field or packing fails the build rather
// than writing a file that readers misread.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(offsetof(ContextAmd64, Rip) == 248);
static_assert(offsetof(ContextAmd64, FloatSave) == 256);

}  // namespace sb::diag::minidump
