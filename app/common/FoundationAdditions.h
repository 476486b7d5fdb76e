// Small additions every GUI program uses: numbers and byte sizes as text, digit runs, suffix
// counts, Base64 with line lengths, byte prefixes and suffixes, styled text (appending, font
// sizes, laid-out height), pop-up items with equal titles, a window's title-bar height and
// dimmed images.
#pragma once
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <cstdint>

class QComboBox;
class QImage;
class QTextCharFormat;
class QTextDocument;
class QTextEdit;
class QWidget;

// The number with the current locale's grouping separators.
QString FormattedStringWithLongLong(int64_t value);
QString FormattedStringWithUnsignedLongLong(uint64_t value);
// Bytes as "999 B" or "1.50 KiB": units of 1000 when base1000 is non-zero, else 1024; symbols
// KB/MB/GB/TB when base1000 is exactly 1 or useSISymbols, else KiB/MiB/GiB/TiB.
QString CreateFormattedByteString(uint64_t bytes, int32_t base1000, bool useSISymbols);
QString CreateFormattedByteString(uint64_t bytes, int32_t base1000);
// The running system counts in units of 1000.
QString CreateFormattedByteString(uint64_t bytes);

// The decimal digits of text in their order.
QString StringByTrimmingNonDigits(const QString& text);
// How many times suffix occurs back to back at the very end of text (0 for an empty suffix).
int64_t SuffixRepeatCount(const QString& text, const QString& suffix);

// Decodes Base64 text: characters outside the alphabet are skipped, the first "=" ends it.
QByteArray DataWithBase64EncodedString(const QString& text);
// Encodes: lineLength 0 writes one line; otherwise "\n" follows each group of four characters
// once the line has lineLength characters or more.
QString Base64EncodingWithLineLength(const QByteArray& data, uint64_t lineLength);
QString Base64Encoding(const QByteArray& data);

// Whether data begins (ends) with the length bytes; false for null bytes, a length of 0 or
// data shorter than length.
bool HasPrefixBytes(const QByteArray& data, const void* bytes, uint64_t length);
bool HasSuffixBytes(const QByteArray& data, const void* bytes, uint64_t length);

// Appends to styled text: a QString as plain text, a QTextDocumentFragment with its own
// formats; an empty value or any other type is ignored.
void AppendString(QTextDocument* text, const QVariant& value);
// Appends string with the character format attributes.
void AppendString(QTextDocument* text, const QString& string, const QTextCharFormat& attributes);
// The same rules for a text view's text.
void AppendString(QTextEdit* view, const QVariant& value);
// Every run of text whose format sets a point size gets that size plus delta (never below one
// point); runs without a size of their own keep theirs.
void OffsetPointSizeBy(QTextDocument* text, double delta);
// The height of the text laid out at width with no margin; 0 for empty text.
double HeightForWidth(const QTextDocument& text, double width);

// Adds (inserts) an item: with allowDuplicates always a new one; without, an item of the same
// title is removed first.
void AddItemWithTitle(QComboBox* popUp, const QString& title, bool allowDuplicates);
void InsertItemWithTitle(QComboBox* popUp, const QString& title, int index, bool allowDuplicates);

// The height of the window's frame above its contents.
int WindowTitleBarHeight(const QWidget* window);

// Dims image in place: its painted pixels are covered with the gray of white level white and
// alpha alpha (transparent pixels stay transparent), then it is drawn over itself at opacity.
// The image keeps its format, unless that has a colour table (it then holds premultiplied
// 32-bit pixels). Returns image.
QImage& DimWithGrayscale(QImage& image, double white, double alpha, double opacity);
