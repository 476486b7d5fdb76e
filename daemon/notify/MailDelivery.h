// Sending one mail: the mail file with the machine's identity, then the mail program of the
// bundle or the system's mail command, each in a private folder and bounded in time.
#pragma once
#include <cstdint>
#include <string>

#include "DaemonNotifier.h"
#include "host/MailSettingsBlock.h"

struct MailDeliveryOptions {
  std::string mailerPath;
  std::string mailCommandPath;
  std::string authorityFile;  // tests only
  double connectSeconds = 30;
  double totalSeconds = 120;
  std::string waitMode;  // the run-loop mode of the waits; empty: the default
};

// The machine identity lines the mail text ends with, each a filled template of texts.
std::string MachineIdentityText(const DaemonTextSource& texts);

// Writes the mail text (the message, a line feed, the identity lines) as UTF-16 code units to
// folder/mail. 0 with the text in *text; 7012 when the file cannot be made.
int32_t BuildMailFile(const std::string& message, const DaemonTextSource& texts, const std::string& folder,
                      std::string* text);

// Hands the mail file of folder to the mail program. 0 when sent; the program's exit status;
// 7007 when the program is missing; 7012/7013 for the data file; 7018 when it could not run,
// ran out of time (it is then killed) or ended by a signal. reply, when given, gets the
// program's result text when it is 5 bytes or longer.
int32_t SendWithMailer(const std::string& folder, const MailSettingsBlock& block, const MailDeliveryOptions& options,
                       std::string* reply);

// Sends the mail file of folder with the system's mail command: the subject and, after "--",
// the recipients (-50 when one of them could be taken for an option or is no plain address).
// 0 when it exited with 0; else its status, 7018 when it was killed at the time bound.
int32_t SendWithMailCommand(const std::string& folder, const MailSettingsBlock& block,
                            const MailDeliveryOptions& options);
