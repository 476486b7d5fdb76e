// bwmakemanual: makes the manual's PDF from its text at build time.
//   bwmakemanual INPUT.md OUTPUT.pdf
// The text is Markdown as Qt reads it (headings, paragraphs, lists, emphasis, code). The pages
// are A4 with the document's title on every page's foot beside the page number.
#include <QFile>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <cstdio>

namespace {

constexpr int kResolution = 300;
// A manual's text is small; a larger input is a mistake.
constexpr qint64 kMaxInputBytes = 4 * 1024 * 1024;

int Fail(const char* what, const QString& path) {
  std::fprintf(stderr, "bwmakemanual: %s: %s\n", what, path.toLocal8Bit().constData());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bwmakemanual INPUT.md OUTPUT.pdf\n");
    return 2;
  }
  // Fonts come from the system; no display is needed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString input = QString::fromLocal8Bit(argv[1]);
  const QString output = QString::fromLocal8Bit(argv[2]);

  QFile source(input);
  if (!source.open(QIODevice::ReadOnly)) return Fail("cannot read the manual's text", input);
  if (source.size() > kMaxInputBytes) return Fail("the manual's text is too large", input);
  const QString text = QString::fromUtf8(source.readAll());

  QPdfWriter writer(output);
  writer.setResolution(kResolution);
  writer.setPageSize(QPageSize(QPageSize::A4));
  writer.setPageMargins(QMarginsF(20, 18, 20, 22), QPageLayout::Millimeter);
  writer.setTitle(QStringLiteral("Brindlewick Manual"));
  writer.setCreator(QStringLiteral("bwmakemanual"));

  QTextDocument document;
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSizeF(10.5);
  document.setDefaultFont(font);
  document.setMarkdown(text);

  // Laid out at the writer's own resolution, one page of the body at a time.
  document.documentLayout()->setPaintDevice(&writer);
  QPainter painter;
  if (!painter.begin(&writer)) return Fail("cannot write the PDF", output);
  const QRect page = painter.viewport();
  const int footer = kResolution / 3;
  const QSizeF body(page.width(), page.height() - footer);
  document.setPageSize(body);

  QFont footFont = font;
  footFont.setPointSizeF(8.5);
  const int pages = document.pageCount();
  for (int index = 0; index < pages; ++index) {
    if (index > 0) writer.newPage();
    painter.save();
    painter.translate(0, -index * body.height());
    document.drawContents(&painter, QRectF(0, index * body.height(), body.width(), body.height()));
    painter.restore();
    painter.setFont(footFont);
    painter.setPen(Qt::darkGray);
    const QRect foot(0, page.height() - footer, page.width(), footer);
    painter.drawText(foot, Qt::AlignLeft | Qt::AlignBottom, QStringLiteral("Brindlewick Manual"));
    painter.drawText(foot, Qt::AlignRight | Qt::AlignBottom, QString::number(index + 1));
  }
  if (!painter.end()) return Fail("cannot finish the PDF", output);
  return 0;
}
