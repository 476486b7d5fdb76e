// Foundation and widget additions.
#include "common/FoundationAdditions.h"

#include <QComboBox>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

QString FormattedStringWithLongLong(int64_t value) { return QLocale().toString(static_cast<qlonglong>(value)); }

QString FormattedStringWithUnsignedLongLong(uint64_t value) {
  return QLocale().toString(static_cast<qulonglong>(value));
}

// Picks the largest unit that fits and divides once: 1536 bytes with base1000 0 give "1.50 KiB",
// and with base1000 1 "1.54 KB". Sizes beyond the last unit stay in TB or TiB with a larger
// number.
QString CreateFormattedByteString(uint64_t bytes, int32_t base1000, bool useSISymbols) {
  const long double k = base1000 != 0 ? 1000.0L : 1024.0L;
  const bool si = base1000 == 1 || useSISymbols;
  const char* symbols[] = {si ? "KB" : "KiB", si ? "MB" : "MiB", si ? "GB" : "GiB", si ? "TB" : "TiB"};
  long double units[4] = {k, k * k, k * k * k, k * k * k * k};
  // Below one kilo unit the count is exact and printed without decimals. The loop below can
  // therefore rely on bytes reaching at least units[0].
  if (static_cast<long double>(bytes) < units[0]) return QStringLiteral("%1 B").arg(bytes);
  int chosen = 0;
  for (int i = 3; i >= 0; --i) {
    if (static_cast<long double>(bytes) >= units[i]) {
      chosen = i;
      break;
    }
  }
  double value = static_cast<double>(static_cast<long double>(bytes) / units[chosen]);
  return QStringLiteral("%1 %2").arg(value, 0, 'f', 2).arg(QLatin1String(symbols[chosen]));
}

QString CreateFormattedByteString(uint64_t bytes, int32_t base1000) {
  return CreateFormattedByteString(bytes, base1000, false);
}

QString CreateFormattedByteString(uint64_t bytes) { return CreateFormattedByteString(bytes, 1, false); }

QString StringByTrimmingNonDigits(const QString& text) {
  QString digits;
  for (QChar c : text) {
    // Only ASCII digits pass; QChar::isDigit would also let through the digits of other scripts.
    if (c >= u'0' && c <= u'9') digits += c;
  }
  return digits;
}

