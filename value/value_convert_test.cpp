// Strict matrices, lenient conversions and text forms of _value_t.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "com/bstr_util.h"
#include "error/exceptions.h"
#include "value/value.h"

namespace {

// A minimal concrete object type, so the tests can hold a SmartPtr to a real object; it adds
// nothing to SmartPtrObj.
struct Object : SmartPtrObj {};

// Built on first call and returned by reference, so every sample, matrix entry and expectation
// that mentions an object refers to this one object.
const SmartPtr<SmartPtrObj>& TheObject() {
  static const SmartPtr<SmartPtrObj> object(new Object);
  return object;
}

// One element type: a sample value, the strict getter and assignment of the sample.
struct Kind {
  // The key looked up in both matrices and printed in failure labels; it must match the matrix
  // keys exactly, since the tests use at(), which throws on a missing row.
  const char* name;
  // The type the strict getter of this kind returns, and the From or To type an expected Bad cast
  // must name.
  const std::type_info& type;
  // A single-element value of this kind. The int sample -5 and the dword sample 0xFFFFFFFF make
  // signed and unsigned reinterpretation visible: -5 read as a dword is 4294967291, and 0xFFFFFFFF
  // read as an int is -1.
  _value_t sample;
  // Calls this kind's strict getter on element 0 of a payload and wraps the result in a new single
  // value, so its type() can be compared with `type`.
  std::function<_value_t(const _value_t_data&)> get;
};

// Built once. The order of the entries fixes the order in which every test loop visits the kinds.
const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"time", typeid(_time_t), _time_t(std::int64_t{86400}), [](const _value_t_data& d) { return _value_t(d.get_time(0)); }},
      {"cobject", typeid(SmartPtr<const SmartPtrObj>), SmartPtr<const SmartPtrObj>(TheObject()),
       [](const _value_t_data& d) { return _value_t(d.get_cobject(0)); }},
      {"object", typeid(SmartPtr<SmartPtrObj>), TheObject(), [](const _value_t_data& d) { return _value_t(d.get_object(0)); }},
      {"bstr", typeid(_bstr_t), _bstr_t(L"ab"), [](const _value_t_data& d) { return _value_t(d.get_bstr(0)); }},
      {"wstring", typeid(std::wstring), std::wstring(L"ab"), [](const _value_t_data& d) { return _value_t(d.get_wstring(0)); }},
      {"string", typeid(std::string), std::string("ab"), [](const _value_t_data& d) { return _value_t(d.get_string(0)); }},
      {"double", typeid(double), 2.5, [](const _value_t_data& d) { return _value_t(d.get_double(0)); }},
      {"bool", typeid(bool), true, [](const _value_t_data& d) { return _value_t(d.get_bool(0)); }},
      {"int64", typeid(std::int64_t), std::int64_t{1} << 40, [](const _value_t_data& d) { return _value_t(d.get_int64(0)); }},
      {"dword", typeid(DWORD), DWORD{0xFFFFFFFFu}, [](const _value_t_data& d) { return _value_t(d.get_dword(0)); }},
      {"int", typeid(int), -5, [](const _value_t_data& d) { return _value_t(d.get_int(0)); }},
  };
  return kinds;
}

// Expected results: payload kind -> requested/source kind -> value. Pairs not listed throw Bad cast.
using Matrix = std::map<std::string, std::map<std::string, _value_t>>;

// Outer key is the payload's kind, inner key the kind asked for. Example: an int payload of -5
// reads as dword 4294967291 (2^32 - 5), as int64 -5 and as double -5.0. An int64 payload reads
// only as int64, so asking it for an int must throw.
const Matrix& GetMatrix() {
  static const Matrix m = {
      {"int", {{"int", -5}, {"dword", DWORD{4294967291u}}, {"int64", std::int64_t{-5}}, {"double", -5.0}}},
      {"dword", {{"int", -1}, {"dword", DWORD{0xFFFFFFFFu}}, {"int64", std::int64_t{4294967295}}}},
      {"bool", {{"int", 1}, {"dword", DWORD{1}}, {"bool", true}}},
      {"int64", {{"int64", std::int64_t{1} << 40}}},
      {"double", {{"double", 2.5}}},
      {"string", {{"string", "ab"}, {"wstring", L"ab"}, {"bstr", _bstr_t(L"ab")}}},
      {"wstring", {{"string", "ab"}, {"wstring", L"ab"}, {"bstr", _bstr_t(L"ab")}}},
      {"bstr", {{"string", "ab"}, {"wstring", L"ab"}, {"bstr", _bstr_t(L"ab")}}},
      {"time", {{"time", _time_t(std::int64_t{86400})}}},
      {"object", {{"object", TheObject()}, {"cobject", SmartPtr<const SmartPtrObj>(TheObject())}}},
      {"cobject", {{"cobject", SmartPtr<const SmartPtrObj>(TheObject())}}},
  };
  return m;
}

