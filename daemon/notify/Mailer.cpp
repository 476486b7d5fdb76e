// The daemon's mail program: reads one mail's data file, talks SMTP to the server it names
// through libcurl and writes a result text for the daemon.
//
//   Mailer --data <file> --result <file> [--auth] [--connect-timeout <s>] [--max-time <s>]
//          [--ca-file <file>]
//
// With --auth the account name and the password come on standard input, separated by a NUL,
// never on the command line. Credentials go only over TLS: port 465 speaks TLS from the start,
// elsewhere STARTTLS is required when SSL is asked for or a login is to be made. The server's
// certificate is always verified, against the system's authorities or the given CA file.
#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "MailText.h"

namespace {

// The time limits are in seconds and hold unless the matching option is given; SendWithMailer
// passes both every time.
struct Options {
  std::string dataPath;
  std::string resultPath;
  std::string caFile;
  bool auth = false;
  long connectTimeout = 30;
  long maxTime = 120;
};

// The "x" mode makes fopen fail when the path already exists, so nothing is overwritten or
// followed there. A failure stays silent, and the exit status still tells the daemon the outcome.
void WriteResult(const std::string& path, const std::string& text) {
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "wx");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// clear() alone would leave the bytes in memory. Writing through a volatile pointer keeps the
// compiler from dropping stores to a string that is not read again.
void Wipe(std::string* secret) {
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

// The whole text must be a number from 1 to 3600: "30s" fails at the 's', an empty text gives 0
// and fails the range, and an overflowing number is clamped by strtol to a value outside the
// range.
bool ParseSeconds(const char* text, long* seconds) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end != 0 || v < 1 || v > 3600) return false;
  *seconds = v;
  return true;
}

// Options are stored as they are met, so resultPath may already be set when a later argument
// fails, and main can then still write a reason. An option that lacks its value falls through to
// the last branch and is refused like an unknown one.
bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--auth") {
      options->auth = true;
    } else if (a == "--data" && hasValue) {
      options->dataPath = argv[++i];
    } else if (a == "--result" && hasValue) {
      options->resultPath = argv[++i];
    } else if (a == "--ca-file" && hasValue) {
      options->caFile = argv[++i];
    } else if (a == "--connect-timeout" && hasValue) {
      if (!ParseSeconds(argv[++i], &options->connectTimeout)) return false;
    } else if (a == "--max-time" && hasValue) {
      if (!ParseSeconds(argv[++i], &options->maxTime)) return false;
    } else {
      return false;
    }
  }
  return !options->dataPath.empty() && !options->resultPath.empty();
}

// A host name or address literal that cannot change the URL it is put into.
bool IsPlainHost(const std::string& host) {
  // Only letters, digits, '.', '-' and '_' pass, so no ':', '/', '@' or '%' can add a port, path
  // or user name to the URL. The 253-byte limit is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) return false;
  for (unsigned char c : host) {
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_')) return false;
  }
  return host[0] != '-' && host[0] != '.';
}

// Each group of three bytes becomes four characters, with '=' for bytes that are lacking: "Ma"
// gives "TWE=". With wrap, a line ends after 76 characters, which is 57 input bytes, and a shorter
// last line also gets its CR LF.
std::string Base64(const std::string& bytes, bool wrap) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t lineLength = 0;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b0 = static_cast<unsigned char>(bytes[i]);
    const uint32_t b1 = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const uint32_t v = (b0 << 16) | (b1 << 8) | b2;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
    lineLength += 4;
    if (wrap && lineLength >= 76) {
      out += "\r\n";
      lineLength = 0;
    }
  }
  if (wrap && lineLength > 0) out += "\r\n";
  return out;
}

// Header lines must be ASCII, so a text with any byte of 0x80 or above is sent as a base64 encoded
// word marked as UTF-8. Line breaks are blanked before this choice, so both forms stay on one
// line.
std::string HeaderWord(const std::string& text) {
  const std::string line = OneLineHeaderText(text);
  bool plain = true;
  for (unsigned char c : line) plain = plain && c < 0x80;
  if (plain) return line;
  return "=?UTF-8?B?" + Base64(line, false) + "?=";
}

// The sender and recipients go into the headers as they are, so main must have checked them first.
// The time is UTC to match the fixed "+0000", and the day and month names stay English because the
// program does not change its locale.
std::string BuildMessage(const MailerData& data, const std::vector<std::string>& recipients) {
  char date[64] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (const std::tm* t = std::gmtime(&now)) utc = *t;
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
  std::string to;
  for (const auto& r : recipients) to += (to.empty() ? "" : ", ") + r;
  std::string m;
  m += "Date: " + std::string(date) + "\r\n";
  m += "From: " + data.sender + "\r\n";
  m += "To: " + to + "\r\n";
  m += "Subject: " + HeaderWord(data.subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  // The empty line ends the headers. The base64 body behind it is plain ASCII with short lines,
  // and none can begin with a '.', which has a special meaning in SMTP.
  m += "\r\n";
  m += Base64(data.message, true);
  return m;
}

// Points to the text without owning it, so the string must outlive the transfer; in main it is a
// local that does.
struct Upload {
  const std::string* text;
  size_t offset = 0;
};

// libcurl calls this repeatedly, and each call continues at the saved offset with as much as fits.
// Once everything has been handed over it returns 0, which libcurl takes as the end of the mail.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t room = size * count;
  const size_t left = upload->text->size() - upload->offset;
  const size_t n = left < room ? left : room;
  std::memcpy(buffer, upload->text->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// Groups libcurl's codes into the few statuses the daemon knows. Send and receive errors count as
// refused, and codes not listed here become kMailerExitOther.
int ExitStatusFor(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return kMailerExitConnect;
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return kMailerExitSecurity;
    case CURLE_LOGIN_DENIED:
      return kMailerExitLogin;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
      return kMailerExitRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return kMailerExitTimedOut;
    default:
      return kMailerExitOther;
  }
}

}  // namespace

