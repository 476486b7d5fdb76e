// The rich-text reader and writer of the report's item templates.
#include "RichText.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

namespace {

// Characters 0x80-0x9F of the Windows Latin-1 code page the escaped bytes are read in; the
// rest of the page is Latin-1 itself.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Outside 0x80-0x9F a byte equals its Unicode value, so only that range goes through the table:
// 0x93 is entry 19, U+201C, while 0xE9 stays U+00E9.
QChar FromCp1252(uint8_t byte) {
  if (byte >= 0x80 && byte < 0xA0) return QChar(kCp1252High[byte - 0x80]);
  return QChar(char16_t(byte));
}

// Where the characters of a group go. Nested groups inherit it, and it ends with the brace that
// closes the group, when the saved state comes back.
enum class Destination { kText, kFontTable, kColorTable, kSkip };

// The defaults are what \plain restores: 24 half points are 12 points, font -1 matches no table
// entry, and colour 0 leaves the foreground unset. Equality decides whether the next character can
// join the pending run.
struct CharState {
  int font = -1;
  int halfPoints = 24;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  int color = 0;
  bool operator==(const CharState&) const = default;
};

// What an opening brace saves and a closing one restores. Whatever must outlast a group, such as
// the tables, the pending text and the skip count, lives in the Reader instead.
struct GroupState {
  CharState chars;
  Qt::Alignment alignment = Qt::AlignLeft;
  int unicodeSkip = 1;
  Destination destination = Destination::kText;
};

// Reads the bytes in one pass. Run() handles braces and sends the rest to ControlWord() or Text();
// Text() gathers characters of equal format, and Flush() puts them into the document as one run.
// The bytes are held by reference and must outlive the reader.
class Reader {
 public:
  Reader(const QByteArray& rtf, QTextDocument* document) : mIn(rtf), mCursor(document) {}

  bool Run(QString* why) {
    if (!mIn.startsWith("{\\rtf")) return Fail(why, QStringLiteral("the file is not rich text"));
    std::vector<GroupState> stack;
    GroupState state;
    bool closed = false;
    while (mPos < mIn.size() && !closed) {
      const char c = mIn[mPos++];
      if (c == '{') {
        // Tested before the push, so the stack never holds more than the limit: with 64, the 65th
        // open brace is refused.
        if (int(stack.size()) >= kMaxRichTextDepth) return Fail(why, QStringLiteral("its groups nest too deep"));
        stack.push_back(state);
      } else if (c == '}') {
        // The last font name may lack its semicolon. It has to be stored before the outer state
        // returns, because the destination is lost then; after a semicolon the name is already
        // empty and nothing is added.
        if (state.destination == Destination::kFontTable) EndFontName();
        if (stack.empty()) return Fail(why, QStringLiteral("a group closes that never opened"));
        state = stack.back();
        stack.pop_back();
        // The outermost group ends the reading, so bytes after it are ignored.
        if (stack.empty()) closed = true;
      } else if (c == '\\') {
        ControlWord(&state);
      } else if (c == '\r' || c == '\n') {
        // Bare line ends only lay out the source; a paragraph needs \par or a backslash before the
        // line end.
        continue;
      } else {
        // The raw byte goes along so that a plain ';' can end a table entry, while an escaped one,
        // passed as 0, cannot. The cast to uint8_t keeps high bytes from turning negative.
        Text(&state, QChar(char16_t(uint8_t(c))), uint8_t(c));
      }
    }
    if (!closed) return Fail(why, QStringLiteral("the file ends before its groups close"));
    Flush();
    // Text after the last \par has had no Paragraph() call, so its alignment is still to be set.
    if (mBlockHasText) ApplyAlignment();
    return true;
  }

 private:
  static bool Fail(QString* why, const QString& text) {
    if (why) *why = text;
    return false;
  }

