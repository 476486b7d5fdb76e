// PDF files the viewer's tests open: written with QPdfWriter (pages of given sizes, a colour
// block of known size), or put together object by object where a writer would refuse (no
// pages, a password, pages beyond any screen, a page the reader cannot load).
#pragma once
#include <QColor>
#include <QCryptographicHash>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QSizeF>
#include <string>
#include <vector>

#include "TempDir.h"

namespace helptest {

// The colour block on the first page: its place and size in points.
inline constexpr int kBlockX = 40, kBlockY = 60, kBlockWidth = 120, kBlockHeight = 80;
inline const QColor kBlockColour(200, 20, 30);

// A PDF of pages of the given sizes (points), the first with the colour block when asked.
inline void WriteWriterPdf(const std::string& path, const std::vector<QSizeF>& pages, bool colourBlock) {
  QPdfWriter writer(QString::fromStdString(path));
  writer.setResolution(72);
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  writer.setPageSize(QPageSize(pages.front(), QPageSize::Point));
  QPainter painter(&writer);
  for (size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) {
      writer.setPageSize(QPageSize(pages[i], QPageSize::Point));
      writer.newPage();
    }
    if (i == 0 && colourBlock) painter.fillRect(kBlockX, kBlockY, kBlockWidth, kBlockHeight, kBlockColour);
    painter.drawText(20, 30, QStringLiteral("Page %1").arg(i + 1));
  }
  painter.end();
}

// A PDF from its objects (numbered from 1, bodies without "obj"/"endobj") and the trailer's
// entries beside /Size and /Root (object 1 is the catalog).
inline std::string AssemblePdf(const std::vector<std::string>& objects, const std::string& trailerExtra = {}) {
  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailerExtra + " >>\n";
  pdf += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// pageCount pages of one size (points), each its own page object; declaredCount, when given,
// is the count the page tree claims (more than it holds: the pages beyond cannot be loaded).
inline std::string PagesPdf(int pageCount, double width, double height, int declaredCount = -1) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pageCount; ++i) {
    kids += std::to_string(i + 3) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) + " " +
                      std::to_string(height) + "] >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " +
               std::to_string(declaredCount >= 0 ? declaredCount : pageCount) + " >>";
  return AssemblePdf(objects);
}

// RC4, for the standard security handler.
inline std::string Rc4(const std::string& key, const std::string& data) {
  unsigned char s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  for (int i = 0, j = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  std::string out = data;
  for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    out[n] = static_cast<char>(data[n] ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

inline std::string Hex(const std::string& bytes) { return QByteArray::fromStdString(bytes).toHex().toStdString(); }

// One page protected by the user password "secret" (standard security handler, revision 2).
inline std::string PasswordPdf() {
  static const unsigned char kPad[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                         0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                         0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
  const std::string pad(reinterpret_cast<const char*>(kPad), 32);
  auto padded = [&pad](const std::string& password) { return (password + pad).substr(0, 32); };
  auto md5 = [](const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Md5).toStdString();
  };
  const std::string user = padded("secret"), owner = padded("owner");
  const std::string ownerEntry = Rc4(md5(owner).substr(0, 5), user);
  const int32_t permissions = -4;
  std::string p(4, '\0');
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((static_cast<uint32_t>(permissions) >> (8 * i)) & 0xFF);
  const std::string id(16, '\x5A');
  const std::string key = md5(user + ownerEntry + p + id).substr(0, 5);
  const std::string userEntry = Rc4(key, pad);
  return AssemblePdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                      "<< /Filter /Standard /V 1 /R 2 /O <" + Hex(ownerEntry) + "> /U <" + Hex(userEntry) +
                          "> /P " + std::to_string(permissions) + " >>"},
                     "/Encrypt 4 0 R /ID [<" + Hex(id) + "> <" + Hex(id) + ">]");
}

}  // namespace helptest
