#include "host/framing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

// This program's allocation functions note the largest block asked for while a test watches, so
// that a test sees what reading a frame reserves even when the request fails.
namespace {
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_watching.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
    }
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return ::operator new(size, std::nothrow); }
// Every form without an alignment is replaced: the blocks come from malloc, so they go back to free
// (GCC cannot see that the two belong together).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

std::string Frame(const std::string& text) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out + text;
}

// A temporary file holding `bytes`, positioned at its start.
std::FILE* FileWith(const std::string& bytes) {
  std::FILE* file = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  return file;
}

sb::host::ReadStatus Read(const std::string& bytes, Json::Value& request) {
  std::FILE* in = FileWith(bytes);
  const auto status = sb::host::ReadFrame(in, request);
  std::fclose(in);
  return status;
}

TEST(Framing, ReplyFrameHasLittleEndianLengthAndNoLineFeed) {
  Json::Value reply;
  reply["context"] = "c";
  reply["data"]["result"] = 0;
  reply["id"] = 7;
  std::ostringstream out;
  sb::host::WriteFrame(out, reply);
  const std::string expected = std::string("\x2A\x00\x00\x00", 4) + R"({"context":"c","data":{"result":0},"id":7})";
  EXPECT_EQ(out.str(), expected);
}

TEST(Framing, ReadStatusForEveryShapeOfInput) {
  using sb::host::ReadStatus;
  const struct {
    std::string bytes;
    ReadStatus status;
  } cases[] = {
      {"", ReadStatus::kInputEnded},
      {std::string("\x05", 1), ReadStatus::kInputEnded},
      {std::string("\x05\x00\x00", 3), ReadStatus::kInputEnded},
      {std::string("\x10\x00\x00\x00{\"id\":1", 10), ReadStatus::kInputEnded},  // text shorter than length
      {Frame(""), ReadStatus::kNoId},
      {Frame("{\"id\":1}"), ReadStatus::kNoContext},
      {Frame("{\"context\":1}"), ReadStatus::kNoId},
      {Frame("[1,2]"), ReadStatus::kNoId},
      {Frame("\"id\""), ReadStatus::kNoId},
      {Frame("42"), ReadStatus::kNoId},
      {Frame("true"), ReadStatus::kNoId},
      {Frame("{\"id\":1,\"context\":2}"), ReadStatus::kOk},
      {Frame("/* c */ {\"id\":1, // x\n \"context\":2}"), ReadStatus::kOk},
      // What the parser filled in before an error counts.
      {Frame("{\"id\":1,\"context\":2,\"method\":"), ReadStatus::kOk},
      {Frame(std::string(5000, '[')), ReadStatus::kNoId},
      {Frame("{\"id\":1,\"context\":" + std::string(5000, '[')), ReadStatus::kOk},
  };
  for (const auto& c : cases) {
    Json::Value request;
    EXPECT_EQ(Read(c.bytes, request), c.status) << c.bytes.substr(4, 60);
  }
}

TEST(Framing, BytesAfterAFrameBelongToTheNext) {
  const std::string bytes = Frame("{\"id\":1,\"context\":\"a\"}") + Frame("{\"id\":2,\"context\":\"b\"}");
  std::FILE* in = FileWith(bytes);
  Json::Value first;
  Json::Value second;
  Json::Value third;
  EXPECT_EQ(sb::host::ReadFrame(in, first), sb::host::ReadStatus::kOk);
  EXPECT_EQ(sb::host::ReadFrame(in, second), sb::host::ReadStatus::kOk);
  EXPECT_EQ(sb::host::ReadFrame(in, third), sb::host::ReadStatus::kInputEnded);
  std::fclose(in);
  EXPECT_EQ(first["id"].asInt(), 1);
  EXPECT_EQ(second["context"].asString(), "b");
}

TEST(Framing, HugeDeclaredLengthWithLittleDataEndsCheaply) {
  // 4 GiB - 1 declared, 10 bytes present: must end as truncated input without reserving 4 GiB.
  const std::string bytes = std::string("\xFF\xFF\xFF\xFF", 4) + "{\"id\":1}  ";
  Json::Value request;
  std::FILE* in = FileWith(bytes);
  g_largest = 0;
  g_watching = true;
  const auto status = sb::host::ReadFrame(in, request);
  g_watching = false;
  std::fclose(in);
  EXPECT_EQ(status, sb::host::ReadStatus::kInputEnded);
  EXPECT_GT(g_largest.load(), 0u) << "the allocation functions were not watched";
  EXPECT_LE(g_largest.load(), 2 * sb::host::kReadChunk) << "reserved for the declared length, not the data";
}

}  // namespace