// payload kind -> source kind -> stored value (read back in the payload's own type).
const Matrix& AssignMatrix() {
  // Outer key is the destination payload's kind, inner key the source kind. Each value is what the
  // destination reads back in its own type. Example: the dword source 0xFFFFFFFF stored into an
  // int64 gives 4294967295 (no sign), and the int source -5 stored into an int64 gives -5. Unlike
  // the get matrix, a cobject payload accepts an object source, but an object payload does not
  // accept a cobject.
  static const Matrix m = {
      {"int", {{"int", -5}, {"dword", -1}, {"bool", 1}}},
      {"dword", {{"int", DWORD{4294967291u}}, {"dword", DWORD{0xFFFFFFFFu}}, {"bool", DWORD{1}}}},
      {"int64", {{"int64", std::int64_t{1} << 40}, {"dword", std::int64_t{4294967295}}, {"int", std::int64_t{-5}}}},
      {"double", {{"double", 2.5}, {"int", -5.0}}},
      {"bool", {{"bool", true}}},
      {"string", {{"string", "ab"}, {"wstring", "ab"}, {"bstr", "ab"}}},
      {"wstring", {{"string", L"ab"}, {"wstring", L"ab"}, {"bstr", L"ab"}}},
      {"bstr", {{"string", _bstr_t(L"ab")}, {"wstring", _bstr_t(L"ab")}, {"bstr", _bstr_t(L"ab")}}},
      {"time", {{"time", _time_t(std::int64_t{86400})}}},
      {"object", {{"object", TheObject()}}},
      {"cobject", {{"cobject", SmartPtr<const SmartPtrObj>(TheObject())}, {"object", SmartPtr<const SmartPtrObj>(TheObject())}}},
  };
  return m;
}

// The four storage kinds holding `sample` as their (first) element.
std::vector<std::pair<const char*, _value_t>> StorageKinds(const _value_t& sample) {
  // The copy shares the sample's payload; detach gives it a payload of its own, so direct writes
  // in the tests cannot reach the static samples in Kinds().
  _value_t single = sample;
  single.detach();
  // The first append turns the empty value into a single element, and the second makes it a
  // two-element sequence, so element 0 holds the sample.
  _value_t sequence;
  sequence.append(sample);
  sequence.append(sample);
  // Detached for the same reason as `single`: the views below write into this payload, not into
  // the sample's.
  _value_t owner = sample;
  owner.detach();
  const _value_t& constOwner = owner;
  static std::vector<_value_t> keepAlive;  // views hold no reference to their owner
  // Keeps the owner's payload alive after this function returns, because the views refer to it
  // without a reference of their own.
  keepAlive.push_back(owner);
  // The const view comes through a const reference, so the const overload of element() is chosen;
  // the assignment test expects every write through it to be refused.
  return {{"single", single}, {"sequence", sequence}, {"view", owner.element(0)}, {"const view", constOwner.element(0)}};
}

// Requires f to throw EBadCastException with Text "Bad cast" and with From and To equal to
// sb::TypeName of the given types. If f returns normally, a failure is recorded with the label.
// Any other exception leaves this function and fails the test.
void ExpectBadCast(const std::function<void()>& f, const std::type_info& from, const std::type_info& to,
                   const std::string& label) {
  try {
    f();
    ADD_FAILURE() << label << ": no Bad cast";
  } catch (const EBadCastException& e) {
    EXPECT_EQ(e.GetProperty("Text").as_string(), "Bad cast") << label;
    EXPECT_EQ(e.GetProperty("From").as_string(), sb::TypeName(from)) << label;
    EXPECT_EQ(e.GetProperty("To").as_string(), sb::TypeName(to)) << label;
  }
}

