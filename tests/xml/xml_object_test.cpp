/*
 * Checks CXMLObject through CProbe, a small record with one text and one number that opens the
 * protected helpers to the tests. A record is turned into text and read back, then the steps
 * beneath that are tried singly: making a root, adding children, walking them and converting their
 * texts. The helpers share the document's current node, so a test has to place that node before it
 * adds or reads, and the order of the Next calls follows the order in which the children were
 * added. Failing input is checked as closely as good input, including what is left in the output
 * variables.
 */
#include "norvlogger/xml_object.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

// SerializeToMemory gives its caller a char array to own, so the text has to go back through
// delete[], also when an assertion leaves the test early.
struct TextDeleter {
  void operator()(char* text) const { delete[] text; }
};
using Text = std::unique_ptr<char[], TextDeleter>;

// A record with one text and one number, and the protected helpers opened
// for the tests.
class CProbe : public CXMLObject {
 public:
  explicit CProbe(const char* readPath = "") : CXMLObject("Probe", nullptr) {
    // With an empty path, the NodePath comparison in the copy test would also pass if copying
    // dropped the path.
    nodePath_.push_back("Top");
    std::strcpy(readPath_, readPath);
  }

  std::string name;
  long long number = 0;
  // Makes Serialize fail on demand, to show what SerializeToMemory does with its output pointer
  // then.
  bool failSerialize = false;

  using CXMLObject::AddBoolChildNode;
  using CXMLObject::AddInt32ChildNode;
  using CXMLObject::AddInt64ChildNode;
  using CXMLObject::AddStrChildNode;
  using CXMLObject::Document;
  using CXMLObject::GetBoolValueFromNode;
  using CXMLObject::GetCurNode;
  using CXMLObject::GetInt32ValueFromNode;
  using CXMLObject::GetInt64ValueFromNode;
  using CXMLObject::GetStrValueFromNode;
  using CXMLObject::LoadNodeByReadMemory;
  using CXMLObject::LocateChildByReadNode;
  using CXMLObject::LocateNodeByNewRootNode;
  using CXMLObject::LocateNodeByReadRootNode;

 protected:
  // Starts a new root each time, so children from an earlier call do not pile up. The children are
  // added with a null parent, which means the current node, here that root. The node handed out
  // belongs to the record's document.
  bool Serialize(_xmlNode** node) override {
    if (node == nullptr || failSerialize || !LocateNodeByNewRootNode())
      return false;
    AddStrChildNode("Name", name.c_str(), nullptr);
    AddInt64ChildNode("Number", number, nullptr);
    *node = Document()->Root();
    return true;
  }
  // Steps down to the first child and then from sibling to sibling until Next gives null. An
  // element without children is refused, unknown tags are passed over, and a number that cannot be
  // read ends the walk with false.
  bool DeSerialize(_xmlNode* const node) override {
    if (node == nullptr || !LocateChildByReadNode(node)) return false;
    do {
      std::string tag = CNorvXML::GetNodeTag(GetCurNode());
      if (tag == "Name") {
        // Must start as null or as an owned array, because GetStrValueFromNode releases what the
        // pointer held before.
        char* text = nullptr;
        GetStrValueFromNode(&text);
        name = text != nullptr ? text : "";
        delete[] text;
      } else if (tag == "Number" && !GetInt64ValueFromNode(number)) {
        return false;
      }
    } while (Document()->Next(nullptr) != nullptr);
    return true;
  }
};

