// A real SMTP server for tests: aiosmtpd as a child process on 127.0.0.1, at a port the system
// chose, saving every mail it accepts into a folder the test reads. Recipients whose local part
// starts with "refused" get the answer 550.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace bwtest {

class SmtpSink {
 public:
  // Starts the server in folder (made when missing) and waits, at most startSeconds, until it
  // listens. Started() says whether it did; Error() says why not.
  explicit SmtpSink(const std::string& folder, double startSeconds = 20);
  ~SmtpSink();  // ends the server and its process group, also when a test failed
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  bool Started() const { return mPort != 0; }
  const std::string& Error() const { return mError; }
  int Port() const { return mPort; }

  // The mails accepted so far, whole, in the order they came; each starts with the lines
  // X-Envelope-From: and X-Envelope-To: (recipients separated by commas).
  std::vector<std::string> Mails() const;
  // Waits, at most seconds, until count mails have come; true when they have.
  bool WaitForMails(size_t count, double seconds) const;

 private:
  std::string mFolder;
  std::string mError;
  pid_t mPid = -1;
  int mPort = 0;
};

// The body of a received mail decoded when it is base64 (what the mail program sends), the
// header block separately.
struct ReceivedMail {
  std::string headers;  // ends with the line feed of the last header line
  std::string body;
};
ReceivedMail SplitReceivedMail(const std::string& whole);

}  // namespace bwtest