// Visits every payload kind, storage kind and requested kind (11 x 4 x 11 cases). Each read must
// either throw Bad cast from the payload type to the requested type, or give exactly the requested
// type with the matrix value.
TEST(StrictConversionTest, GetMatrixForEveryStorageKind) {
  for (const Kind& payloadKind : Kinds()) {
    const auto& row = GetMatrix().at(payloadKind.name);
    for (const auto& entry : StorageKinds(payloadKind.sample)) {
      const char* storage = entry.first;
      const _value_t& value = entry.second;
      for (const Kind& requested : Kinds()) {
        const std::string label = std::string(storage) + " " + payloadKind.name + " -> " + requested.name;
        const auto expected = row.find(requested.name);
        if (expected == row.end()) {
          // The storage kind does not change the outcome: sequences and views must refuse and
          // convert exactly as a single element does.
          ExpectBadCast([&] { requested.get(*value.data()); }, payloadKind.type, requested.type, label);
        } else {
          const _value_t got = requested.get(*value.data());
          EXPECT_EQ(got.type(), requested.type) << label;
          EXPECT_TRUE(got.equals(expected->second)) << label << ": " << got.to_string();
        }
      }
    }
  }
}

TEST(StrictConversionTest, AssignMatrixForEveryStorageKind) {
  for (const Kind& payloadKind : Kinds()) {
    const auto& row = AssignMatrix().at(payloadKind.name);
    for (const Kind& source : Kinds()) {
      // StorageKinds is called again for each source, so every write starts from fresh copies of
      // the sample and never sees an earlier write.
      for (const auto& entry : StorageKinds(payloadKind.sample)) {
        const char* storage = entry.first;
        const _value_t& value = entry.second;
        const std::string label = std::string(storage) + " " + payloadKind.name + " <- " + source.name;
        // A separate payload cloned before the write, so a refused assignment can be checked for
        // leaving the payload unchanged.
        const _value_t before(value.data()->clone());  // a detached copy to compare with
        const auto expected = row.find(source.name);
        // The const view refuses even sources the matrix accepts; the expected Bad cast still
        // names source -> payload.
        const bool refused = expected == row.end() || std::string(storage) == "const view";
        // Writes straight into the payload of this storage kind.
        std::function<void()> write = [&] {
          // data() gives only const access, so the write goes straight into the payload with no
          // detach. This is why `single` and `owner` were detached in StorageKinds.
          _value_t_data& dst = const_cast<_value_t_data&>(*value.data());
          const _value_t_data& src = *source.sample.data();
          // Dispatches on the source type; the final branch handles int, the only one of the
          // eleven kinds not tested before it.
          if (source.type == typeid(_time_t)) dst.assign_time(src.get_time(0));
          else if (source.type == typeid(SmartPtr<const SmartPtrObj>)) dst.assign_cobject(src.get_cobject(0));
          else if (source.type == typeid(SmartPtr<SmartPtrObj>)) dst.assign_object(src.get_object(0));
          else if (source.type == typeid(_bstr_t)) dst.assign_bstr(src.get_bstr(0));
          else if (source.type == typeid(std::wstring)) dst.assign_wstring(src.get_wstring(0));
          else if (source.type == typeid(std::string)) dst.assign_string(src.get_string(0));
          else if (source.type == typeid(double)) dst.assign_double(src.get_double(0));
          else if (source.type == typeid(bool)) dst.assign_bool(src.get_bool(0));
          else if (source.type == typeid(std::int64_t)) dst.assign_int64(src.get_int64(0));
          else if (source.type == typeid(DWORD)) dst.assign_dword(src.get_dword(0));
          else dst.assign_int(src.get_int(0));
        };
        if (refused) {
          ExpectBadCast(write, source.type, payloadKind.type, label);
          // A refused assignment must throw before it changes anything in the payload.
          EXPECT_TRUE(value.equals(before)) << label << ": changed by a refused assignment";
        } else {
          write();
          // Read back with the payload's own getter, because the matrix values are in the
          // destination's type.
          const _value_t stored = payloadKind.get(*value.data());
          EXPECT_TRUE(stored.equals(expected->second)) << label << ": " << stored.to_string();
        }
      }
    }
  }
}

