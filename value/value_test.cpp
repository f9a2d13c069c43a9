// Handle, sharing, copy on write, element views and sequences of _value_t.
#include "value/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <cstring>
#include <functional>
#include <utility>

#include "error/exceptions.h"

namespace {

struct Counted : SmartPtrObj {
  explicit Counted(std::atomic<int>* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }
  std::atomic<int>* deaths_;
};

std::string FromOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EBadCastException& e) {
    return e.GetProperty("From").as_string() + " -> " + e.GetProperty("To").as_string();
  }
  return "no throw";
}

TEST(ValueHandleTest, EmptyAndSingleValues) {
  const _value_t empty;
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.type_code(), 0);
  EXPECT_FALSE(empty.is_container());
  EXPECT_EQ(empty.type(), typeid(void));
  EXPECT_EQ(FromOf([&] { (void)empty.as_int(); }), "void -> int");

  const _value_t five = 5;
  EXPECT_EQ(five.type_code(), 22);
  EXPECT_EQ(five.size(), 1u);
  EXPECT_EQ(five.as_int64(), 5);
  EXPECT_EQ(FromOf([&] { (void)five.as_bool(); }), "int -> bool");

  const std::pair<_value_t, std::int32_t> codes[] = {
      {DWORD{1}, 19}, {true, 11}, {std::int64_t{1}, 20}, {1.0, 5}, {"s", 8}, {L"w", 8}, {_bstr_t(L"b"), 8},
      {std::string_view("v"), 8}, {_time_t(std::int64_t{0}), 7}, {SmartPtr<SmartPtrObj>(), 13},
      {SmartPtr<const SmartPtrObj>(), 13}};
  for (const auto& [value, code] : codes) EXPECT_EQ(value.type_code(), code) << sb::TypeName(value.type());
}

TEST(ValueHandleTest, CopyOnWriteSeenThroughTwoHandles) {
  _value_t a = 5;
  _value_t b = a;
  EXPECT_EQ(a.data(), b.data());
  b = 7;
  EXPECT_EQ(a.as_int(), 5);
  EXPECT_EQ(b.as_int(), 7);
  EXPECT_NE(a.data(), b.data());
  // An unshared payload is written in place.
  const _value_t_data* before = b.data();
  b = 8;
  EXPECT_EQ(b.data(), before);
  // Assignment from another value shares; self-assignment keeps the payload alive.
  b = a;
  _value_t& alias = b;
  b = alias;
  EXPECT_EQ(b.as_int(), 5);
  EXPECT_EQ(a.data()->ref_count(), 2);
}

TEST(ValueHandleTest, AppendingBuildsSequences) {
  _value_t v;
  v.append(1);
  EXPECT_FALSE(v.is_container());
  v.append(2).append(3);
  EXPECT_TRUE(v.is_container());
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v.as_int(), 1);
  v = 9;  // overwrites the first element only
  EXPECT_EQ(v.to_string(), "{9,2,3}");

  // Typed appends never convert; appending a value reads it with the strict getter.
  EXPECT_EQ(FromOf([&] { v.append(DWORD{4}); }), sb::TypeName(typeid(DWORD)) + " -> int");
  v.append(_value_t(DWORD{0xFFFFFFFFu}));
  EXPECT_EQ(v.to_vector<int>().back(), -1);
  EXPECT_EQ(FromOf([&] { v.append(_value_t(1.5)); }), "double -> int");
  EXPECT_EQ(v.size(), 4u);

  // Appending to a shared value detaches it first.
  _value_t shared = v;
  shared.append(5);
  EXPECT_EQ(v.size(), 4u);
  EXPECT_EQ(shared.size(), 5u);
  // A value appended to itself.
  shared.append(shared);
  EXPECT_EQ(shared.to_string(), "{9,2,3,-1,5,9}");
  // An empty value appended with a value becomes a copy of it.
  _value_t copy;
  copy.append(shared);
  EXPECT_EQ(copy.to_string(), shared.to_string());
  EXPECT_NE(copy.data(), shared.data());
}

TEST(ValueHandleTest, ElementViewsIntoSequences) {
  _value_t seq(std::vector<int>{1, 2, 3});
  _value_t other = seq;  // both handles hold the sequence

  _value_t view = seq.element(1);
  view = 20;  // writes into the sequence seen by both handles: no detach
  EXPECT_EQ(other.to_string(), "{1,20,3}");
  EXPECT_EQ(seq.data(), other.data());

  _value_t viewCopy = view;  // a shared view detaches into a copy of the element on write
  viewCopy = 30;
  EXPECT_EQ(seq.to_string(), "{1,20,3}");
  EXPECT_EQ(viewCopy.as_int(), 30);
  EXPECT_FALSE(viewCopy.is_container());

  const _value_t& constSeq = seq;
  _value_t readOnly = constSeq.element(2);
  EXPECT_EQ(readOnly.as_int(), 3);
  EXPECT_EQ(FromOf([&] { readOnly = 4; }), "int -> int");  // a lone read-only view refuses writes
  EXPECT_EQ(seq.to_string(), "{1,20,3}");

  // Indexes outside the sequence, and index 1 of a single element, are out of range.
  for (int index : {-1, 3, 100}) EXPECT_THROW((void)seq.element(index), std::out_of_range) << index;
  try {
    (void)_value_t(5).element(1);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "out of range");
  }
  // Scalar operations on an empty sequence.
  const _value_t none(std::vector<int>{});
  EXPECT_THROW((void)none.as_int(), std::out_of_range);
  EXPECT_EQ(none.to_string(), "{}");
  _value_t empty;
  EXPECT_EQ(FromOf([&] { (void)empty.element(0); }), "void -> _value_t_data*");
  EXPECT_EQ(FromOf([&] { (void)std::as_const(empty).element(0); }), "void -> _value_t_data const*");
}