// Works in a fixed order: options, login from standard input, data file, checks, then the
// transfer. The checks must come before the URL, headers and envelope are built, since those use
// the values unescaped. Exits after the login was read wipe the password first, and each exit
// tries to leave a result text.
int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    WriteResult(options.resultPath, "Mail not sent: the mail program was started wrongly.");
    return kMailerExitBadInput;
  }

  std::string account, password;
  if (options.auth) {
    std::string input;
    char chunk[512];
    // Account and password fit 256 bytes each; more is not read.
    while (input.size() < 1024) {
      const size_t n = std::fread(chunk, 1, sizeof chunk, stdin);
      if (n == 0) break;
      input.append(chunk, n);
    }
    // The first NUL ends the account, and the password runs to the next NUL or to the end of the
    // input, so "bob", NUL, "pw" works with or without a closing NUL. Without any NUL both stay
    // empty and the mail is refused.
    const size_t nul = input.find('\0');
    if (nul != std::string::npos) {
      account = input.substr(0, nul);
      const size_t end = input.find('\0', nul + 1);
      password = input.substr(nul + 1, end == std::string::npos ? std::string::npos : end - nul - 1);
    }
    // The raw input holds the password as well, so it is wiped as soon as both parts are copied
    // out.
    Wipe(&input);
    if (account.empty() || password.empty()) {
      Wipe(&password);
      WriteResult(options.resultPath, "Mail not sent: no account name or password was given.");
      return kMailerExitBadInput;
    }
  }

  std::string bytes;
  {
    std::ifstream in(options.dataPath, std::ios::binary);
    // The head, a mail text of at most a few hundred kilobytes, and no more.
    if (in) {
      // At most 4 MiB are read. A longer file is cut there and then fails the exact length check
      // in DecodeMailerData; a file that cannot be opened leaves bytes empty and fails as too
      // short.
      std::vector<char> buffer(4 << 20);
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      bytes.assign(buffer.data(), static_cast<size_t>(in.gcount()));
    }
  }
  MailerData data;
  std::vector<std::string> recipients;
  if (!DecodeMailerData(bytes, &data) || !IsPlainHost(data.server) || !IsPlainAddress(data.sender) ||
      !SplitRecipients(data.recipients, &recipients)) {
    Wipe(&password);
    WriteResult(options.resultPath, "Mail not sent: the server, sender or recipients cannot be used.");
    return kMailerExitBadInput;
  }

  // An unset port falls back to 25, the standard SMTP port. Port 465 selects the smtps scheme,
  // where TLS begins before any SMTP command.
  const uint32_t port = data.port != 0 ? data.port : 25;
  const bool implicitTLS = port == 465;
  const std::string url = std::string(implicitTLS ? "smtps://" : "smtp://") + data.server + ":" + std::to_string(port);
  const std::string message = BuildMessage(data, recipients);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (!curl) {
    Wipe(&password);
    WriteResult(options.resultPath, "Mail not sent: the mail library could not start.");
    return kMailerExitOther;
  }
  // libcurl writes its detailed message here during the transfer, so the buffer must live as long
  // as the handle. It starts empty so that the report below can tell whether anything was written.
  char errorText[CURL_ERROR_SIZE] = {};
  struct curl_slist* rcpt = nullptr;
  // The envelope takes each address in angle brackets, separately from the To header.
  // curl_slist_append copies the string, so the temporary may go away.
  for (const auto& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
  const std::string from = "<" + data.sender + ">";
  Upload upload{&message};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Limits the handle to the two mail protocols, whatever the URL says.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, options.connectTimeout);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.maxTime);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host being contacted; VERIFYPEER alone
  // checks only that a known authority issued it.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  // No login and no mail in the clear when security was asked for; a login is never sent
  // without TLS.
  if (!implicitTLS && (data.useSSL || options.auth)) curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (options.auth) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, account.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadUpload);
  // libcurl keeps only the pointer, so upload and the message behind it must stay alive until
  // curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);

  const CURLcode code = curl_easy_perform(curl);
  long response = 0;
  // The answer code belongs to the handle, so it must be fetched before the cleanup. It stays 0
  // when the server sent no answer.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);
  Wipe(&password);
  curl_global_cleanup();

  if (code == CURLE_OK) {
    WriteResult(options.resultPath, "Mail sent.");
    return 0;
  }
  std::string text = "Mail not sent: ";
  // Combines libcurl's general text for the code with the details and the server's answer code
  // where there are any. Both texts remain usable after the cleanup: one is static, the other is
  // main's own buffer.
  text += curl_easy_strerror(code);
  if (errorText[0]) text += std::string(" (") + errorText + ")";
  if (response != 0) text += " Server answer " + std::to_string(response) + ".";
  WriteResult(options.resultPath, text);
  return ExitStatusFor(code);
}
