// ThreadSanitizer settings of the node tests. libzmq is not built with the
// sanitizer, so the synchronisation inside it (lock-free pipes between a
// socket and the I/O thread, mailboxes) is invisible, and every message that
// passes through it looks like a race on its buffer. Calls made from inside
// libzmq are therefore not tracked; races between our own threads still
// are.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OST_NODE_TESTS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define OST_NODE_TESTS_TSAN 1
#endif

#ifdef OST_NODE_TESTS_TSAN
extern "C" const char *__tsan_default_suppressions()
{
  return "called_from_lib:libzmq.so.5\n";
}
#endif
