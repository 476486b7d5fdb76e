// What the leak checker of the sanitizer build must not count against the viewer: fontconfig's
// caches, which Qt's font set-up makes and never frees, and what the PDF reader keeps of a
// file it failed to load, which it never frees either. Both are the libraries', not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libQt6Pdf.so\n"; }
