// Property list verdicts: XML and binary lists judged as python3's plistlib judges them, the
// old-style format by a table, and lists built to exhaust a parser refused within limits.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "PropertyListCheck.h"
#include "Subprocess.h"
#include "TempDir.h"

namespace {

PropertyListVerdict Check(const std::string& bytes) {
  return CheckPropertyListBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Writes lists with plistlib (and damaged copies of them), then prints plistlib's verdict
// on each file: "name 1" when it loads, "name 0" when it does not.
constexpr char kOracleScript[] = R"PY(
import plistlib, sys, os, datetime
d = sys.argv[1]
sample = {"CFBundleName": "Brindlewick", "n": 42, "neg": -7, "big": 2**62, "f": 1.5, "t": True,
          "data": b"\x00\x01\xff", "list": [1, "two", [3, [4]]], "when": datetime.datetime(2020, 1, 2, 3, 4, 5),
          "nested": {"a": {"b": {"c": []}}}, "u": "caf\u00e9 \u2603"}
files = {}
for fmt, tag in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "bin")):
    good = plistlib.dumps(sample, fmt=fmt)
    files[tag + "-good"] = good
    files[tag + "-empty-dict"] = plistlib.dumps({}, fmt=fmt)
    files[tag + "-array-top"] = plistlib.dumps([1, 2, 3], fmt=fmt)
    files[tag + "-deep"] = plistlib.dumps(eval("[" * 60 + "]" * 60), fmt=fmt)
    files[tag + "-cut-half"] = good[: len(good) // 2]
    files[tag + "-cut-end"] = good[:-1]
files["xml-bad-tag"] = files["xml-good"].replace(b"<integer>42</integer>", b"<integr>42</integer>")
files["xml-key-missing"] = files["xml-good"].replace(b"<key>n</key>", b"")
files["xml-unclosed-dict"] = files["xml-good"].replace(b"</dict>\n</plist>", b"</plist>")
b = bytearray(files["bin-good"])
b[-8:] = (len(b) + 100).to_bytes(8, "big")  # offset table beyond the file
files["bin-table-beyond"] = bytes(b)
b = bytearray(files["bin-good"])
b[-24:-16] = (10**6).to_bytes(8, "big")  # more objects than the table holds
files["bin-count-huge"] = bytes(b)
b = bytearray(files["bin-good"])
b[-16:-8] = (10**6).to_bytes(8, "big")  # top object out of range
files["bin-top-out"] = bytes(b)
for name, data in files.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
    try:
        plistlib.loads(data)
        ok = 1
    except Exception:
        ok = 0
    print(name, ok)
)PY";

TEST(PropertyListCheck, XMLAndBinaryVerdictsEqualPlistlib) {
  bwtest::TempDir dir;
  auto result = bwtest::RunCommand({"python3", "-c", kOracleScript, dir.Path()});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  std::istringstream lines(result.out);
  std::string name;
  int expected = 0;
  int compared = 0;
  while (lines >> name >> expected) {
    SCOPED_TRACE(name);
    PropertyListVerdict v = Check(bwtest::ReadFileBytes(dir / name));
    EXPECT_EQ(v.valid, expected == 1);
    if (!v.valid) {
      EXPECT_EQ(v.status, 9400);
    }
    ++compared;
  }
  EXPECT_GT(compared, 10);
}