// Assigning through the handle keeps the element type. An int 3 assigned into a double payload is
// stored as 3.0, and type_code still reports the double's code. A dword cannot be read as a
// double, even one that fits.
TEST(StrictConversionTest, HandleAssignmentKeepsTheElementType) {
  _value_t v = 5;
  ExpectBadCast([&] { v = 2.5; }, typeid(double), typeid(int), "double into int");
  EXPECT_EQ(v.as_int(), 5);
  _value_t d = 1.5;
  ExpectBadCast([&] { d = DWORD{3}; }, typeid(DWORD), typeid(double), "dword into double");
  d = 3;
  EXPECT_EQ(d.as_double(), 3.0);
  EXPECT_EQ(d.type_code(), 5);
  ExpectBadCast([&] { (void)_value_t(DWORD{4294967295u}).as_double(); }, typeid(DWORD), typeid(double), "as_double");
  _value_t b = false;
  ExpectBadCast([&] { b = 1; }, typeid(int), typeid(bool), "int into bool");
  _value_t empty;
  ExpectBadCast([&] { (void)empty.as_int(); }, typeid(void), typeid(int), "empty");
}

// The other operand is read with this value's strict getter: 5 == dword 5 reads the dword as an
// int, while 5 == 5.0 throws from double to int.
TEST(StrictConversionTest, EqualityAndOrderUseTheStrictGetter) {
  EXPECT_TRUE(_value_t(5).equals(_value_t(DWORD{5})));
  ExpectBadCast([] { (void)_value_t(5).equals(_value_t(5.0)); }, typeid(double), typeid(int), "5 == 5.0");
  // Dwords compare as unsigned, so 1 orders before 0xFFFFFFFF; a signed reading would make it -1.
  EXPECT_TRUE(_value_t(DWORD{1}).less(_value_t(DWORD{0xFFFFFFFFu})));  // unsigned order
  EXPECT_TRUE(_value_t(false).less(_value_t(true)));
  // Narrow strings are compared over their full length, so embedded and trailing zero characters
  // count.
  EXPECT_TRUE(_value_t(std::string("a\0b", 3)).less(_value_t(std::string("a\0c", 3))));
  EXPECT_TRUE(_value_t(_bstr_t()).equals(_value_t(_bstr_t(L""))));  // null equals empty
  EXPECT_TRUE(_value_t(L"ab").equals(_value_t(std::string("ab"))));
  EXPECT_FALSE(_value_t(std::string("ab\0", 3)).equals(_value_t(std::string("ab"))));

  // Sequences compare element by element. A proper prefix orders first and is never equal.
  // Container kind does not matter (vector equals list), but an element type the strict getter
  // refuses throws.
  const _value_t shortSeq(std::vector<int>{1, 2});
  const _value_t longSeq(std::vector<int>{1, 2, 0});
  EXPECT_TRUE(shortSeq.less(longSeq));
  EXPECT_FALSE(longSeq.less(shortSeq));
  EXPECT_FALSE(shortSeq.equals(longSeq));
  EXPECT_FALSE(shortSeq.less(shortSeq));
  EXPECT_TRUE(shortSeq.equals(_value_t(std::list<int>{1, 2})));
  ExpectBadCast([&] { (void)shortSeq.equals(_value_t(std::vector<DWORD>{1, 2})); }, typeid(DWORD), typeid(int),
                "sequence of another element type");
}

// Each text is tried as a string, a wstring and a BSTR, and all three must agree, since text is
// read as the narrow string. Worked case "\t\n-12.5e1x": the integers stop at '.', giving -12; the
// dword is 2^32 - 12 = 4294967284; the double reads the exponent, giving -125.0.
TEST(LenientConversionTest, FromText) {
  struct Case {
    std::string text;
    int asInt;
    std::int64_t asInt64;
    DWORD asDword;
    bool asBool;
    double asDouble;
  };
  const Case cases[] = {
      {" 42abc", 42, 42, 42, true, 42.0},
      {"abc", 0, 0, 0, false, 0.0},
      {"", 0, 0, 0, false, 0.0},
      {"99999999999", 2147483647, 99999999999, 4294967295u, true, 99999999999.0},
      {"-99999999999", -2147483647 - 1, -99999999999, 4294967295u, true, -99999999999.0},
      {"-1", -1, -1, 4294967295u, true, -1.0},
      {"+7", 7, 7, 7, true, 7.0},
      {"\t\n-12.5e1x", -12, -12, 4294967284u, true, -125.0},
      {"99999999999999999999999", 2147483647, 9223372036854775807, 4294967295u, true, 1e23},
      {"TRUE", 0, 0, 0, true, 0.0},
      {"tRuE", 0, 0, 0, true, 0.0},
      {"true ", 0, 0, 0, false, 0.0},
      {"false", 0, 0, 0, false, 0.0},
      {"0", 0, 0, 0, false, 0.0},
      {"yes", 0, 0, 0, false, 0.0},
      {std::string("5\0" "9", 3), 5, 5, 5, true, 5.0},
  };
  // The last case has a zero character after the 5; every conversion stops there and reads 5.
  for (const auto& c : cases) {
    for (const _value_t& v : {_value_t(c.text), _value_t(std::wstring(c.text.begin(), c.text.end())),
                              _value_t(sb::com::MakeBstr(std::wstring(c.text.begin(), c.text.end())))}) {
      const std::string label = "\"" + c.text + "\" as " + sb::TypeName(v.type());
      EXPECT_EQ(v.to_int(), c.asInt) << label;
      EXPECT_EQ(v.to_int64(), c.asInt64) << label;
      EXPECT_EQ(v.to_dword(), c.asDword) << label;
      EXPECT_EQ(v.to_bool(), c.asBool) << label;
      EXPECT_EQ(v.to_double(), c.asDouble) << label;
    }
  }
}

