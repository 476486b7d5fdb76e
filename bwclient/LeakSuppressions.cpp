// Built into bwclient in the sanitizer build only: the leak checker reports fontconfig's own
// caches, which Qt's font set-up makes (the PDF report's pages load fonts) and never frees; they
// are the library's, not this program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
