/*
 * Exercises CNorvXML, the wrapper over libxml2, by moving through small documents, building,
 * saving and editing them, and feeding it malformed or hostile input. A CNorvXML object keeps a
 * document and a current node; the moves start from the current node when given null and shift it
 * when they succeed, so the order of calls within a test matters. Results are compared as strings
 * through Tag and NodeText, where "(null)" stands for a null result. Strings handed out by the
 * class belong to the caller, hence the Text owner around them.
 */
#include "norvlogger/norv_xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace {

// Text and saved XML come back as new[] arrays, so they are released with delete[].
struct TextDeleter {
  void operator()(char* text) const { delete[] text; }
};
using Text = std::unique_ptr<char[], TextDeleter>;

bool Read(CNorvXML& xml, const std::string& text) {
  return xml.ReadMemory(text.data(), static_cast<int>(text.size()), "UTF-8");
}

// A std::string cannot be built from a null pointer, so a null tag becomes a visible "(null)" that
// fails a comparison cleanly.
std::string Tag(const _xmlNode* node) {
  const char* tag = CNorvXML::GetNodeTag(node);
  return tag != nullptr ? tag : "(null)";
}

std::string NodeText(const _xmlNode* node) {
  Text text(CNorvXML::GetNodeText(node));
  return text ? text.get() : "(null)";
}

// What `body` writes on fd 2, captured through a temporary file.
std::string CaptureStderr(const std::function<void()>& body) {
  // Anything already buffered goes to the real stderr first, so the capture holds only what the
  // body writes.
  std::fflush(stderr);
  FILE* sink = std::tmpfile();
  EXPECT_NE(sink, nullptr);
  int saved = dup(2);
  dup2(fileno(sink), 2);
  body();
  // Must come before fd 2 is restored, or buffered output would land on the real stderr and be
  // missed.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // The duplicated descriptor shares its file offset with sink, so after the body's writes reading
  // must start over from the beginning.
  std::rewind(sink);
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), sink)) > 0) {
    out.append(buffer, n);
  }
  std::fclose(sink);
  return out;
}

TEST(NorvXmlTest, EmptyUntilADocumentIsMadeOrRead) {
  CNorvXML xml;
  EXPECT_TRUE(xml.IsDocEmpty());
  EXPECT_EQ(xml.Root(), nullptr);
  EXPECT_EQ(xml.GetCurNode(), nullptr);
  ASSERT_TRUE(xml.AddDoc());
  // A document without a root element still counts as empty.
  EXPECT_TRUE(xml.IsDocEmpty());
  ASSERT_TRUE(xml.SetRoot(xml.CreateNode("R", nullptr)));
  EXPECT_FALSE(xml.IsDocEmpty());
  xml.Initialize();
  EXPECT_TRUE(xml.IsDocEmpty());
  EXPECT_EQ(xml.GetCurNode(), nullptr);
}