// Text read as a double is a decimal number only; anything the C library would read beyond that
// grammar (words, a second sign, hexadecimal) stops the reading where the grammar stops.
TEST(LenientConversionTest, DoubleFromTextReadsADecimalNumberOnly) {
  // Used for "1e400" and "-1e400", whose decimal reading overflows to an infinity.
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"inf", 0.0},        {"-inf", 0.0},     {"infinity", 0.0},  {"nan", 0.0},      {"NAN(1)", 0.0},
      {"--5", 0.0},        {"+-5", 0.0},      {"-+5", 0.0},       {"0x10", 0.0},     {"0x1p3", 0.0},
      {"1e5", 1e5},        {"1e", 1.0},       {"1e+", 1.0},       {"2E-2z", 0.02},   {"-.5", -0.5},
      {"5.", 5.0},         {".", 0.0},        {"-", 0.0},         {"+.e3", 0.0},     {" \v12,5", 12.0},
      {"1e400", inf},      {"-1e400", -inf},  {"1e-400", 0.0},    {"0e999999", 0.0}, {"0.0001e309", 1e305},
      {"1000e-326", 1e-323},
  };
  // "1e" and "1e+" read 1.0 because an exponent with no digits is left unread. The comma in "
  // \v12,5" is not a decimal point, so 12.0. "0.0001e309" combines digits and exponent before
  // range checking and gives 1e305.
  for (const auto& c : cases) {
    const std::string text = c.text;
    for (const _value_t& v : {_value_t(text), _value_t(std::wstring(text.begin(), text.end())),
                              _value_t(sb::com::MakeBstr(std::wstring(text.begin(), text.end())))}) {
      EXPECT_EQ(v.to_double(), c.expected) << "\"" << text << "\" as " << sb::TypeName(v.type());
    }
  }
}