  void ControlWord(GroupState* state) {
    if (mPos >= mIn.size()) return;
    const char first = mIn[mPos];
    if (!std::isalpha(uint8_t(first))) {
      ++mPos;
      switch (first) {
        case '\'': {
          if (mPos + 2 > mIn.size()) return;
          bool ok = false;
          // Two hex digits, as in \'e9. If they are not hex, both are consumed and nothing is
          // shown.
          const uint32_t byte = mIn.mid(mPos, 2).toUInt(&ok, 16);
          mPos += 2;
          if (ok) Text(state, FromCp1252(uint8_t(byte)), 0);
          return;
        }
        case '\\':
        case '{':
        case '}': Text(state, QChar(char16_t(first)), 0); return;
        case '~': Text(state, QChar(char16_t(0x00A0)), 0); return;
        case '_': Text(state, QChar(char16_t(0x2011)), 0); return;
        // Everything up to the end of this group is passed over, nested groups included, since
        // they inherit the destination.
        case '*': state->destination = Destination::kSkip; return;
        // With a CR LF pair the CR makes the paragraph and Run() drops the LF, so the pair counts
        // once.
        case '\r':
        case '\n': Paragraph(*state); return;
        default: return;  // optional hyphen and other symbols: nothing shown
      }
    }
    const qsizetype start = mPos;
    while (mPos < mIn.size() && mPos - start < 32 && std::isalpha(uint8_t(mIn[mPos]))) ++mPos;
    const QByteArray word = mIn.mid(start, mPos - start);
    // Skip whatever is left of an overlong word.
    while (mPos < mIn.size() && std::isalpha(uint8_t(mIn[mPos]))) ++mPos;
    bool hasParam = false;
    bool negative = false;
    int64_t param = 0;
    if (mPos < mIn.size() && mIn[mPos] == '-') {
      negative = true;
      ++mPos;
    }
    int digits = 0;
    while (mPos < mIn.size() && std::isdigit(uint8_t(mIn[mPos]))) {
      // Digits after the tenth are consumed but not added, so param stays below 10^10 and cannot
      // overflow 64 bits before it is clamped to the int range.
      if (digits++ < 10) param = param * 10 + (mIn[mPos] - '0');
      hasParam = true;
      ++mPos;
    }
    if (negative) param = -param;
    param = std::clamp<int64_t>(param, INT32_MIN, INT32_MAX);
    // One space belongs to the control word and is eaten; a second one is text.
    if (mPos < mIn.size() && mIn[mPos] == ' ') ++mPos;
    Apply(state, word, hasParam, int(param));
  }

  void Apply(GroupState* state, const QByteArray& word, bool hasParam, int param) {
    CharState& c = state->chars;
    // A switch is on without a number or with one other than 0: \b and \b1 start bold, \b0 ends
    // it.
    const bool on = !hasParam || param != 0;
    if (state->destination == Destination::kSkip) {
      // Binary data must be jumped even in a skipped group, because its bytes may look like braces
      // and upset the nesting. The jump stops at the end of the input.
      if (word == "bin" && hasParam && param > 0) mPos += std::min<qsizetype>(param, mIn.size() - mPos);
      return;
    }
    if (state->destination == Destination::kFontTable) {
      if (word == "f" && hasParam) mFontIndex = param;
      return;
    }
    if (state->destination == Destination::kColorTable) {
      const int value = std::clamp(param, 0, 255);
      if (word == "red" || word == "green" || word == "blue") mColorSeen = true;
      if (word == "red") mColor.setRed(value);
      else if (word == "green") mColor.setGreen(value);
      else if (word == "blue") mColor.setBlue(value);
      return;
    }
    // Groups whose content is not body text. Without this list, style names or the hex digits of a
    // picture would appear in the document.
    static const char* const kSkipped[] = {
        "info", "stylesheet", "pict", "object", "fldinst", "header", "headerl", "headerr", "headerf", "footer",
        "footerl", "footerr", "footerf", "footnote", "listtable", "listoverridetable", "themedata",
        "colorschememapping", "latentstyles", "datastore", "xmlnstbl", "generator", "expandedcolortbl", "rsidtbl"};
    for (const char* skipped : kSkipped)
      if (word == skipped) {
        state->destination = Destination::kSkip;
        return;
      }
    if (word == "fonttbl") {
      state->destination = Destination::kFontTable;
      mFontIndex = -1;
      mFontName.clear();
    } else if (word == "colortbl") {
      state->destination = Destination::kColorTable;
      mColor = QColor(0, 0, 0);
      mColorSeen = false;
    } else if (word == "f") {
      c.font = param;
    } else if (word == "fs") {
      // Keeps sizes between 1 and 1000 points; \fs without a number means 12 points.
      c.halfPoints = hasParam ? std::clamp(param, 2, 2000) : 24;
    } else if (word == "b") {
      c.bold = on;
    } else if (word == "i") {
      c.italic = on;
    } else if (word == "ul") {
      c.underline = on;
    } else if (word == "ulnone") {
      c.underline = false;
    } else if (word == "cf") {
      c.color = param;
    } else if (word == "plain") {
      // Resets the characters only and leaves the alignment alone; \pard does the reverse.
      c = CharState{};
    } else if (word == "pard") {
      state->alignment = Qt::AlignLeft;
    } else if (word == "ql") {
      state->alignment = Qt::AlignLeft;
    } else if (word == "qc") {
      state->alignment = Qt::AlignHCenter;
    } else if (word == "qr") {
      state->alignment = Qt::AlignRight;
    } else if (word == "qj") {
      state->alignment = Qt::AlignJustify;
    } else if (word == "par") {
      Paragraph(*state);
    } else if (word == "line") {
      // Breaks the line inside the same block, so both lines share one paragraph's alignment.
      Text(state, QChar(QChar::LineSeparator), 0);
    } else if (word == "tab") {
      Text(state, QChar(u'\t'), 0);
    } else if (word == "uc") {
      state->unicodeSkip = std::clamp(param, 0, 8);
    } else if (word == "u" && hasParam) {
      Text(state, QChar(char16_t(uint16_t(param < 0 ? param + 65536 : param))), 0);
      mSkip = state->unicodeSkip;
    } else if (word == "bin" && hasParam && param > 0) {
      mPos += std::min<qsizetype>(param, mIn.size() - mPos);
    } else if (word == "emdash") {
      Text(state, QChar(char16_t(0x2014)), 0);
    } else if (word == "endash") {
      Text(state, QChar(char16_t(0x2013)), 0);
    } else if (word == "bullet") {
      Text(state, QChar(char16_t(0x2022)), 0);
    } else if (word == "lquote") {
      Text(state, QChar(char16_t(0x2018)), 0);
    } else if (word == "rquote") {
      Text(state, QChar(char16_t(0x2019)), 0);
    } else if (word == "ldblquote") {
      Text(state, QChar(char16_t(0x201C)), 0);
    } else if (word == "rdblquote") {
      Text(state, QChar(char16_t(0x201D)), 0);
    }
  }