// Steps back from the end one whole suffix at a time, so matches do not overlap: "aaaaa" with
// suffix "aa" gives 2.
int64_t SuffixRepeatCount(const QString& text, const QString& suffix) {
  if (suffix.isEmpty()) return 0;
  int64_t count = 0;
  qsizetype end = text.size();
  // The length test comes first and keeps the start position from going negative.
  while (end >= suffix.size() && QStringView(text).mid(end - suffix.size(), suffix.size()) == suffix) {
    ++count;
    end -= suffix.size();
  }
  return count;
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: each result is the character's index there, and -1 marks a character
// outside it.
int ValueOf(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

}  // namespace

// Collects six bits per character in group and writes three bytes whenever four characters are in.
// What remains at the end or at "=" is handled after the loop.
QByteArray DataWithBase64EncodedString(const QString& text) {
  QByteArray out;
  uint32_t group = 0;
  int count = 0;
  for (QChar qc : text) {
    char16_t c = qc.unicode();
    if (c == u'=') break;
    int v = ValueOf(c);
    // Line breaks and other foreign characters do not count towards the group of four, so text
    // wrapped by Base64EncodingWithLineLength decodes as if it were one line.
    if (v < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.append(static_cast<char>((group >> 16) & 0xFF));
      out.append(static_cast<char>((group >> 8) & 0xFF));
      out.append(static_cast<char>(group & 0xFF));
      group = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits: one byte and four spare bits, which are shifted out. A single
  // leftover character holds only six bits and yields nothing.
  if (count == 2) {
    out.append(static_cast<char>((group >> 4) & 0xFF));
  } else if (count == 3) {
    // Three characters hold 18 bits: two bytes and two spare bits. "TWE=" makes the group 79236,
    // whose shifts by 10 and 2 give 77 and 97, the bytes of "Ma".
    out.append(static_cast<char>((group >> 10) & 0xFF));
    out.append(static_cast<char>((group >> 2) & 0xFF));
  }
  return out;
}

QString Base64EncodingWithLineLength(const QByteArray& data, uint64_t lineLength) {
  QString out;
  uint64_t onLine = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
  const qsizetype size = data.size();
  for (qsizetype i = 0; i < size; i += 3) {
    uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
    // One or two bytes left at the end leave the missing low bits of the group at zero, and "="
    // stands for each missing byte below.
    qsizetype left = size - i;
    if (left > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) group |= bytes[i + 2];
    out += QLatin1Char(kAlphabet[(group >> 18) & 63]);
    out += QLatin1Char(kAlphabet[(group >> 12) & 63]);
    out += left > 1 ? QLatin1Char(kAlphabet[(group >> 6) & 63]) : QLatin1Char('=');
    out += left > 2 ? QLatin1Char(kAlphabet[group & 63]) : QLatin1Char('=');
    if (lineLength > 0) {
      onLine += 4;
      // Lines break only between groups, so a lineLength of 5 gives lines of 8 characters. The
      // break also follows the last group if that fills its line.
      if (onLine >= lineLength) {
        out += QLatin1Char('\n');
        onLine = 0;
      }
    }
  }
  return out;
}

QString Base64Encoding(const QByteArray& data) { return Base64EncodingWithLineLength(data, 0); }

bool HasPrefixBytes(const QByteArray& data, const void* bytes, uint64_t length) {
  // The size test must come before memcmp, which would otherwise read past the end of data.
  if (!bytes || length == 0 || static_cast<uint64_t>(data.size()) < length) return false;
  return std::memcmp(data.constData(), bytes, length) == 0;
}

bool HasSuffixBytes(const QByteArray& data, const void* bytes, uint64_t length) {
  if (!bytes || length == 0 || static_cast<uint64_t>(data.size()) < length) return false;
  return std::memcmp(data.constData() + (data.size() - static_cast<qsizetype>(length)), bytes, length) == 0;
}

// The type must match exactly; nothing is converted, so a number in value adds no text.
void AppendString(QTextDocument* text, const QVariant& value) {
  if (!text || !value.isValid()) return;
  QTextCursor end(text);
  end.movePosition(QTextCursor::End);
  if (value.metaType() == QMetaType::fromType<QString>()) {
    // Plain: the text takes no format of what it follows.
    end.insertText(value.toString(), QTextCharFormat());
  } else if (value.metaType() == QMetaType::fromType<QTextDocumentFragment>()) {
    end.insertFragment(value.value<QTextDocumentFragment>());
  }
}

void AppendString(QTextDocument* text, const QString& string, const QTextCharFormat& attributes) {
  if (!text) return;
  QTextCursor end(text);
  end.movePosition(QTextCursor::End);
  end.insertText(string, attributes);
}

void AppendString(QTextEdit* view, const QVariant& value) {
  if (view) AppendString(view->document(), value);
}

// Works in two passes, first noting each sized run and then changing it. The noted positions stay
// valid because a format change does not move any text.
void OffsetPointSizeBy(QTextDocument* text, double delta) {
  if (!text) return;
  // The runs are gathered first: changing a format may merge or split fragments.
  std::vector<std::pair<int, int>> runs;
  std::vector<double> sizes;
  for (QTextBlock block = text->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      QTextCharFormat format = fragment.charFormat();
      // Text that takes its size from the document's default font has no such property and is left
      // alone.
      if (!format.hasProperty(QTextFormat::FontPointSize)) continue;
      runs.emplace_back(fragment.position(), fragment.length());
      sizes.push_back(format.fontPointSize());
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    QTextCursor cursor(text);
    cursor.setPosition(runs[i].first);
    cursor.setPosition(runs[i].first + runs[i].second, QTextCursor::KeepAnchor);
    QTextCharFormat change;
    // Only the size is set in the merged format, so bold, colour and the rest survive. A 12-point
    // run with a delta of -20 ends at 1 point.
    change.setFontPointSize(std::max(1.0, sizes[i] + delta));
    cursor.mergeCharFormat(change);
  }
}

double HeightForWidth(const QTextDocument& text, double width) {
  if (text.isEmpty()) return 0;
  // The layout is done on a copy, because setting the margin and width would change the document
  // the caller is showing.
  std::unique_ptr<QTextDocument> laidOut(text.clone());
  laidOut->setDocumentMargin(0);
  laidOut->setTextWidth(width);
  return laidOut->size().height();
}

void AddItemWithTitle(QComboBox* popUp, const QString& title, bool allowDuplicates) {
  if (!popUp) return;
  // The count is taken before a duplicate is removed; InsertItemWithTitle corrects it, so the item
  // still lands at the end.
  InsertItemWithTitle(popUp, title, popUp->count(), allowDuplicates);
}

void InsertItemWithTitle(QComboBox* popUp, const QString& title, int index, bool allowDuplicates) {
  if (!popUp) return;
  if (!allowDuplicates) {
    int existing = popUp->findText(title, Qt::MatchExactly);
    if (existing >= 0) {
      popUp->removeItem(existing);
      // Removing an earlier item moves the later ones up by one. With three items, the title at 1
      // and index 3, the index becomes 2, the end of the remaining two.
      if (existing < index) --index;
    }
  }
  // An index outside the list is moved to the nearest end.
  popUp->insertItem(std::clamp(index, 0, popUp->count()), title);
}

int WindowTitleBarHeight(const QWidget* window) {
  if (!window) return 0;
  return window->frameGeometry().height() - window->geometry().height();
}

QImage& DimWithGrayscale(QImage& image, double white, double alpha, double opacity) {
  if (image.isNull()) return image;
  // Painted in a format every composition works in; given back in its own unless that is one
  // of colour tables, which has no room for the shades.
  const QImage::Format given = image.format();
  const bool keepFormat = given != QImage::Format_Mono && given != QImage::Format_MonoLSB &&
                          given != QImage::Format_Indexed8 && given != QImage::Format_ARGB32_Premultiplied;
  if (given != QImage::Format_ARGB32_Premultiplied) image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  {
    QPainter painter(&image);
    // SourceAtop keeps the alpha of the pixels below, so the gray tints what is painted and leaves
    // transparent areas empty.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    const float level = static_cast<float>(std::clamp(white, 0.0, 1.0));
    QColor gray = QColor::fromRgbF(level, level, level, static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    painter.fillRect(image.rect(), gray);
  }
  {
    // The copy is made before the painter opens, so that the drawing reads from pixels it is not
    // changing. Opaque pixels come out the same, while partly transparent ones gain cover: alpha
    // 0.5 at opacity 1 becomes 0.75.
    const QImage before = image.copy();
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(std::clamp(opacity, 0.0, 1.0));
    painter.drawImage(0, 0, before);
  }
  // Both painters have ended by now, as they must before the image they paint on is replaced.
  if (keepFormat) image = image.convertToFormat(given);
  return image;
}