TEST(LenientConversionTest, FromNumbersTimesAndObjects) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(_value_t(-2.9).to_int(), -2);
  // 3e9 is beyond the 32-bit range, so the truncation gives -2147483648. to_int64 goes through the
  // same step, so it gives that value too instead of 3000000000.
  EXPECT_EQ(_value_t(3e9).to_int(), -2147483647 - 1);
  EXPECT_EQ(_value_t(nan).to_int(), -2147483647 - 1);
  EXPECT_EQ(_value_t(3e9).to_int64(), -2147483648LL);  // through the 32-bit truncation
  // to_bool of a double truncates first: 0.9 becomes 0 (false), -1.5 becomes -1 (true).
  EXPECT_EQ(_value_t(0.9).to_bool(), false);
  EXPECT_EQ(_value_t(-1.5).to_bool(), true);
  // Saturation of to_dword for doubles outside 0..4294967295.
  EXPECT_EQ(_value_t(3e9).to_dword(), 3000000000u);
  EXPECT_EQ(_value_t(5e9).to_dword(), 4294967295u);
  EXPECT_EQ(_value_t(-3.0).to_dword(), 0u);
  EXPECT_EQ(_value_t(nan).to_dword(), 0u);

  EXPECT_EQ(_value_t(DWORD{4294967295u}).to_double(), 4294967295.0);
  EXPECT_EQ(_value_t(DWORD{4294967295u}).to_int(), -1);
  EXPECT_EQ(_value_t(DWORD{4294967295u}).to_int64(), 4294967295);
  EXPECT_EQ(_value_t(-1).to_int64(), -1);
  EXPECT_EQ(_value_t(-1).to_dword(), 4294967295u);
  // An int64 keeps its low 32 bits as a dword: 0x100000005 gives 5.
  EXPECT_EQ(_value_t(std::int64_t{0x100000005}).to_dword(), 5u);
  EXPECT_EQ(_value_t(std::int64_t{1} << 40).to_int64(), std::int64_t{1} << 40);
  // int64 to int has no lenient rule, so the strict getter refuses it.
  ExpectBadCast([] { (void)_value_t(std::int64_t{1}).to_int(); }, typeid(std::int64_t), typeid(int), "int64 to_int");
  EXPECT_EQ(_value_t(true).to_double(), 1.0);

  // 0x100000002 seconds: to_int and to_dword keep the low 32 bits (2), and to_int64 keeps the full
  // count.
  const _value_t time = _time_t(std::int64_t{0x100000002});
  EXPECT_EQ(time.to_int(), 2);
  EXPECT_EQ(time.to_dword(), 2u);
  EXPECT_EQ(time.to_int64(), 0x100000002);
  EXPECT_TRUE(_value_t(_time_t::invalid()).to_bool());
  EXPECT_FALSE(_value_t(_time_t(std::int64_t{0})).to_bool());

  EXPECT_EQ(_value_t(std::int64_t{86400}).to_time(), _time_t(1970, 1, 2, 0, 0, 0, true));
  // 4294967295 read as signed 32-bit seconds is -1, and the result equals the invalid time.
  EXPECT_EQ(_value_t(DWORD{4294967295u}).to_time(), _time_t::invalid());
  EXPECT_EQ(_value_t(DWORD{0x80000000u}).to_time().seconds(), -2147483648LL);
  EXPECT_EQ(_value_t(0.0).to_time(), _time_t::invalid());
  // 25569.0 is the OLE date of second 0 (see the variant test below), so half a day later gives
  // 43200 seconds.
  EXPECT_EQ(_value_t(25569.5).to_time().seconds(), 43200);
  EXPECT_EQ(_value_t(-1e9).to_time(), _time_t::invalid());
  ExpectBadCast([] { (void)_value_t("2021").to_time(); }, typeid(std::string), typeid(_time_t), "string to_time");
  ExpectBadCast([] { (void)_value_t(true).to_time(); }, typeid(bool), typeid(_time_t), "bool to_time");
  ExpectBadCast([] { (void)_value_t(TheObject()).to_int(); }, typeid(SmartPtr<SmartPtrObj>), typeid(int), "object");

  // Every lenient conversion refuses the empty value, naming its result type.
  const _value_t empty;
  ExpectBadCast([&] { (void)empty.to_int(); }, typeid(void), typeid(int), "empty to_int");
  ExpectBadCast([&] { (void)empty.to_dword(); }, typeid(void), typeid(DWORD), "empty to_dword");
  ExpectBadCast([&] { (void)empty.to_variant(); }, typeid(void), typeid(_variant_t), "empty to_variant");
  ExpectBadCast([&] { (void)empty.to_string(); }, typeid(void), typeid(std::string), "empty to_string");
  ExpectBadCast([&] { (void)empty.to_bstr(); }, typeid(void), typeid(_bstr_t), "empty to_bstr");
}

TEST(LenientConversionTest, ToVariant) {
  // A true boolean becomes VT_BOOL with the value -1, not 1.
  const _variant_t b = _value_t(true).to_variant();
  EXPECT_EQ(b.vt, VT_BOOL);
  EXPECT_EQ(b.boolVal, -1);
  EXPECT_EQ(_value_t(TheObject()).to_variant().vt, VT_EMPTY);
  const _variant_t i = _value_t(-3).to_variant();
  EXPECT_EQ(i.vt, VT_INT);
  EXPECT_EQ(i.intVal, -3);
  const _variant_t l = _value_t(std::int64_t{1} << 40).to_variant();
  EXPECT_EQ(l.vt, VT_I8);
  EXPECT_EQ(l.llVal, std::int64_t{1} << 40);
  const _variant_t u = _value_t(DWORD{7}).to_variant();
  EXPECT_EQ(u.vt, VT_UI4);
  EXPECT_EQ(u.ulVal, 7u);
  // Time 0 becomes OLE date 25569.0; the invalid time becomes date 0.0, which to_time reads back
  // as invalid.
  const _variant_t d = _value_t(_time_t(std::int64_t{0})).to_variant();
  EXPECT_EQ(d.vt, VT_DATE);
  EXPECT_EQ(d.date, 25569.0);
  EXPECT_EQ(_value_t(_time_t::invalid()).to_variant().date, 0.0);
  const _variant_t s = _value_t(std::string("ab")).to_variant();
  ASSERT_EQ(s.vt, VT_BSTR);
  EXPECT_EQ(sb::com::WideFromBstr(s.bstrVal), L"ab");
}