TEST(XmlObjectTest, RoundTripThroughMemory) {
  CProbe out;
  // Markup characters, quotes and a two-byte UTF-8 letter have to survive escaping and parsing.
  // LLONG_MIN is the number whose digits without the sign do not fit a long long.
  out.name = "a <b> & \"c\" \xc3\xa9";
  out.number = LLONG_MIN;
  char* raw = nullptr;
  ASSERT_TRUE(out.SerializeToMemory(&raw));
  Text text(raw);
  // A search from the back that may start no later than position 0 can only match at the front, so
  // the result 0 means the text begins with the declaration.
  EXPECT_EQ(std::string(text.get()).rfind(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0),
            0u)
      << text.get();

  CProbe in;
  ASSERT_TRUE(in.DeSerializeFromMemory(text.get()));
  EXPECT_EQ(in.name, out.name);
  EXPECT_EQ(in.number, LLONG_MIN);

  // The four refusals have different causes: a number that does not convert, a root without
  // children, text that does not parse, and a null pointer.
  EXPECT_FALSE(in.DeSerializeFromMemory("<Probe><Number>x</Number></Probe>"));
  EXPECT_FALSE(in.DeSerializeFromMemory("<Probe/>"));
  EXPECT_FALSE(in.DeSerializeFromMemory("no xml"));
  EXPECT_FALSE(in.DeSerializeFromMemory(nullptr));

  out.failSerialize = true;
  // A junk value that is not null shows that a failed call itself stores null. It must not be read
  // or freed.
  raw = reinterpret_cast<char*>(1);
  EXPECT_FALSE(out.SerializeToMemory(&raw));
  EXPECT_EQ(raw, nullptr);
  EXPECT_FALSE(out.SerializeToMemory(nullptr));
}

TEST(XmlObjectTest, DocumentIsMadeOnFirstUseAndNeverShared) {
  CProbe a("Top.Probe");
  EXPECT_EQ(a.GetCurNode(), nullptr);
  ASSERT_TRUE(a.LocateNodeByNewRootNode());
  EXPECT_EQ(std::string(CNorvXML::GetNodeTag(a.GetCurNode())), "Probe");

  // A copy takes over the tag and both paths but not the document, so it has no current node even
  // though its source has one.
  CProbe b(a);
  EXPECT_STREQ(b.Tag(), "Probe");
  EXPECT_STREQ(b.ReadPath(), "Top.Probe");
  EXPECT_EQ(b.NodePath(), a.NodePath());
  EXPECT_EQ(b.GetCurNode(), nullptr);  // no document until used
  EXPECT_NE(b.Document(), a.Document());

  CProbe c;
  ASSERT_TRUE(c.LocateNodeByNewRootNode());
  // Kept from before the assignment, to show that c goes on with the very same document while it
  // takes over a's read path.
  CNorvXML* own = c.Document();
  c = a;
  EXPECT_STREQ(c.ReadPath(), "Top.Probe");
  EXPECT_EQ(c.Document(), own);  // keeps its own document
}

TEST(XmlObjectTest, ChildrenAndValues) {
  CProbe p;
  ASSERT_TRUE(p.LocateNodeByNewRootNode());
  // Adding a child does not move the current node. So the children added with a null parent and
  // the one added to `root` by name all end up as siblings, in the order S, I, L, T, F, E.
  _xmlNode* root = p.GetCurNode();
  ASSERT_TRUE(p.AddStrChildNode("S", "text", nullptr));
  ASSERT_TRUE(p.AddInt32ChildNode("I", INT_MIN, nullptr));
  // 4294967301 is 2^32 + 5. Cut to 32 bits it would read as 5, so the refused 32-bit read further
  // down cannot be mistaken for a good one.
  ASSERT_TRUE(p.AddInt64ChildNode("L", 4294967301LL, root));
  ASSERT_TRUE(p.AddBoolChildNode("T", true, nullptr));
  ASSERT_TRUE(p.AddBoolChildNode("F", false, nullptr));
  ASSERT_TRUE(p.AddStrChildNode("E", "", nullptr));
  EXPECT_FALSE(p.AddStrChildNode(nullptr, "x", nullptr));

  ASSERT_TRUE(p.LocateChildByReadNode(root));
  char* text = nullptr;
  EXPECT_TRUE(p.GetStrValueFromNode(&text));
  EXPECT_STREQ(text, "text");
  p.Document()->Next(nullptr);
  int i = 0;
  EXPECT_TRUE(p.GetInt32ValueFromNode(i));
  EXPECT_EQ(i, INT_MIN);
  p.Document()->Next(nullptr);
  long long l = 0;
  EXPECT_TRUE(p.GetInt64ValueFromNode(l));
  EXPECT_EQ(l, 4294967301LL);
  EXPECT_FALSE(p.GetInt32ValueFromNode(i));  // beyond 32 bits
  EXPECT_EQ(i, INT_MIN);
  // Starts false, reads "T" as true and then "F" as false, so both reads have to change the value.
  bool b = false;
  p.Document()->Next(nullptr);
  EXPECT_TRUE(p.GetBoolValueFromNode(b));
  EXPECT_TRUE(b);
  p.Document()->Next(nullptr);
  EXPECT_TRUE(p.GetBoolValueFromNode(b));
  EXPECT_FALSE(b);
  p.Document()->Next(nullptr);
  // The element "E" is empty, which counts as having no text. The pointer is null afterwards, so
  // nothing is left to delete.
  EXPECT_FALSE(p.GetStrValueFromNode(&text));  // releases the old text
  EXPECT_EQ(text, nullptr);
  EXPECT_FALSE(p.GetInt32ValueFromNode(i));
  EXPECT_FALSE(p.GetBoolValueFromNode(b));
  EXPECT_FALSE(p.LocateChildByReadNode(p.GetCurNode()));
  EXPECT_FALSE(p.LocateChildByReadNode(nullptr));
}