  // One character of the current destination; byte is the raw byte for plain characters (0
  // for escapes), which the font and colour tables read.
  void Text(GroupState* state, QChar ch, uint8_t byte) {
    if (state->destination == Destination::kSkip) return;
    if (mSkip > 0 && state->destination == Destination::kText) {
      // The stand-in characters after a Unicode escape.
      --mSkip;
      return;
    }
    if (state->destination == Destination::kFontTable) {
      if (byte == ';') EndFontName();
      else if (mFontName.size() < 256) mFontName += ch;
      return;
    }
    if (state->destination == Destination::kColorTable) {
      // In ";\red255\green0\blue0;" the first semicolon stores entry 0 without a colour and the
      // second stores red as entry 1, which \cf1 then picks.
      if (byte == ';') {
        // An entry without components is the automatic colour.
        if (mColors.size() < 4096) mColors.push_back(mColorSeen ? mColor : QColor());
        mColor = QColor(0, 0, 0);
        mColorSeen = false;
      }
      return;
    }
    // The pending run must go out before mPendingChars changes, because Flush() formats it with
    // those values.
    if (!mPending.isEmpty() && !(state->chars == mPendingChars)) Flush();
    mPendingChars = state->chars;
    mAlignment = state->alignment;
    mPending += ch;
    mBlockHasText = true;
  }

  // Stores the gathered name under the latest \f number. The first name for a number stays, and
  // names without a number or without text are dropped.
  void EndFontName() {
    const QString name = mFontName.trimmed();
    if (mFontIndex >= 0 && !name.isEmpty() && !mFonts.contains(mFontIndex) && mFonts.size() < 4096)
      mFonts.insert(mFontIndex, name);
    mFontName.clear();
  }