TEST(PropertyListCheck, OldStyleTable) {
  struct Row {
    const char* what;
    const char* text;
    bool valid;
    const char* messagePart;
  } rows[] = {
      {"dictionary", "{ a = b; }", true, ""},
      {"nested with quoted strings, data and comments",
       "// top\n{ \"key one\" = ( 1, \"two\", <0fA1 b2>, { x = y; } ); /* c */ k2 = 'v'; }", true, ""},
      {"array with trailing comma", "( a, b, )", true, ""},
      {"strings-file form", "\"hello\" = \"bonjour\";\n\"bye\" = \"au revoir\";\n", true, ""},
      {"escapes", "{ s = \"a\\\"b\\n\\U00e9\\101\"; }", true, ""},
      {"bare string", "justAString", true, ""},
      {"missing semicolon", "{ a = b }", false, "Missing ';'"},
      {"missing equals", "{ a b; }", false, "Missing '='"},
      {"unterminated dictionary", "{ a = b;", false, "Missing '}'"},
      {"unterminated data", "{ d = <0011", false, "terminating '>'"},
      {"bad data byte", "{ d = <00g1>; }", false, "Malformed data"},
      {"odd hex digits", "<abc>", false, "Odd number"},
      {"unterminated string", "{ a = \"b; }", false, "Unterminated quoted string"},
      {"unterminated comment", "{ a = b; } /* no end", false, "comment"},
      {"junk after the list", "( a ) )", false, "line 1"},
      {"error line is counted", "{\n a = b;\n c = ;\n}", false, "at line 3"},
      {"empty", "", false, "end of file"},
      {"nested past the limit", nullptr, false, "limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string text = row.text ? row.text : std::string(600, '(') + std::string(600, ')');
    PropertyListVerdict v = Check(text);
    EXPECT_EQ(v.valid, row.valid) << v.message;
    if (!row.valid) {
      EXPECT_EQ(v.status, 9400);
      EXPECT_NE(v.message.find("Old-style plist parser error"), std::string::npos) << v.message;
      EXPECT_NE(v.message.find(row.messagePart), std::string::npos) << v.message;
    }
  }
}

// A binary list of levels arrays, each holding `fan` references to the next, the last a
// string: a few hundred bytes that a parser expanding shared references turns into
// fan^levels objects.
std::string BinaryBomb(int levels, int fan) {
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (int i = 0; i < levels; ++i) {
    offsets.push_back(out.size());
    out += char(0xAF);  // array, count follows
    out += char(0x10);
    out += char(fan);
    for (int k = 0; k < fan; ++k) out += char(i + 1);
  }
  offsets.push_back(out.size());
  out += char(0x54);
  out += "boom";
  const uint64_t table = out.size();
  for (uint64_t o : offsets) {
    out += char(o >> 8);
    out += char(o & 0xFF);
  }
  std::string trailer(32, '\0');
  trailer[6] = 2;
  trailer[7] = 1;
  trailer[15] = char(offsets.size());
  trailer[23] = 0;
  for (int i = 0; i < 8; ++i) trailer[24 + i] = char(table >> (8 * (7 - i)));
  return out + trailer;
}

TEST(PropertyListCheck, ListsBeyondTheLimitsAreRefusedQuicklyWithTheLimitNamed) {
  struct Row {
    const char* what;
    std::string bytes;
    bool valid;
    const char* messagePart;
  } rows[] = {
      {"small shared list within the limits", BinaryBomb(3, 4), true, ""},
      {"bomb 12 levels deep, fan 16", BinaryBomb(12, 16), false, "limit"},
      {"self reference", [] {
         std::string b = BinaryBomb(2, 2);
         // Make the second array refer to the first.
         b[8 + 3 + 2 + 3] = 0;
         return b;
       }(), false, "refers to itself"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto start = std::chrono::steady_clock::now();
    PropertyListVerdict v = Check(row.bytes);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(v.valid, row.valid) << v.message;
    EXPECT_NE(v.message.find(row.messagePart), std::string::npos) << v.message;
    EXPECT_LT(seconds, 2.0);
  }
  // A list larger than the size limit is judged by its size alone, never read.
  PropertyListVerdict big = CheckPropertyListBytes(nullptr, size_t(1) << 30);
  EXPECT_FALSE(big.valid);
  EXPECT_EQ(big.status, 9400);
  EXPECT_NE(big.message.find("limit"), std::string::npos);
}

// n nested arrays around a string, in the old-style form and in XML (decorated: comments,
// CDATA and processing instructions full of tags that are none).
std::string OldStyleNested(size_t n) { return std::string(n, '(') + "x" + std::string(n, ')'); }
std::string XMLNested(size_t n, bool decorated) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">";
  for (size_t i = 0; i < n; ++i) {
    out += "<array>";
    if (decorated && i % 2 == 0) out += "<!-- <array><array> --><?note <array>?>";
  }
  out += decorated ? "<string><![CDATA[<array><array>]]></string>" : "<string>x</string>";
  for (size_t i = 0; i < n; ++i) out += "</array>";
  return out + "</plist>\n";
}

// Nesting is bounded alike in every form, in XML before the parser sees the list: a list of
// 200,000 nested arrays (3 MB) is refused, not handed to a parser that recurses through it.
TEST(PropertyListCheck, NestingIsBoundedAlikeInEveryForm) {
  struct Row {
    const char* what;
    std::string bytes;
    bool valid;
  } rows[] = {
      {"old-style, 511 containers", OldStyleNested(511), true},
      {"old-style, 512 containers", OldStyleNested(512), false},
      {"XML, 511 containers", XMLNested(511, false), true},
      {"XML, 512 containers", XMLNested(512, false), false},
      {"XML, 511 containers among tags that are none", XMLNested(511, true), true},
      {"XML, 512 containers among tags that are none", XMLNested(512, true), false},
      {"XML, the innermost of 512 self-closing", [] {
         std::string b = XMLNested(511, false);
         b.replace(b.find("<string>x</string>"), 18, "<array/>");
         return b;
       }(), true},
      {"XML, 200,000 containers", XMLNested(200000, false), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const PropertyListVerdict v = Check(row.bytes);
    EXPECT_EQ(v.valid, row.valid) << v.message;
    if (!row.valid) {
      EXPECT_EQ(v.status, 9400);
      EXPECT_NE(v.message.find("Nested deeper than the limit of 512 levels"), std::string::npos) << v.message;
    }
  }
  // Tags inside quoted attribute values and a document type's internal subset open nothing.
  std::string quoted = "<plist a=\"<array> >\" b='<array>'>";
  for (int i = 0; i < 512; ++i) quoted += "<array x=\"<array>\">";
  std::string message;
  EXPECT_TRUE(MeasureXMLNesting(reinterpret_cast<const uint8_t*>(quoted.data()), quoted.size(), &message)) << message;
  const std::string subset = "<!DOCTYPE p [ <!ENTITY e \"<array>\"> <!-- > --> ]>" + quoted + "<array>";
  EXPECT_FALSE(MeasureXMLNesting(reinterpret_cast<const uint8_t*>(subset.data()), subset.size(), &message));
  const std::string hidden = "<!DOCTYPE p [ <!ENTITY e \"<array>\"> <!-- > --> ]>" + quoted + "<array/>";
  EXPECT_TRUE(MeasureXMLNesting(reinterpret_cast<const uint8_t*>(hidden.data()), hidden.size(), &message));
}

TEST(PropertyListCheck, AUIDObjectMakesAListInvalid) {
  // {"$top": UID(1)} as plistlib writes it in binary form, and in XML as the CF$UID form.
  bwtest::TempDir dir;
  auto r = bwtest::RunCommand({"python3", "-c",
                               "import plistlib,sys\n"
                               "open(sys.argv[1]+'/u.bin','wb').write(plistlib.dumps({'$top': plistlib.UID(1)}, "
                               "fmt=plistlib.FMT_BINARY))\n",
                               dir.Path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Check(bwtest::ReadFileBytes(dir / "u.bin")).valid);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>$top</key>"
      "<dict><key>CF$UID</key><integer>1</integer></dict></dict></plist>\n";
  EXPECT_FALSE(Check(xml).valid);
}

}  // namespace