TEST(XmlObjectTest, NumberAndBooleanTexts) {
  // The value fields count only where their flag is true. Elsewhere the test expects the output
  // variable to stay as it was.
  struct Case {
    const char* text;
    bool int32;
    int value32;
    bool int64;
    long long value64;
  };
  // The rows sit on both sides of each limit: 2147483648 is one too many for an int but fits a
  // long long, and 9223372036854775808 is one too many for both. Blanks around a number are
  // accepted, while blanks inside it, trailing letters, hex and fractions are not.
  const Case cases[] = {
      {"42", true, 42, true, 42},
      {"  -7\n", true, -7, true, -7},
      {"+5", true, 5, true, 5},
      {"2147483647", true, INT_MAX, true, INT_MAX},
      {"2147483648", false, 0, true, 2147483648LL},
      {"-2147483649", false, 0, true, -2147483649LL},
      {"9223372036854775807", false, 0, true, LLONG_MAX},
      {"9223372036854775808", false, 0, false, 0},
      {"-9223372036854775809", false, 0, false, 0},
      {"99999999999999999999999", false, 0, false, 0},
      {"12abc", false, 0, false, 0},
      {"1 2", false, 0, false, 0},
      {"0x10", false, 0, false, 0},
      {"1.5", false, 0, false, 0},
      {" ", false, 0, false, 0},
      {"-", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    CProbe p;
    std::string doc = std::string("<P><V>") + c.text + "</V></P>";
    // Fills the record's document first, so the values below are right only if the second load
    // replaces it. The root "P" is accepted although the record's tag is "Probe".
    ASSERT_TRUE(p.DeSerializeFromMemory("<P><x/></P>"));
    ASSERT_NE(p.LoadNodeByReadMemory(doc.c_str(), nullptr), nullptr);
    ASSERT_TRUE(p.LocateChildByReadNode(p.GetCurNode()));
    // No row expects -99, so a failed read that writes to its output is noticed.
    int i = -99;
    long long l = -99;
    EXPECT_EQ(p.GetInt32ValueFromNode(i), c.int32) << c.text;
    EXPECT_EQ(i, c.int32 ? c.value32 : -99) << c.text;
    EXPECT_EQ(p.GetInt64ValueFromNode(l), c.int64) << c.text;
    EXPECT_EQ(l, c.int64 ? c.value64 : -99) << c.text;
  }

  // The second value is the expected boolean, or -1 for a text that must be refused.
  const std::pair<const char*, int> booleans[] = {
      {"true", 1}, {"TRUE", 1}, {"False", 0}, {"1", 1},  {"0", 0},
      {" true ", 1}, {"yes", -1}, {"2", -1},  {"truex", -1}, {"", -1}};
  for (const auto& c : booleans) {
    CProbe p;
    std::string doc = std::string("<P><V>") + c.first + "</V></P>";
    ASSERT_NE(p.LoadNodeByReadMemory(doc.c_str(), nullptr), nullptr);
    ASSERT_TRUE(p.LocateChildByReadNode(p.GetCurNode()));
    bool b = c.second != 1;  // the opposite, to see it change
    EXPECT_EQ(p.GetBoolValueFromNode(b), c.second >= 0) << c.first;
    if (c.second >= 0) {
      EXPECT_EQ(b, c.second == 1) << c.first;
    }
  }
}

TEST(XmlObjectTest, LoadNodeByReadPath) {
  const char* file =
      "<Configuration><Other/><LogConfiguraton><X/><LogSettings><A>1</A>"
      "</LogSettings><LogSettings><A>2</A></LogSettings></LogConfiguraton>"
      "</Configuration>";
  // The read path leaves out the outermost element: the search begins among the children of
  // <Configuration> and passes over <Other/> and <X/>.
  CProbe p("LogConfiguraton.LogSettings");
  _xmlNode* node = p.LoadNodeByReadMemory(file, nullptr);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(p.GetCurNode(), node);
  EXPECT_STREQ(CNorvXML::GetNodeTag(node), "LogSettings");
  char* text = nullptr;
  ASSERT_TRUE(p.LocateChildByReadNode(node));
  p.GetStrValueFromNode(&text);
  EXPECT_STREQ(text, "1");  // the first of that name
  delete[] text;

  // Into another document: the record's own is not touched.
  CNorvXML other;
  CProbe q("LogConfiguraton.LogSettings");
  ASSERT_NE(q.LoadNodeByReadMemory(file, &other), nullptr);
  EXPECT_FALSE(other.IsDocEmpty());
  EXPECT_EQ(q.GetCurNode(), nullptr);

  // The element alone, as a record serializes it, is found as the root.
  EXPECT_NE(p.LoadNodeByReadMemory("<LogSettings><A/></LogSettings>", nullptr),
            nullptr);
  // LogSettings directly under the root does not match, since the level between them is missing.
  // Names are also compared by case, as the lower-case document below shows.
  EXPECT_EQ(p.LoadNodeByReadMemory("<Configuration><LogSettings/>"
                                   "</Configuration>",
                                   nullptr),
            nullptr);
  EXPECT_EQ(p.LoadNodeByReadMemory("<Configuration/>", nullptr), nullptr);
  EXPECT_EQ(p.LoadNodeByReadMemory("<logconfiguraton><logsettings/>"
                                   "</logconfiguraton>",
                                   nullptr),
            nullptr);
  EXPECT_EQ(p.LoadNodeByReadMemory("broken", nullptr), nullptr);
  EXPECT_EQ(p.LoadNodeByReadMemory("", nullptr), nullptr);
  EXPECT_EQ(p.LoadNodeByReadMemory(nullptr, nullptr), nullptr);

  // With an empty read path the root itself is the node, whatever its name.
  CProbe rootOnly;
  node = rootOnly.LoadNodeByReadMemory("<Any><B/></Any>", nullptr);
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(CNorvXML::GetNodeTag(node), "Any");
}

TEST(XmlObjectTest, NewRootAndReadRoot) {
  CProbe p;
  ASSERT_TRUE(p.LocateNodeByNewRootNode());
  ASSERT_TRUE(p.AddStrChildNode("Old", "x", nullptr));
  ASSERT_TRUE(p.LocateNodeByNewRootNode());  // starts afresh
  EXPECT_EQ(p.Document()->Children(nullptr), nullptr);

  // Handing over a node makes it both the root and the current node of the document, in place of
  // the root made before.
  _xmlNode* node = p.Document()->CreateNode("Configuration", nullptr);
  ASSERT_TRUE(p.LocateNodeByReadRootNode(node));
  EXPECT_EQ(p.GetCurNode(), node);
  EXPECT_EQ(p.Document()->Root(), node);
  EXPECT_FALSE(p.LocateNodeByReadRootNode(nullptr));
}

}  // namespace