TEST(TextFormTest, Doubles) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {1.5, "1.5"},          {100, "100."},           {1234567, "1234567"},        {12345678, "1.234568e+007"},
      {0.05, "5.e-002"},     {0.1, "0.1"},            {1e7, "1.e+007"},            {123.456, "123.456"},
      {-2.25, "-2.25"},      {0.0, "0."},             {1e-300, "1.e-300"},         {-1.5e100, "-1.5e+100"},
      {9999999.5, "10000000"}, {0.099999999, "1.e-001"}, {999999.96, "1000000."}, {1.0 / 3, "0.3333333"},
      {0.09999999999999999, "1.e-001"}, {9999999.999, "10000000"}, {-0.0, "-0."},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_value_t(c.value).to_string(), c.text) << c.value;
    EXPECT_EQ(_value_t(c.value).to_wstring(), std::wstring(c.text, c.text + std::strlen(c.text))) << c.value;
  }
}

// Sequence elements are joined with commas and nothing is quoted, so {"a","b,c"} prints the same
// as a three-element sequence.
TEST(TextFormTest, OtherElementsAndSequences) {
  SmartPtr<SmartPtrObj> null;
  const std::pair<_value_t, const char*> cases[] = {
      {-5, "-5"},
      {DWORD{4294967295u}, "4294967295"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {true, "true"},
      {null, "<null>"},
      {_time_t::invalid(), "<invalid time>"},
      {_bstr_t(L"b"), "b"},
      {std::vector<int>{1, 2, 3}, "{1,2,3}"},
      {std::vector<bool>{true, false}, "{true,false}"},
      {std::vector<std::string>{"a", "b,c"}, "{a,b,c}"},
      {std::vector<double>{}, "{}"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(value.to_string(), text);
  // Only to_string writes the whole sequence; to_wstring converts through the first element and
  // gives "1".
  EXPECT_EQ(_value_t(std::vector<int>{1, 2, 3}).to_wstring(), L"1");
  EXPECT_EQ(_value_t(null).to_wstring(), L"<null>");
  EXPECT_EQ(_value_t(TheObject()).to_string(), TheObject()->describe());
  EXPECT_EQ(sb::com::WideFromBstr(_value_t(12).to_bstr()), L"12");
}

// Narrow and wide text convert into each other both ways, and the BSTR forms agree with the wide
// form.
TEST(TextFormTest, CyrillicTextRoundTripsThroughTheAnsiCodePage) {
  const std::wstring wide = L"\x041F\x0440\x0438\x0432\x0435\x0442";  // "Привет"
  const _value_t w = wide;
  const std::string narrow = w.as_string();
  EXPECT_EQ(narrow, "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(_value_t(narrow).as_wstring(), wide);
  EXPECT_EQ(sb::com::WideFromBstr(_value_t(narrow).as_bstr()), wide);
  EXPECT_EQ(_value_t(sb::com::MakeBstr(wide)).as_string(), narrow);
  // Zero characters survive narrow/wide conversions but end the BSTR conversion of narrow text.
  const std::string withZero("a\0b", 3);
  EXPECT_EQ(_value_t(withZero).as_wstring(), std::wstring(L"a\0b", 3));
  EXPECT_EQ(sb::com::WideFromBstr(_value_t(withZero).as_bstr()), L"a");
  EXPECT_EQ(_value_t(sb::com::MakeBstr(std::wstring(L"a\0b", 3))).as_string(), "a");
  // A null BSTR reads as empty text in both narrow and wide form.
  EXPECT_EQ(_value_t(_bstr_t()).as_string(), "");
  EXPECT_EQ(_value_t(_bstr_t()).as_wstring(), L"");
}

}  // namespace