  // Turns the pending text into one formatted run. Font and colour numbers are looked up here, so
  // the tables must come before the text that uses them. Dividing by 2.0 keeps half sizes: 25 half
  // points are 12.5.
  void Flush() {
    if (mPending.isEmpty()) return;
    QTextCharFormat format;
    const CharState& c = mPendingChars;
    const auto font = mFonts.constFind(c.font);
    if (font != mFonts.constEnd()) format.setFontFamilies({*font});
    format.setFontPointSize(c.halfPoints / 2.0);
    format.setFontWeight(c.bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(c.italic);
    format.setFontUnderline(c.underline);
    // Entry 0, an automatic colour or a number outside the table sets no foreground, so the text
    // takes the default colour of whatever shows it.
    if (c.color > 0 && c.color < mColors.size() && mColors[c.color].isValid()) format.setForeground(mColors[c.color]);
    mCursor.insertText(mPending, format);
    mPending.clear();
  }

  void ApplyAlignment() {
    QTextBlockFormat block = mCursor.blockFormat();
    block.setAlignment(mAlignment);
    mCursor.setBlockFormat(block);
  }

  // The order matters: the pending text and the alignment belong to the block the cursor is in, so
  // both must be settled before insertBlock() moves on. A new block takes over the format of the
  // previous one, which is why left alignment is set explicitly too.
  void Paragraph(const GroupState& state) {
    if (state.destination != Destination::kText) return;
    Flush();
    mAlignment = state.alignment;
    ApplyAlignment();
    mCursor.insertBlock();
    mBlockHasText = false;
  }

  const QByteArray& mIn;
  qsizetype mPos = 0;
  QTextCursor mCursor;
  QHash<int, QString> mFonts;
  int mFontIndex = -1;
  QString mFontName;
  QList<QColor> mColors;
  QColor mColor;
  bool mColorSeen = false;
  QString mPending;
  CharState mPendingChars;
  int mSkip = 0;
  bool mBlockHasText = false;
  Qt::Alignment mAlignment = Qt::AlignLeft;
};

// Control characters other than the tab, and the object placeholder, fall through all branches and
// are left out. The space after a word such as \tab ends it, so that following letters do not join
// it, and the reader eats it again.
void WriteEscaped(const QString& text, QByteArray* out) {
  for (const QChar ch : text) {
    const char16_t u = ch.unicode();
    if (u == '\\' || u == '{' || u == '}') {
      out->append('\\').append(char(u));
    } else if (u == '\t') {
      out->append("\\tab ");
    } else if (u == QChar::LineSeparator || u == QChar::ParagraphSeparator) {
      out->append("\\line ");
    } else if (u == 0x00A0) {
      out->append("\\~");
    } else if (u >= 0x20 && u < 0x80) {
      out->append(char(u));
    } else if (u >= 0x80 && u != QChar::ObjectReplacementCharacter) {
      out->append("\\u").append(QByteArray::number(int(int16_t(u)))).append('?');
    }
  }
}

}  // namespace

std::unique_ptr<QTextDocument> ReadRichText(const QByteArray& rtf, QString* why) {
  if (rtf.size() > kMaxRichTextBytes) {
    if (why) *why = QStringLiteral("the file is longer than %1 bytes").arg(kMaxRichTextBytes);
    return nullptr;
  }
  auto document = std::make_unique<QTextDocument>();
  document->setUndoRedoEnabled(false);
  Reader reader(rtf, document.get());
  if (!reader.Run(why)) return nullptr;
  return document;
}

// The body is built first, because only its runs tell which fonts and colours the tables need; the
// header and tables are then put before it. Numbers are given in order of first use.
QByteArray WriteRichText(const QTextDocument& document) {
  QList<QString> fonts;
  QList<QColor> colors;
  QByteArray body;
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    // Paragraph settings carry over in rich text, so each block starts from a reset.
    body.append("\\pard");
    switch (block.blockFormat().alignment() & Qt::AlignHorizontal_Mask) {
      case Qt::AlignHCenter: body.append("\\qc"); break;
      case Qt::AlignRight: body.append("\\qr"); break;
      case Qt::AlignJustify: body.append("\\qj"); break;
      default: body.append("\\ql"); break;
    }
    body.append(' ');
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      const QTextCharFormat format = fragment.charFormat();
      const QStringList families = format.fontFamilies().toStringList();
      // A run without a family of its own is written in the templates' usual one.
      const QString family =
          families.isEmpty() || families.front().isEmpty() ? QStringLiteral("Helvetica") : families.front();
      int font = int(fonts.indexOf(family));
      if (font < 0) {
        font = int(fonts.size());
        fonts.push_back(family);
      }
      const double points = format.fontPointSize() > 0 ? format.fontPointSize() : 12.0;
      // Each run gets a group of its own, so its format ends at the closing brace and only the
      // properties that are on need a word.
      body.append("{\\f").append(QByteArray::number(font));
      // Rounds to the nearest half point: 10.5 points become 21, and 12.25 become 25.
      body.append("\\fs").append(QByteArray::number(int(points * 2 + 0.5)));
      if (format.fontWeight() >= QFont::Bold) body.append("\\b");
      if (format.fontItalic()) body.append("\\i");
      if (format.fontUnderline()) body.append("\\ul");
      if (format.hasProperty(QTextFormat::ForegroundBrush)) {
        const QColor color = format.foreground().color();
        int index = int(colors.indexOf(color));
        if (index < 0) {
          index = int(colors.size());
          colors.push_back(color);
        }
        // Shifted by one because entry 0 of the written table is the automatic colour.
        body.append("\\cf").append(QByteArray::number(index + 1));
      }
      body.append(' ');
      WriteEscaped(fragment.text(), &body);
      body.append('}');
    }
    // Only between blocks: a \par after the last one would read back as an extra empty paragraph.
    if (block.next().isValid()) body.append("\\par\n");
  }
  QByteArray out("{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1\n{\\fonttbl");
  for (qsizetype i = 0; i < fonts.size(); ++i) {
    out.append("{\\f").append(QByteArray::number(i)).append("\\fnil ");
    WriteEscaped(fonts[i], &out);
    out.append(";}");
  }
  // The lone semicolon is the empty entry 0.
  out.append("}\n{\\colortbl;");
  for (const QColor& color : colors)
    out.append("\\red").append(QByteArray::number(color.red()))
        .append("\\green").append(QByteArray::number(color.green()))
        .append("\\blue").append(QByteArray::number(color.blue())).append(';');
  out.append("}\n");
  out.append(body);
  out.append("}\n");
  return out;
}
