// The leak checker of the sanitizer build reports fontconfig's own caches, which Qt's font
// set-up makes and never frees; they are the library's, not this program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
