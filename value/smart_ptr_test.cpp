#include "value/smart_ptr.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Counts destructions, and can reach back into a handle while it is being destroyed.
class Tracked : public SmartPtrObj {
 public:
  explicit Tracked(int* deaths, SmartPtr<Tracked>* probe = nullptr, bool* probeSawEmpty = nullptr)
      : deaths_(deaths), probe_(probe), probeSawEmpty_(probeSawEmpty) {}
  ~Tracked() override {
    ++*deaths_;
    if (probe_ != nullptr) *probeSawEmpty_ = probe_->get() == nullptr;
  }

 private:
  int* deaths_;
  SmartPtr<Tracked>* probe_;
  bool* probeSawEmpty_;
};

class Writer : public virtual SmartPtrObj {};
class FileWriter : public Writer {};

TEST(SmartPtrTest, CountsHandlesAndDeletesOnceAtTheLastRelease) {
  int deaths = 0;
  auto* object = new Tracked(&deaths);
  EXPECT_EQ(object->ref_count(), 0);
  {
    SmartPtr<Tracked> a(object);
    EXPECT_EQ(object->ref_count(), 1);
    {
      SmartPtr<Tracked> b(a);
      SmartPtr<const SmartPtrObj> c = b;  // converts to a handle of the const base
      EXPECT_EQ(object->ref_count(), 3);
    }
    EXPECT_EQ(object->ref_count(), 1);
    SmartPtr<Tracked>& alias = a;
    a = alias;  // self-assignment keeps the object alive
    EXPECT_EQ(object->ref_count(), 1);
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(SmartPtrTest, AssignmentRaisesTheNewObjectBeforeDroppingTheOld) {
  int deathsX = 0;
  int deathsY = 0;
  SmartPtr<Tracked> a(new Tracked(&deathsX));
  SmartPtr<Tracked> b(new Tracked(&deathsY));
  a = b;
  EXPECT_EQ(deathsX, 1);
  EXPECT_EQ(deathsY, 0);
  EXPECT_EQ(b->ref_count(), 2);
  // A handle assigned from a raw pointer it already holds keeps the object.
  a = b.get();
  EXPECT_EQ(b->ref_count(), 2);
  a.reset();
  a.reset();  // resetting an empty handle does nothing
  EXPECT_EQ(b->ref_count(), 1);
}

TEST(SmartPtrTest, ResetEmptiesTheHandleBeforeTheDestructorRuns) {
  int deaths = 0;
  bool sawEmpty = false;
  SmartPtr<Tracked> handle;
  handle = new Tracked(&deaths, &handle, &sawEmpty);
  handle.reset();
  EXPECT_EQ(deaths, 1);
  EXPECT_TRUE(sawEmpty);
}

TEST(SmartPtrTest, DescribeNamesTheMostDerivedClassAndTheBaseAddress) {
  SmartPtr<Writer> writer(new FileWriter);
  const SmartPtrObj* base = writer.get();
  char expectedAddress[32];
  std::snprintf(expectedAddress, sizeof expectedAddress, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(base)));
  const std::string text = writer->describe();
  EXPECT_EQ(text, std::string("(anonymous namespace)::FileWriter {0x") + expectedAddress + "}");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(.*FileWriter \{0x[0-9a-f]+\})")));
}

}  // namespace