TEST(ValueHandleTest, StandardContainers) {
  _value_t v;
  v.append(3).append(1).append(3);
  EXPECT_EQ(v.to_set<int>(), (std::set<int>{1, 3}));
  EXPECT_EQ(v.to_list<int>(), (std::list<int>{3, 1, 3}));
  EXPECT_EQ(static_cast<std::vector<int>>(v), (std::vector<int>{3, 1, 3}));

  EXPECT_EQ(_value_t(7).to_vector<int>(), std::vector<int>{7});
  EXPECT_EQ(FromOf([] { (void)_value_t(7).to_vector<std::int64_t>(); }), "int -> " + sb::TypeName(typeid(std::int64_t)));
  EXPECT_TRUE(_value_t().to_set<std::string>().empty());

  const _value_t fromEmpty(std::vector<double>{});
  EXPECT_TRUE(fromEmpty.is_container());
  EXPECT_EQ(fromEmpty.size(), 0u);

  const _value_t bools(std::vector<bool>{true, false, true});
  ASSERT_EQ(bools.size(), 3u);
  const bool* first = bools.data()->ref_bool(0);
  const unsigned char expected[] = {1, 0, 1};
  EXPECT_EQ(std::memcmp(first, expected, 3), 0);
  EXPECT_EQ(bools.to_vector<bool>(), (std::vector<bool>{true, false, true}));

  const std::set<std::string> names = {"b", "a"};
  _value_t fromSet = names;
  EXPECT_EQ(fromSet.to_string(), "{a,b}");
  const int raw[] = {4, 5};
  fromSet.assign(2, raw);  // assignment from a container replaces the element type
  EXPECT_EQ(fromSet.type_code(), 22);
  EXPECT_EQ(fromSet.to_string(), "{4,5}");
}

// Sets of object handles order by the address the handle holds, as the value's own order does.
template <class Handle>
void ExpectObjectSetRoundTrip() {
  std::atomic<int> deaths = 0;
  {
    const SmartPtr<Counted> a(new Counted(&deaths));
    const SmartPtr<Counted> b(new Counted(&deaths));
    const SmartPtr<Counted> c(new Counted(&deaths));
    const std::set<Handle> objects = {Handle(c), Handle(a), Handle(b), Handle(a)};
    ASSERT_EQ(objects.size(), 3u);

    const _value_t fromSet = objects;
    EXPECT_EQ(fromSet.type(), typeid(Handle));
    ASSERT_EQ(fromSet.size(), 3u);
    for (int i = 0; i + 1 < 3; ++i) EXPECT_TRUE(fromSet.element(i).less(fromSet.element(i + 1))) << i;
    EXPECT_EQ(fromSet.to_set<Handle>(), objects);
    EXPECT_EQ(static_cast<std::set<Handle>>(fromSet), objects);

    _value_t assigned = 5;
    assigned = objects;  // replaces the element type
    EXPECT_EQ(assigned.type(), typeid(Handle));
    const std::vector<Handle> inOrder = assigned.to_vector<Handle>();
    EXPECT_TRUE(std::is_sorted(inOrder.begin(), inOrder.end()));
    EXPECT_EQ(std::set<Handle>(inOrder.begin(), inOrder.end()), objects);

    _value_t appended;
    appended.append(Handle(b)).append(Handle(a)).append(Handle(b));
    EXPECT_EQ(appended.to_set<Handle>().size(), 2u);
    // Held by a, objects, fromSet, assigned, inOrder and appended; the converted sets are gone.
    EXPECT_EQ(a->ref_count(), 6);
  }
  EXPECT_EQ(deaths, 3);
}

TEST(ValueHandleTest, SetsOfObjects) {
  ExpectObjectSetRoundTrip<SmartPtr<SmartPtrObj>>();
  ExpectObjectSetRoundTrip<SmartPtr<const SmartPtrObj>>();
}

TEST(ValueHandleTest, ObjectsAreSharedNotCopied) {
  std::atomic<int> deaths = 0;
  {
    SmartPtr<Counted> object(new Counted(&deaths));
    _value_t v = object;
    EXPECT_EQ(v.type(), typeid(SmartPtr<SmartPtrObj>));
    _value_t c = SmartPtr<const Counted>(object);
    EXPECT_EQ(c.type(), typeid(SmartPtr<const SmartPtrObj>));
    EXPECT_TRUE(c.equals(v));
    EXPECT_EQ(object->ref_count(), 3);
    v.append(object);
    EXPECT_EQ(object->ref_count(), 4);  // the sequence holds two, the single element went
  }
  EXPECT_EQ(deaths, 1);
}

}  // namespace