TEST(NorvXmlTest, MovesVisitElementsOnly) {
  CNorvXML xml;
  ASSERT_TRUE(Read(xml,
                   "<r>lead<a>1</a> <!--c--> text <b><c/><c2/></b><?pi x?>"
                   "<d/>tail</r>"));
  _xmlNode* root = xml.Root();
  ASSERT_EQ(Tag(root), "r");
  _xmlNode* a = xml.Children(nullptr);
  ASSERT_EQ(Tag(a), "a");
  EXPECT_EQ(xml.GetCurNode(), a);
  // Null means "from the current node": Children left it on a, so Next skips the blank, the
  // comment and the text and lands on b.
  EXPECT_EQ(Tag(xml.Next(nullptr)), "b");
  EXPECT_EQ(Tag(xml.Children(nullptr)), "c");
  EXPECT_EQ(Tag(xml.Last(nullptr)), "c2");
  EXPECT_EQ(Tag(xml.Parent(nullptr)), "b");
  EXPECT_EQ(Tag(xml.Next(nullptr)), "d");
  // Past the last sibling: null, and the current node stays.
  EXPECT_EQ(xml.Next(nullptr), nullptr);
  EXPECT_EQ(Tag(xml.GetCurNode()), "d");
  EXPECT_EQ(xml.Children(nullptr), nullptr);
  EXPECT_EQ(Tag(xml.GetCurNode()), "d");
  EXPECT_EQ(Tag(xml.Last(a)), "d");
  EXPECT_EQ(Tag(xml.Last(nullptr)), "d");  // the last one is its own last
  EXPECT_EQ(xml.Parent(root), nullptr);  // the document is no element
  EXPECT_EQ(Tag(xml.GetCurNode()), "d");

  EXPECT_EQ(Tag(xml.FirstNodeByTagName("b", a)), "b");
  EXPECT_EQ(Tag(xml.GetCurNode()), "b");
  // The search runs along the siblings from the current node b, and a lies before it.
  EXPECT_EQ(xml.FirstNodeByTagName("a", nullptr), nullptr);  // only forward
  EXPECT_EQ(xml.FirstNodeByTagName("B", a), nullptr);  // names are exact
  EXPECT_EQ(Tag(xml.FirstNodeByTagName("a", a)), "a");  // itself counts
  EXPECT_EQ(NodeText(a), "1");
  // Direct text pieces are joined in order: "lead", " ", " text " and "tail"; the "1" inside a is
  // left out.
  EXPECT_EQ(NodeText(root), "lead  text tail");  // blanks of mixed content stay
}

TEST(NorvXmlTest, TextOfTextAndCdataChildrenOnly) {
  CNorvXML xml;
  ASSERT_TRUE(Read(xml, "<r><a>x<![CDATA[<y>]]>&amp;z<i>no</i></a><e/>"
                        "<s></s></r>"));
  _xmlNode* a = xml.Children(xml.Root());
  // "x", the CDATA "<y>" and the decoded "&z" are joined, while "no" belongs to the child element
  // i.
  EXPECT_EQ(NodeText(a), "x<y>&z");
  // Children left the current node on a, so these two calls reach e and then s; an element without
  // text gives null rather than an empty string.
  EXPECT_EQ(NodeText(xml.Next(nullptr)), "(null)");
  EXPECT_EQ(NodeText(xml.Next(nullptr)), "(null)");
  EXPECT_EQ(CNorvXML::GetNodeText(nullptr), nullptr);
}

TEST(NorvXmlTest, BuildSaveAndReadBack) {
  CNorvXML xml;
  ASSERT_TRUE(xml.AddDoc());
  ASSERT_TRUE(xml.SetRoot(xml.CreateNode("Root", nullptr)));
  _xmlNode* a = xml.AddChildNode(nullptr, "A", "x < y & \"z\"");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(Tag(xml.GetCurNode()), "Root");  // appending does not move
  ASSERT_NE(xml.AddChildNode(a, "Inner", "1"), nullptr);
  ASSERT_NE(xml.AddChildNode(nullptr, "Empty", ""), nullptr);
  EXPECT_EQ(xml.AddChildNode(nullptr, nullptr, "x"), nullptr);

  char* raw = nullptr;
  ASSERT_TRUE(xml.SaveXmlToFormatString("UTF-8", &raw));
  Text saved(raw);
  std::string text(saved.get());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u)
      << text;
  EXPECT_NE(text.find("\n  <A>"), std::string::npos) << text;  // indented
  EXPECT_NE(text.find("x &lt; y &amp;"), std::string::npos) << text;

  CNorvXML back;
  ASSERT_TRUE(Read(back, text));
  EXPECT_EQ(Tag(back.Root()), "Root");
  _xmlNode* backA = back.Children(nullptr);
  EXPECT_EQ(NodeText(backA), "x < y & \"z\"");
  // The current node is A here, so this steps to Inner; Parent then returns to A so that Next can
  // reach Empty.
  EXPECT_EQ(NodeText(back.Children(nullptr)), "1");
  back.Parent(nullptr);
  EXPECT_EQ(NodeText(back.Next(nullptr)), "(null)");

  raw = nullptr;
  ASSERT_TRUE(back.SaveXmlNodeToFormatString("UTF-8", backA, &raw));
  Text node(raw);
  // A holds text as well as an element, so no indentation is put inside it; added blanks would
  // change its text.
  EXPECT_EQ(std::string(node.get()),
            "<A>x &lt; y &amp; \"z\"<Inner>1</Inner></A>");
}

