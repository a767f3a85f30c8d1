/*
 * Checks what log records share through their base class: the conversions between enumeration
 * values and their names, the owned host name, and the small nullable value type. The name tables
 * are walked in both directions, with values just outside them to see what a failure leaves in the
 * output. CPlain makes the base usable on its own, so that its defaults, copying and assignment
 * can be tested without a real record type.
 */
#include "norvlogger/log_object.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns the text that a conversion hands out. The conversions release what the pointer held before,
// so it must be null or come from new[].
struct Holder {
  char* text = nullptr;
  ~Holder() { delete[] text; }
};

// The base is abstract; a record without an XML form stands in for it.
class CPlain : public CLogObject {
 public:
  CPlain() : CLogObject("Plain") {}

 protected:
  bool DeSerialize(_xmlNode* const) override { return false; }
  bool Serialize(_xmlNode**) override { return false; }
};

TEST(LogObjectTest, TextToValueIgnoresCase) {
  // The value is an int so that -1, which is no member of the enumerations, can stand for an
  // untouched output.
  struct Case {
    const char* text;
    bool found;
    int value;
  };
  // Covers any mix of case, a name from another enumeration, a trailing blank, which is not
  // trimmed, the empty text and null.
  const Case levels[] = {{"info", true, 3},  {"Warning", true, 4},
                         {"ALL", true, 0},   {"oFf", true, 7},
                         {"TRACE", true, 1}, {"RUNNING", false, -1},
                         {"INFO ", false, -1}, {"", false, -1},
                         {nullptr, false, -1}};
  for (const Case& c : levels) {
    // Starts outside the table. A failed lookup must leave it at -1, and a hit on value 0, such as
    // ALL, still shows as a change.
    ELogLevel value = static_cast<ELogLevel>(-1);
    EXPECT_EQ(CLogObject::GetLogLevelValue(c.text, value), c.found)
        << (c.text ? c.text : "null");
    EXPECT_EQ(value, c.value) << (c.text ? c.text : "null");
  }
  const Case catalogs[] = {{"version", true, 0},
                           {"Parameters", true, 1},
                           {"running", true, 2},
                           {"OPERATION", true, 3},
                           {"communication", true, 4},
                           {"INFO", false, -1}};
  for (const Case& c : catalogs) {
    ELogCatalogs value = static_cast<ELogCatalogs>(-1);
    EXPECT_EQ(CLogObject::GetLogCatalogsValue(c.text, value), c.found)
        << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  // LOGNOTEXT is a valid kind but has no name, so its identifier is not accepted as text.
  const Case kinds[] = {{"logmsg", true, 0},
                        {"logconfig", true, 1},
                        {"LOGNOTEXT", false, -1},
                        {"", false, -1}};
  for (const Case& c : kinds) {
    ELogObjType value = static_cast<ELogObjType>(-1);
    EXPECT_EQ(CLogObject::GetLogObjTypeValue(c.text, value), c.found)
        << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(LogObjectTest, ValueToText) {
  // The position in the array is the value of the enumeration, so this also pins the numbers
  // behind the names.
  const char* levels[] = {"ALL",     "TRACE", "DEBUG", "INFO",
                          "WARNING", "ERROR", "FATAL", "OFF"};
  for (int i = 0; i < 8; ++i) {
    Holder h;
    ASSERT_TRUE(CLogObject::GetLogLevelString(static_cast<ELogLevel>(i), &h.text));
    EXPECT_STREQ(h.text, levels[i]);
    // LevelText returns a text the caller does not own, so it is not put into a Holder.
    EXPECT_STREQ(CLogObject::LevelText(static_cast<ELogLevel>(i)), levels[i]);
  }
  const char* catalogs[] = {"VERSION", "PARAMETERS", "RUNNING", "OPERATION",
                            "COMMUNICATION"};
  for (int i = 0; i < 5; ++i) {
    Holder h;
    ASSERT_TRUE(
        CLogObject::GetLogCatalogsString(static_cast<ELogCatalogs>(i), &h.text));
    EXPECT_STREQ(h.text, catalogs[i]);
  }
  {
    Holder h;
    EXPECT_FALSE(CLogObject::GetLogLevelString(static_cast<ELogLevel>(8), &h.text));
    EXPECT_EQ(h.text, nullptr);
    // A holder that held a text is released and emptied on failure.
    ASSERT_TRUE(CLogObject::GetLogLevelString(OFF, &h.text));
    EXPECT_FALSE(
        CLogObject::GetLogLevelString(static_cast<ELogLevel>(-1), &h.text));
    EXPECT_EQ(h.text, nullptr);
    EXPECT_EQ(CLogObject::LevelText(static_cast<ELogLevel>(8)), nullptr);
  }
  {
    Holder h;
    EXPECT_FALSE(
        CLogObject::GetLogCatalogsString(static_cast<ELogCatalogs>(5), &h.text));
    EXPECT_EQ(h.text, nullptr);
    EXPECT_EQ(CLogObject::CatalogText(static_cast<ELogCatalogs>(5)), nullptr);
  }
  {
    Holder h;
    ASSERT_TRUE(CLogObject::GetLogObjTypeString(LOGMSG, &h.text));
    EXPECT_STREQ(h.text, "LOGMSG");
    ASSERT_TRUE(CLogObject::GetLogObjTypeString(LOGCONFIG, &h.text));
    EXPECT_STREQ(h.text, "LOGCONFIG");
    // Succeeds with a null text, so for this kind the return value alone tells success from
    // failure. The holder still had "LOGCONFIG", which the call must release.
    EXPECT_TRUE(CLogObject::GetLogObjTypeString(LOGNOTEXT, &h.text));
    EXPECT_EQ(h.text, nullptr);
    EXPECT_FALSE(
        CLogObject::GetLogObjTypeString(static_cast<ELogObjType>(3), &h.text));
    EXPECT_EQ(h.text, nullptr);
  }
}

TEST(LogObjectTest, FreshBase) {
  CPlain record;
  // The base starts as LOGCONFIG, whereas a fresh CLogObjectMessage is LOGMSG.
  EXPECT_EQ(record.LogObjType(), LOGCONFIG);
  EXPECT_EQ(record.HostName(), nullptr);
  EXPECT_STREQ(record.Tag(), "Plain");
  // Must hold before the first element is read.
  ASSERT_EQ(record.NodePath().size(), 1u);
  EXPECT_EQ(record.NodePath()[0], "Configuration");
}

TEST(LogObjectTest, CopiesOwnTheirHostName) {
  CPlain source;
  source.HostName("Alpha");
  // Differs from the base default, so that a copy which drops the kind is noticed. Unlike the copy
  // constructor of CLogObjectMessage, the one used here keeps it.
  source.LogObjType(LOGMSG);
  CPlain copy(source);
  EXPECT_EQ(copy.LogObjType(), LOGMSG);
  ASSERT_NE(copy.HostName(), nullptr);
  EXPECT_NE(copy.HostName(), source.HostName());
  CPlain assigned;
  assigned = source;
  EXPECT_EQ(assigned.LogObjType(), LOGMSG);
  EXPECT_NE(assigned.HostName(), source.HostName());

  // Replaces and then clears the source's text; the copies must still read "Alpha" from their own
  // buffers.
  source.HostName("Beta");
  source.HostName(nullptr);
  EXPECT_EQ(source.HostName(), nullptr);
  EXPECT_STREQ(copy.HostName(), "Alpha");
  EXPECT_STREQ(assigned.HostName(), "Alpha");
  EXPECT_EQ(copy.NodePath(), assigned.NodePath());

  // The setter gets a pointer into the storage it is about to replace, so it has to copy before it
  // releases.
  assigned.HostName(assigned.HostName());  // its own text
  EXPECT_STREQ(assigned.HostName(), "Alpha");
  assigned = assigned;
  EXPECT_STREQ(assigned.HostName(), "Alpha");
}

TEST(LogObjectTest, NullableAssignmentCopiesValueAndFlag) {
  CNullable<long long> set;
  // The value is 2^32 + 5, which would become 5 if it passed through 32 bits.
  set.value = 4294967301LL;
  set.hasValue = true;
  CNullable<long long> target;
  EXPECT_FALSE(target.hasValue);
  target = set;
  EXPECT_EQ(target.value, 4294967301LL);
  EXPECT_TRUE(target.hasValue);
  CNullable<long long> unset;
  // Sets a value but leaves the flag off. Assignment must copy both as they are: the target takes
  // the 7 and loses the flag it had from the assignment before.
  unset.value = 7;
  target = unset;
  EXPECT_EQ(target.value, 7);
  EXPECT_FALSE(target.hasValue);

  // The same rule is checked for bool and int, in case a type has an assignment of its own.
  CNullable<bool> b;
  CNullable<bool> t;
  t.value = true;
  t.hasValue = true;
  b = t;
  EXPECT_TRUE(b.value && b.hasValue);
  CNullable<int> i;
  CNullable<int> j;
  j.value = -3;
  i = j;
  EXPECT_EQ(i.value, -3);
  EXPECT_FALSE(i.hasValue);
}

}  // namespace
