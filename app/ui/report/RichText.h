// Reading and writing the rich-text (RTF) files the report's item templates are kept in: the
// reader builds a QTextDocument from the words the templates use (fonts, sizes, bold, italic,
// underline, colours, alignment, paragraphs, lines, tabs, escaped and Unicode characters,
// groups), passing over every other word; the writer turns a document back into such a file.
#pragma once
#include <QByteArray>
#include <QString>
#include <memory>

class QTextDocument;

// The most bytes of rich text the reader takes; a longer file is refused.
inline constexpr qsizetype kMaxRichTextBytes = 1 << 20;
// The deepest nesting of groups the reader follows; deeper text is refused.
inline constexpr int kMaxRichTextDepth = 64;

// The document read from rtf, or nullptr with *why saying what is wrong (not rich text, too
// long, nested too deep, cut off before its groups close).
std::unique_ptr<QTextDocument> ReadRichText(const QByteArray& rtf, QString* why = nullptr);

// The document as rich text: every paragraph with its alignment, every run with its font,
// size, bold, italic, underline and colour; characters outside ASCII as Unicode escapes.
QByteArray WriteRichText(const QTextDocument& document);