TEST(NorvXmlTest, BytesThatAreNoXmlCharactersAreReplaced) {
  // Input and the text expected after saving and reading back. Each offending byte turns into one
  // U+FFFD (ef bf bd), so a bad three-byte sequence gives three. The literals are split before "b"
  // because b is a hex digit and would otherwise extend the escape.
  const std::pair<const char*, const char*> cases[] = {
      {"plain \xc3\xa9 \xf0\x9f\x98\x80 \t\n", "plain \xc3\xa9 \xf0\x9f\x98\x80 \t\n"},
      {"caf\xe9!", "caf\xef\xbf\xbd!"},
      {"a\x01\x1f" "b", "a\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},               // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"end\xe2\x82", "end\xef\xbf\xbd\xef\xbf\xbd"},        // cut short
  };
  for (const auto& c : cases) {
    CNorvXML xml;
    ASSERT_TRUE(xml.AddDoc());
    ASSERT_TRUE(xml.SetRoot(xml.CreateNode("R", c.first)));
    char* raw = nullptr;
    ASSERT_TRUE(xml.SaveXmlToFormatString("UTF-8", &raw));
    Text saved(raw);
    CNorvXML back;
    ASSERT_TRUE(Read(back, saved.get())) << saved.get();
    EXPECT_EQ(NodeText(back.Root()), c.second);
  }
}

TEST(NorvXmlTest, RefusesTextThatIsNoDocument) {
  CNorvXML xml;
  // Loads a valid document first, so the emptiness check after the first bad text shows that a
  // failed read also drops the earlier content.
  ASSERT_TRUE(Read(xml, "<r/>"));
  const char* bad[] = {"", "not xml", "<r>", "<r></s>", "<a/><b/>"};
  for (const char* text : bad) {
    EXPECT_FALSE(xml.ReadMemory(text, static_cast<int>(std::strlen(text)),
                                nullptr))
        << text;
    EXPECT_TRUE(xml.IsDocEmpty()) << text;
  }
  EXPECT_FALSE(xml.ReadMemory(nullptr, 4, nullptr));
}

TEST(NorvXmlTest, CopyFromAnotherDocumentSurvivesIt) {
  CNorvXML target;
  ASSERT_TRUE(Read(target, "<Configuration><Keep/><Old>o</Old><After/>"
                           "</Configuration>"));
  // The search covers siblings, so it starts at the root's first child, Keep, and moves forward to
  // Old.
  _xmlNode* old = target.FirstNodeByTagName("Old", target.Children(nullptr));
  ASSERT_NE(old, nullptr);
  {
    CNorvXML* scratch = CNorvXML::CreateInstance();
    ASSERT_TRUE(Read(*scratch, "<New a=\"1\"><Child>c</Child></New>"));
    _xmlNode* copy = scratch->CopyNode(scratch->Root());
    ASSERT_NE(copy, nullptr);
    // The copy is detached: freeing its document's tree leaves it alone.
    CNorvXML::FreeInstance(scratch);
    ASSERT_TRUE(target.AddPrevNode(old, copy));
  }
  // Puts the current node on the one about to be deleted; DeleteNode has to move it to the parent,
  // or it would point at freed memory.
  target.SetCurNode(old);
  ASSERT_TRUE(target.DeleteNode(old));
  EXPECT_EQ(Tag(target.GetCurNode()), "Configuration");

  char* raw = nullptr;
  ASSERT_TRUE(target.SaveXmlNodeToFormatString("UTF-8", target.Root(), &raw));
  Text saved(raw);
  std::string text(saved.get());
  // Dropping blanks and newlines makes the comparison independent of indentation; it also turns
  // "New a" into "Newa" in the expected text.
  std::string flat;
  for (char c : text) {
    if (c != '\n' && c != ' ') flat.push_back(c);
  }
  EXPECT_EQ(flat,
            "<Configuration><Keep/><Newa=\"1\"><Child>c</Child></New><After/>"
            "</Configuration>")
      << text;
}

TEST(NorvXmlTest, DeleteAndReplaceRoot) {
  CNorvXML xml;
  ASSERT_TRUE(Read(xml, "<r><a><b/></a></r>"));
  _xmlNode* a = xml.Children(xml.Root());
  // Leaves the current node on b, inside the subtree that is deleted next.
  _xmlNode* b = xml.Children(a);
  ASSERT_NE(b, nullptr);
  // A current node inside the removed subtree moves to its parent.
  EXPECT_TRUE(xml.DeleteNode(a));
  EXPECT_EQ(Tag(xml.GetCurNode()), "r");
  EXPECT_FALSE(xml.DeleteNode(nullptr));
  EXPECT_FALSE(xml.AddPrevNode(xml.Root(), nullptr));

  ASSERT_TRUE(Read(xml, "<r><keep>k</keep></r>"));
  _xmlNode* keep = xml.Children(xml.Root());
  // The new root has to be detached before the old tree is freed, or it would be freed along with
  // its former parent.
  ASSERT_TRUE(xml.SetRoot(keep));  // a node of the old root
  EXPECT_EQ(Tag(xml.Root()), "keep");
  EXPECT_EQ(NodeText(xml.Root()), "k");
}

TEST(NorvXmlTest, EntitiesAreNeverExpandedAndNothingIsPrinted) {
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM "
      "\"file:///etc/passwd\"><!ENTITY n SYSTEM "
      "\"http://192.0.2.1/x\">]><r><a>&x;</a><b>&n;</b></r>";
  // Each level refers ten times to the one below: lol1 is 10 copies of "lol", lol2 is 100, and
  // lol9 would be 10^9 copies, about 3 GB of text.
  std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
      "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  for (int i = 2; i <= 9; ++i) {
    bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&lol" + std::to_string(i - 1) + ";";
    bomb += "\">";
  }
  bomb += "]><lolz><v>&lol9;</v></lolz>";
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<n>";
  for (int i = 0; i < 300; ++i) deep += "</n>";

  auto check = [&] {
    CNorvXML xml;
    // Refusing the document is as acceptable as reading it; only a document that was read is
    // checked for leaked file content.
    if (Read(xml, external)) {
      _xmlNode* a = xml.Children(xml.Root());
      std::string text = NodeText(a) + NodeText(xml.Next(nullptr));
      EXPECT_EQ(text.find("root:"), std::string::npos);
      char* raw = nullptr;
      ASSERT_TRUE(xml.SaveXmlToFormatString("UTF-8", &raw));
      Text saved(raw);
      EXPECT_EQ(std::string(saved.get()).find("root:"), std::string::npos);
    }
    if (Read(xml, bomb)) {
      EXPECT_LT(NodeText(xml.Children(xml.Root())).size(), 100u);
      char* raw = nullptr;
      ASSERT_TRUE(xml.SaveXmlToFormatString("UTF-8", &raw));
      Text saved(raw);
      // The input is under 1000 characters, so this limit leaves room for declarations and
      // unexpanded references but not for an expansion.
      EXPECT_LT(std::strlen(saved.get()), 10000u);
    }
    if (Read(xml, deep)) {
      char* raw = nullptr;
      EXPECT_TRUE(xml.SaveXmlToFormatString("UTF-8", &raw));
      delete[] raw;
    }
    EXPECT_FALSE(Read(xml, "<broken><"));
    EXPECT_FALSE(Read(xml, "<a>&undefined;</a>"));
    // Without silent handlers, libxml2 reports this one on stderr.
    ASSERT_TRUE(Read(xml, "<r>x</r>"));
    // Starts as null so the check after the failed save can show that no string was handed out.
    char* raw = nullptr;
    EXPECT_FALSE(xml.SaveXmlToFormatString("no-such-encoding", &raw));
    EXPECT_EQ(raw, nullptr);
    EXPECT_FALSE(
        xml.SaveXmlNodeToFormatString("no-such-encoding", xml.Root(), &raw));
  };
  EXPECT_EQ(CaptureStderr(check), "");
  // The error handlers are per thread: a fresh thread is silent as well.
  EXPECT_EQ(CaptureStderr([&] { std::thread(check).join(); }), "");
}

}  // namespace
